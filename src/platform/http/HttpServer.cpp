#include "platform/http/HttpServer.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

namespace zava {
namespace pc {
namespace http {

HttpServer::HttpServer(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
    server_->setProxy(QNetworkProxy::NoProxy);
    connect(server_, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port, Handler handler) {
    handler_ = std::move(handler);
    if (server_->isListening()) {
        server_->close();
    }
    return server_->listen(address, port);
}

bool HttpServer::isListening() const {
    return server_->isListening();
}

QString HttpServer::errorString() const {
    return server_->errorString();
}

void HttpServer::stopListening() {
    server_->close();
}

quint16 HttpServer::serverPort() const {
    return server_->serverPort();
}

void HttpServer::onNewConnection() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        new HttpServerConnection(socket, handler_, limits_, this);
    }
}

}  // namespace http
}  // namespace pc
}  // namespace zava
