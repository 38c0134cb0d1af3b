#pragma once

#include "platform/http/HttpHeaderList.h"

#include <QByteArray>
#include <QObject>

class QIODevice;

namespace zava {
namespace pc {
namespace http {

class HttpClient;

// The request being written on a fresh connection. Owned by the client.
class HttpClientRequest : public QObject {
    Q_OBJECT
public:
    // Names are kept in lower case; setting a name again replaces its value.
    void addHeader(const QByteArray& name, const QByteArray& value);
    void addHeaderValue(const QByteArray& name, qint64 value);
    HttpHeaders headers() const { return headers_.toHash(); }

    // Writes the request line, the headers and `body`, once. "host" is added when absent and
    // "connection: close" always, since every connection carries a single exchange.
    void end(const QByteArray& body = QByteArray());
    bool isEnded() const { return ended_; }

signals:
    // The request has been handed to the socket.
    void sent();

private:
    friend class HttpClient;
    HttpClientRequest(HttpMethod method, QByteArray target, QByteArray host, QIODevice* socket,
                      QObject* parent);

    HttpMethod method_;
    QByteArray target_;
    QByteArray host_;
    QIODevice* socket_;
    HttpHeaderList headers_;
    bool ended_ = false;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
