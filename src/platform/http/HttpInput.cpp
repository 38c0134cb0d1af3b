/*
 * Passes a message's body on as signals, optionally keeping its beginning, until the first end or
 * abort closes it for good.
 */
#include "platform/http/HttpInput.h"

namespace zava {
namespace pc {
namespace http {

void HttpInput::collectData(int atMost) {
    collectLimit_ = atMost;
}

void HttpInput::setHead(const HttpHeaders& headers, const QByteArray& version) {
    headers_ = headers;
    httpVersion_ = version;
}

void HttpInput::deliverBody(const char* at, int length) {
    if (complete_ || aborted_ || length <= 0) {
        return;
    }
    if (collectLimit_ < 0) {
        collected_.append(at, length);
    } else if (collected_.size() < collectLimit_) {
        // With a limit of 10 and 8 bytes held, a 5-byte piece adds 2; the signal below still
        // carries all 5.
        collected_.append(at, qMin(length, collectLimit_ - collected_.size()));
    }
    emit data(QByteArray(at, length));
}

void HttpInput::deliverEnd() {
    if (complete_ || aborted_) {
        return;
    }
    // Set before the signal, so handlers see isComplete() true.
    complete_ = true;
    emit end();
}

void HttpInput::deliverAbort() {
    if (complete_ || aborted_) {
        return;
    }
    aborted_ = true;
    emit aborted();
}

}  // namespace http
}  // namespace pc
}  // namespace zava
