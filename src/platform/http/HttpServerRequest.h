#pragma once

#include "platform/http/HttpInput.h"

#include <QHostAddress>
#include <QUrl>

namespace zava {
namespace pc {
namespace http {

class HttpServerConnection;

// One received request. Handed to the server's handler once the headers are in; `end()` follows when the
// body has arrived whole. Owned by its connection, which deletes it (later) when the connection closes.
class HttpServerRequest : public HttpInput {
    Q_OBJECT
public:
    HttpMethod method() const { return method_; }
    const QUrl& url() const { return url_; }
    const QByteArray& target() const { return target_; }
    const QHostAddress& remoteAddress() const { return remoteAddress_; }
    quint16 remotePort() const { return remotePort_; }

private:
    friend class HttpServerConnection;
    explicit HttpServerRequest(QObject* parent) : HttpInput(parent) {}

    HttpMethod method_ = HttpMethod::Get;
    QByteArray target_;
    QUrl url_;
    QHostAddress remoteAddress_;
    quint16 remotePort_ = 0;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
