#pragma once

#include "platform/http/HttpTypes.h"

#include <QByteArray>
#include <QObject>

namespace zava {
namespace pc {
namespace http {

// What a received message offers its reader, whether a client's answer or a server's request: the headers
// at once, then the body piece by piece (already de-chunked) and `end()` after its last byte.
class HttpInput : public QObject {
    Q_OBJECT
public:
    const HttpHeaders& headers() const { return headers_; }
    const QByteArray& httpVersion() const { return httpVersion_; }

    // Keeps up to `atMost` body bytes for collectedData(); -1 keeps all of them.
    void collectData(int atMost);
    const QByteArray& collectedData() const { return collected_; }
    bool isComplete() const { return complete_; }

signals:
    void data(QByteArray piece);
    // The whole message has arrived.
    void end();
    // The connection closed or the stream broke before the message was complete; `end()` never follows.
    void aborted();

protected:
    explicit HttpInput(QObject* parent) : QObject(parent) {}

    void setHead(const HttpHeaders& headers, const QByteArray& version);
    void deliverBody(const char* at, int length);
    void deliverEnd();
    void deliverAbort();

private:
    HttpHeaders headers_;
    QByteArray httpVersion_;
    QByteArray collected_;
    int collectLimit_ = 0;
    bool complete_ = false;
    bool aborted_ = false;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
