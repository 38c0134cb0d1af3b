#pragma once

#include "platform/http/HttpHeaderList.h"

#include <QByteArray>
#include <QObject>

#include <memory>

class QIODevice;

namespace zava {
namespace pc {
namespace http {

class HttpServerConnection;

// The answer to one request, written whole by end(). Owned by its connection.
class HttpServerResponse : public QObject {
    Q_OBJECT
public:
    void setStatusCode(int code) { status_ = code; }
    int statusCode() const { return status_; }
    // Names are kept in lower case; setting a name again replaces its value.
    void addHeader(const QByteArray& name, const QByteArray& value);
    void addHeaderValue(const QByteArray& name, qint64 value);

    // Writes status line, headers and body (no body to a HEAD request), then closes the connection once
    // the bytes are out. "content-length" is added when the handler set none. Only the first call counts.
    void end(const QByteArray& body = QByteArray());
    // The same with the next `length` bytes of `body` (open for reading) as the body, read piece by piece
    // as the peer takes them; "content-length" is `length`. A body that ends early cuts the connection
    // off instead of ending the answer short.
    void end(std::unique_ptr<QIODevice> body, qint64 length);
    bool isEnded() const { return ended_; }

private:
    friend class HttpServerConnection;
    HttpServerResponse(HttpServerConnection* connection, bool head);
    QByteArray head(qint64 bodyLength) const;
    bool sendsBody() const;

    HttpServerConnection* connection_;
    HttpHeaderList headers_;
    int status_ = 200;
    bool head_;
    bool ended_ = false;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
