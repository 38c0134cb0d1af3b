#include "httpserver/SendingFile.h"

namespace zava {
namespace pc {

SendingFile::SendingFile(const QString& path) : QFile(path) {}

bool SendingFile::openForSending() {
    if (!open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return false;
    }
    stamp_ = FileStamp::ofOpenFile(int(handle()));
    return true;
}

qint64 SendingFile::readData(char* data, qint64 maxSize) {
    const qint64 got = QFile::readData(data, maxSize);
    if (got > 0) {
        delivered_ += got;
    }
    // The piece that completes the body leaves only while the file is still the one opened.
    if (got > 0 && delivered_ >= stamp_.size && FileStamp::ofOpenFile(int(handle())) != stamp_) {
        setErrorString(QStringLiteral("The file changed while it was sent"));
        return -1;
    }
    return got;
}

}  // namespace pc
}  // namespace zava
