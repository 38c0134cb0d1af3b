#pragma once

#include "platform/http/HttpServerConnection.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

class QTcpServer;

namespace zava {
namespace pc {
namespace http {

class HttpServerRequest;
class HttpServerResponse;

// A small HTTP/1.1 server: the handler gets each request once its headers are in (collect the body and
// wait for the request's `end()`), answers through the response, and the connection closes after it.
// Runs in the thread that created it, which must run an event loop.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = HttpServerConnection::Handler;

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress& address, quint16 port, Handler handler);
    bool isListening() const;
    QString errorString() const;
    // Accepts no new connections; those already open finish their exchange.
    void stopListening();
    quint16 serverPort() const;

    void setLimits(const HttpServerLimits& limits) { limits_ = limits; }
    const HttpServerLimits& limits() const { return limits_; }

private slots:
    void onNewConnection();

private:
    QTcpServer* server_;
    Handler handler_;
    HttpServerLimits limits_;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
