#pragma once

#include "platform/http/HttpServerConnection.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTcpServer;
class QTimer;

namespace zava {
namespace pc {
namespace http {

class HttpServerRequest;
class HttpServerResponse;

// A small HTTP/1.1 server: the handler gets each request once its headers are in (collect the body and
// wait for the request's `end()`), answers through the response, and the connection closes after it.
// Runs in the thread that created it, which must run an event loop.
//
// At most `HttpServerLimits::maxConnections` connections are open at once (further peers wait in the listen
// backlog) and at most `maxConnectionsPerPeer` from one address (further ones are closed at once). When the
// process runs out of descriptors the server stops accepting until one is free, instead of retrying.
// A handler may stop the server (stopListening(), close()) or delete it; the exchange it runs in ends
// safely.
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
    // Stops listening and ends every open connection at once, without an answer.
    void close();
    quint16 serverPort() const;
    // Connections open now.
    int connectionCount() const { return open_; }

    // Applies to connections accepted from then on.
    void setLimits(const HttpServerLimits& limits) { limits_ = limits; }
    const HttpServerLimits& limits() const { return limits_; }

private:
    void onReadable();
    void onConnectionGone(const QHostAddress& peer);
    // Accepting goes on while listening, below the cap, and not waiting for a free descriptor.
    void updateAccepting();
    void endConnections();

    QTcpServer* server_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* descriptorRetry_;
    Handler handler_;
    HttpServerLimits limits_;
    QHash<QHostAddress, int> perPeer_;
    int open_ = 0;
    bool outOfDescriptors_ = false;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
