/*
 * Checks one transfer state against the upload in progress: an unknown state or another length
 * rejects it, while a done_seq that stands still is just logged.
 */
#include "uvc/UvcUploadState.h"

#include <QtDebug>

namespace zava {
namespace pc {
namespace UpgradeBlocks {

bool sendStateFits(const UpgradeFileUpState& state, qint64 length, uint32_t lastDone) {
    if (state.state != kUploadReceiving && state.state != kUploadComplete) {
        qCritical() << "invalid transfer state:" << state.state;
        return false;
    }
    if (state.file_len != uint32_t(length)) {
        qCritical() << "invalid file_len " << state.file_len;
        return false;
    }
    if (state.done_seq == lastDone) {
        qInfo() << "done_seq not increase " << lastDone;
    }
    return true;
}

}  // namespace UpgradeBlocks
}  // namespace pc
}  // namespace zava
