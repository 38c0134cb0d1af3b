/*
 * Runs the local HTTP service: initServer() builds a server, gives it a request time-out and
 * listens on the configured host port. The callback passed to listen() creates an
 * HttpServerReqMapper for each request, which asks peerAllowed() before it does anything else.
 * Until initServer() has run, server_ is null and the getters answer false and 0.
 */
#include "httpserver/HttpServer.h"

#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "httpserver/HttpServerReqMapper.h"
#include "platform/http/HttpServer.h"

#include <QDebug>
#include <QThread>

namespace zava {
namespace pc {

namespace {
// A request must be in within this; a slow or idle peer is cut off.
constexpr int kRequestTimeoutMs = 15000;

QString networkOf(const QString& ip) {
    return ip.left(ip.lastIndexOf(QLatin1Char('.')));
}
}  // namespace

HttpServer::HttpServer(QObject* parent) : QObject(parent) {}

HttpServer::~HttpServer() {
    delete server_;
}

bool HttpServer::isListening() const {
    return server_ != nullptr && server_->isListening();
}

quint16 HttpServer::serverPort() const {
    return server_ != nullptr ? server_->serverPort() : 0;
}

bool HttpServer::peerAllowed(const QHostAddress& peer) {
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (peer.isLoopback() || (isV4 && (v4 >> 24) == 127)) {
        return true;
    }
    if (!isV4) {
        return false;
    }
    const QString net = networkOf(QHostAddress(v4).toString());
    for (const GlobalParams::IpAddrRecord& record : GlobalParams::get().ipPool()) {
        if (networkOf(record.ip) == net) {
            return true;
        }
    }
    return false;
}

void HttpServer::initServer() {
    qDebug() << "Thread =" << QThread::currentThread();
    if (server_ != nullptr) {
        // A second start replaces the first server; deleted later, as this may run inside its handler.
        server_->stopListening();
        server_->deleteLater();
        server_ = nullptr;
    }
    // Created without a parent, so server_ alone owns it: the destructor or the next initServer()
    // has to delete it.
    server_ = new http::HttpServer(nullptr);
    http::HttpServerLimits limits = server_->limits();
    limits.requestTimeoutMs = TimeScale::ms(kRequestTimeoutMs);
    server_->setLimits(limits);

    const QHostAddress address = listenAddress_;
    qDebug() << "Address =" << address;
    const quint16 port = GlobalParams::get().hostPort;
    qDebug() << "Port =" << port;
    const bool ok =
        server_->listen(address, port, [](http::HttpServerRequest* req, http::HttpServerResponse* resp) {
            new HttpServerReqMapper(req, resp);
        });
    qDebug() << "Listen result =" << (ok ? "true" : "false");
    if (!server_->isListening()) {
        qCritical() << "Start http server failed:" << server_->errorString();
    }
}

void HttpServer::stopServer() {
    if (server_ != nullptr) {
        server_->stopListening();
    }
}

}  // namespace pc
}  // namespace zava
