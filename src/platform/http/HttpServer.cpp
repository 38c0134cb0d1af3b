#include "platform/http/HttpServer.h"

#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zava {
namespace pc {
namespace http {

namespace {
// Accepts per wake-up, so one busy listener cannot starve the rest of the event loop.
constexpr int kAcceptBurst = 64;
// How soon accepting is tried again after the process ran out of descriptors (sooner when one of ours
// closes).
constexpr int kDescriptorRetryMs = 200;
// Peers waiting to be accepted while the connection cap is reached; QTcpServer listens with 50, and the
// kernel drops or resets those beyond. The system's net.core.somaxconn may lower it.
constexpr int kListenBacklog = 1024;
}  // namespace

HttpServer::HttpServer(QObject* parent)
    : QObject(parent), server_(new QTcpServer(this)), descriptorRetry_(new QTimer(this)) {
    server_->setProxy(QNetworkProxy::NoProxy);
    descriptorRetry_->setSingleShot(true);
    descriptorRetry_->setInterval(kDescriptorRetryMs);
    connect(descriptorRetry_, &QTimer::timeout, this, [this] {
        outOfDescriptors_ = false;
        updateAccepting();
    });
}

HttpServer::~HttpServer() {
    stopListening();
    endConnections();
}

bool HttpServer::listen(const QHostAddress& address, quint16 port, Handler handler) {
    handler_ = std::move(handler);
    stopListening();
    if (!server_->listen(address, port)) {
        return false;
    }
    // Listening again on a listening socket only sets its backlog.
    ::listen(int(server_->socketDescriptor()), kListenBacklog);
    // The server only binds and listens; accepting is ours, so that a failing accept can wait.
    server_->pauseAccepting();
    notifier_ = new QSocketNotifier(server_->socketDescriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &HttpServer::onReadable);
    updateAccepting();
    return true;
}

bool HttpServer::isListening() const {
    return server_->isListening();
}

QString HttpServer::errorString() const {
    return server_->errorString();
}

void HttpServer::stopListening() {
    // The notifier goes before its descriptor is closed.
    delete notifier_;
    notifier_ = nullptr;
    descriptorRetry_->stop();
    outOfDescriptors_ = false;
    server_->close();
}

void HttpServer::close() {
    stopListening();
    endConnections();
}

quint16 HttpServer::serverPort() const {
    return server_->serverPort();
}

void HttpServer::endConnections() {
    for (HttpServerConnection* connection :
         findChildren<HttpServerConnection*>(QString(), Qt::FindDirectChildrenOnly)) {
        disconnect(connection, nullptr, this, nullptr);
        // One that is running a handler right now finishes returning from it first.
        connection->setParent(nullptr);
        connection->abortLater();
    }
    perPeer_.clear();
    open_ = 0;
}

void HttpServer::updateAccepting() {
    if (notifier_ != nullptr) {
        notifier_->setEnabled(!outOfDescriptors_ && open_ < limits_.maxConnections);
    }
}

void HttpServer::onReadable() {
    for (int i = 0; i < kAcceptBurst && notifier_ != nullptr && open_ < limits_.maxConnections; ++i) {
        const int fd =
            ::accept4(int(server_->socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Retrying at once would spin: wait for a descriptor of ours to close, or a while.
                outOfDescriptors_ = true;
                descriptorRetry_->start();
            }
            break;  // EAGAIN: nothing more waiting; anything else: the next wake-up tries again
        }
        auto* socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            ::close(fd);
            continue;
        }
        const QHostAddress peer = socket->peerAddress();
        int& fromPeer = perPeer_[peer];
        if (fromPeer >= limits_.maxConnectionsPerPeer) {
            socket->abort();
            delete socket;
            continue;
        }
        ++fromPeer;
        ++open_;
        auto* connection = new HttpServerConnection(socket, handler_, limits_, this);
        connect(connection, &QObject::destroyed, this, [this, peer] { onConnectionGone(peer); });
    }
    updateAccepting();
}

void HttpServer::onConnectionGone(const QHostAddress& peer) {
    auto it = perPeer_.find(peer);
    if (it != perPeer_.end() && --it.value() <= 0) {
        perPeer_.erase(it);
    }
    --open_;
    // A descriptor is free again.
    outOfDescriptors_ = false;
    descriptorRetry_->stop();
    updateAccepting();
}

}  // namespace http
}  // namespace pc
}  // namespace zava
