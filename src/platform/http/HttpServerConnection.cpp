#include "platform/http/HttpServerConnection.h"

#include "platform/http/HttpServerRequest.h"
#include "platform/http/HttpServerResponse.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace zava {
namespace pc {
namespace http {

HttpServerConnection::HttpServerConnection(QTcpSocket* socket, const Handler& handler,
                                           const HttpServerLimits& limits, QObject* parent)
    : QObject(parent),
      socket_(socket),
      handler_(handler),
      limits_(limits),
      parser_(HTTP_REQUEST, this, false),
      deadline_(new QTimer(this)) {
    socket_->setParent(this);
    parser_.setMaxHeaderBytes(limits_.maxHeaderBytes);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, &HttpServerConnection::onDeadline);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpServerConnection::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &HttpServerConnection::onDisconnected);
    deadline_->start(limits_.requestTimeoutMs);
    if (socket_->bytesAvailable() > 0) {
        QTimer::singleShot(0, this, &HttpServerConnection::onReadyRead);
    }
}

HttpServerConnection::~HttpServerConnection() {
    socket_->disconnect(this);
}

void HttpServerConnection::onReadyRead() {
    const QByteArray bytes = socket_->readAll();
    if (closing_ || bytes.isEmpty()) {
        return;
    }
    // Lines of the head end with CR LF: a peer that ends them with a bare LF is refused, as strict servers
    // do, so that no server behind another reads a different request from the same bytes.
    if (!headLinesSound(bytes)) {
        reject(400, "Bad request");
        return;
    }
    Busy busy(this);
    QPointer<HttpServerConnection> self(this);
    const bool ok = parser_.feed(bytes.constData(), size_t(bytes.size()));
    if (!self || ok || closing_) {
        return;
    }
    if (parser_.headerOverflow()) {
        reject(431, "Request header too large");
    } else {
        reject(400, "Bad request");
    }
}

void HttpServerConnection::onDisconnected() {
    Busy busy(this);
    if (request_ != nullptr && !request_->isComplete()) {
        request_->deliverAbort();
    }
    closing_ = true;
    deadline_->stop();
    deleteLater();
}

void HttpServerConnection::onDeadline() {
    Busy busy(this);
    if (request_ != nullptr) {
        request_->deliverAbort();
    }
    closing_ = true;
    socket_->abort();
    deleteLater();
}

bool HttpServerConnection::onHeadersComplete(HttpParser& parser) {
    // A blank before the colon would make a name other servers do not see ("Content-Length :").
    for (auto it = parser.headers().cbegin(); it != parser.headers().cend(); ++it) {
        if (it.key().contains(' ') || it.key().contains('\t')) {
            reject(400, "Bad request");
            return false;
        }
    }
    const bool head = parser.method() == HttpMethod::Head;
    request_ = new HttpServerRequest(this);
    request_->method_ = parser.method();
    request_->target_ = parser.target();
    request_->url_ = QUrl::fromEncoded(parser.target(), QUrl::TolerantMode);
    request_->remoteAddress_ = socket_->peerAddress();
    request_->remotePort_ = socket_->peerPort();
    request_->setHead(parser.headers(), parser.httpVersion());
    response_ = new HttpServerResponse(this, head);
    parser.setSkipBody(false);

    if (parser.hasContentLength() && parser.contentLength() > quint64(limits_.maxBodyBytes)) {
        reject(413, "Request body too large");
        return false;
    }
    if (parser.headers().value("expect").toLower() == "100-continue") {
        socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    QPointer<HttpServerConnection> self(this);
    if (handler_) {
        handler_(request_, response_);
    }
    return self && !closing_;
}

bool HttpServerConnection::onBody(const char* at, size_t length) {
    bodyBytes_ += qint64(length);
    if (bodyBytes_ > limits_.maxBodyBytes) {
        request_->deliverAbort();
        reject(413, "Request body too large");
        return false;
    }
    request_->deliverBody(at, int(length));
    return !closing_;
}

bool HttpServerConnection::onMessageComplete(HttpParser&) {
    // Emitted outside any deletion: request and response go with the connection, later.
    request_->deliverEnd();
    // One request per connection: whatever follows is not read.
    return false;
}

void HttpServerConnection::send(const QByteArray& bytes) {
    if (closing_) {
        return;
    }
    // From here the peer only has to keep reading: an answer that keeps moving (a package to a slow camera)
    // is not cut off, one the peer stops taking is.
    connect(socket_, &QTcpSocket::bytesWritten, deadline_, [this] { deadline_->start(); });
    deadline_->start(limits_.requestTimeoutMs);
    socket_->write(bytes);
    close();
}

bool HttpServerConnection::headLinesSound(const QByteArray& bytes) {
    for (int i = 0; i < bytes.size() && !headDone_; ++i) {
        const char c = bytes.at(i);
        if (c == '\n') {
            if (headPrevious_ != '\r') {
                return false;
            }
            // An empty line after the request line ends the head; empty lines before it are skipped.
            headDone_ = headLineSeen_ && headLineLength_ == 0;
            headLineSeen_ = headLineSeen_ || headLineLength_ > 0;
            headLineLength_ = 0;
        } else if (c != '\r') {
            ++headLineLength_;
        }
        headPrevious_ = c;
    }
    return true;
}

void HttpServerConnection::abortLater() {
    if (closing_ && socket_->state() == QAbstractSocket::UnconnectedState) {
        if (busy_ == 0) {
            delete this;
        }
        return;
    }
    closing_ = true;
    deadline_->stop();
    if (request_ != nullptr && !request_->isComplete()) {
        // The handler learns of it; whatever it does then, the connection stays until this call is done.
        Busy busy(this);
        request_->deliverAbort();
    }
    socket_->disconnect(this);
    socket_->abort();
    if (busy_ > 0) {
        deleteLater();
    } else {
        delete this;
    }
}

void HttpServerConnection::reject(int status, const QByteArray& text) {
    if (response_ == nullptr) {
        response_ = new HttpServerResponse(this, false);
    }
    if (!response_->isEnded()) {
        response_->setStatusCode(status);
        response_->addHeader("content-type", "text/plain");
        response_->end(text);
    }
    close();
}

void HttpServerConnection::close() {
    if (closing_) {
        return;
    }
    closing_ = true;
    // Waits for the written bytes to drain, then `disconnected` deletes us.
    socket_->disconnectFromHost();
}

}  // namespace http
}  // namespace pc
}  // namespace zava
