#include "platform/http/HttpClient.h"

#include "platform/http/HttpClientRequest.h"
#include "platform/http/HttpClientResponse.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QTimer>

namespace zava {
namespace pc {
namespace http {

HttpClient::HttpClient(QObject* parent) : QObject(parent), connectTimer_(new QTimer(this)) {
    connectTimer_->setSingleShot(true);
    connectTimer_->setTimerType(Qt::PreciseTimer);
    connect(connectTimer_, &QTimer::timeout, this, &HttpClient::onConnectTimer);
}

HttpClient::~HttpClient() {
    requestCb_ = nullptr;
    responseCb_ = nullptr;
    dropSocket();
    retireParser();
}

void HttpClient::retireParser() {
    // A handler may end the client, or start its next exchange, while the parser is still inside this
    // read: the parser stays alive until the read returns, but reports nothing more.
    if (parser_) {
        parser_->detach();
        parser_.reset();
    }
}

bool HttpClient::request(HttpMethod method, const QUrl& url, RequestCallback requestCb,
                         ResponseCallback responseCb) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.isEmpty() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
        errorString_ = QStringLiteral("Unsupported or invalid URL: ") + url.toString();
        return false;
    }
    if (socket_ != nullptr && !finished_) {
        errorString_ = QStringLiteral("An exchange is already running");
        return false;
    }
    dropSocket();
    method_ = method;
    url_ = url;
    requestCb_ = std::move(requestCb);
    responseCb_ = std::move(responseCb);
    errorString_.clear();
    connected_ = false;
    finished_ = false;
    interim_ = false;
    retireParser();
    parser_ = std::make_shared<HttpParser>(HTTP_RESPONSE, static_cast<HttpParser::Events*>(this), true);

    const bool tls = scheme == "https";
    if (tls) {
        auto* ssl = new QSslSocket(this);
        connect(ssl, &QSslSocket::encrypted, this, &HttpClient::onConnected);
        socket_ = ssl;
    } else {
        socket_ = new QTcpSocket(this);
        connect(socket_, &QTcpSocket::connected, this, &HttpClient::onConnected);
    }
    // Talk to the host itself: a raw socket cannot go through an HTTP proxy anyway.
    socket_->setProxy(QNetworkProxy::NoProxy);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpClient::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &HttpClient::onDisconnected);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &HttpClient::onSocketError);

    const quint16 port = quint16(url.port(tls ? 443 : 80));
    if (tls) {
        static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(url.host(), port);
    } else {
        socket_->connectToHost(url.host(), port);
    }
    if (connectTimeoutMs_ > 0) {
        connectTimer_->start(int(connectTimeoutMs_));
    }
    return true;
}

void HttpClient::setConnectingTimeOut(unsigned int ms) {
    connectTimeoutMs_ = ms;
    if (socket_ != nullptr && !connected_ && !finished_) {
        connectTimer_->start(int(ms));
    }
}

void HttpClient::onConnected() {
    if (finished_) {
        return;
    }
    connectTimer_->stop();
    connected_ = true;
    QByteArray target = url_.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url_.hasQuery()) {
        target += '?' + url_.query(QUrl::FullyEncoded).toUtf8();
    }
    QByteArray host = url_.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url_.port() != -1) {
        host += ':' + QByteArray::number(url_.port());
    }
    request_ = new HttpClientRequest(method_, target, host, socket_, this);
    parser_->setSkipBody(method_ == HttpMethod::Head);
    if (requestCb_) {
        // A copy: the handler may replace or end what it belongs to.
        const RequestCallback cb = requestCb_;
        cb(request_);
    } else {
        request_->end();
    }
}

void HttpClient::onReadyRead() {
    if (socket_ == nullptr) {
        return;
    }
    const QByteArray bytes = socket_->readAll();
    if (finished_ || bytes.isEmpty()) {
        return;
    }
    QPointer<HttpClient> self(this);
    const std::shared_ptr<HttpParser> parser = parser_;
    const bool ok = parser->feed(bytes.constData(), size_t(bytes.size()));
    // Only a fault of the exchange still running counts: a handler may have started the next one.
    if (self && !ok && !finished_ && parser == parser_) {
        failExchange(QStringLiteral("Malformed answer: ") + QString::fromLatin1(parser->errorText()));
    }
}

void HttpClient::onSocketError() {
    if (socket_ == nullptr || finished_) {
        return;
    }
    if (!connected_) {
        failConnecting(socket_->errorString());
    } else if (socket_->error() != QAbstractSocket::RemoteHostClosedError) {
        failExchange(socket_->errorString());
    }
}

void HttpClient::onDisconnected() {
    if (socket_ == nullptr || finished_) {
        return;
    }
    if (!connected_) {
        failConnecting(socket_->errorString());
        return;
    }
    QPointer<HttpClient> self(this);
    const std::shared_ptr<HttpParser> parser = parser_;
    // Reading what is left lets a body delimited by the close complete.
    if (socket_->bytesAvailable() > 0) {
        onReadyRead();
        if (!self || finished_ || parser != parser_) {
            return;
        }
    }
    parser->feedEof();
    if (self && !finished_ && parser == parser_) {
        failExchange(QStringLiteral("Connection closed before the answer was complete"));
    }
}

void HttpClient::onConnectTimer() {
    if (!connected_ && !finished_) {
        failConnecting(QStringLiteral("No connection within %1 ms").arg(connectTimeoutMs_));
    }
}

bool HttpClient::onHeadersComplete(HttpParser& parser) {
    const int status = parser.statusCode();
    // Interim answers (100 Continue and the like) are skipped; the real one follows.
    interim_ = status >= 100 && status < 200;
    if (interim_) {
        parser.setSkipBody(true);
        return true;
    }
    parser.setSkipBody(method_ == HttpMethod::Head);
    response_ = new HttpClientResponse(this);
    response_->status_ = status;
    response_->statusString_ = parser.statusText();
    response_->setHead(parser.headers(), parser.httpVersion());
    if (responseCb_) {
        const ResponseCallback cb = responseCb_;
        cb(response_);
    }
    return true;
}

bool HttpClient::onBody(const char* at, size_t length) {
    if (response_ != nullptr && !interim_) {
        response_->deliverBody(at, int(length));
    }
    return true;
}

bool HttpClient::onMessageComplete(HttpParser& parser) {
    if (interim_) {
        interim_ = false;
        parser.clearMessage();
        parser.setSkipBody(method_ == HttpMethod::Head);
        return true;
    }
    finished_ = true;
    if (response_ != nullptr) {
        response_->deliverEnd();
    }
    return false;
}

void HttpClient::failConnecting(const QString& why) {
    finished_ = true;
    errorString_ = why;
    connectTimer_->stop();
    // A connection that comes up after the time-out must not send the request any more.
    socket_->disconnect(this);
    socket_->abort();
    emit connectingTimeOut();
}

void HttpClient::failExchange(const QString& why) {
    finished_ = true;
    errorString_ = why;
    QPointer<HttpClient> self(this);
    if (response_ != nullptr) {
        response_->deliverAbort();
    }
    if (self) {
        emit aborted();
    }
}

void HttpClient::dropSocket() {
    // The socket and the exchange objects may be on the stack below us (a handler deleting the client from
    // inside a read): they leave the object tree so that our destructor does not free them before the
    // event loop does.
    connectTimer_->stop();
    if (socket_ != nullptr) {
        socket_->disconnect(this);
        socket_->abort();
        socket_->setParent(nullptr);
        socket_->deleteLater();
        socket_ = nullptr;
    }
    if (request_ != nullptr) {
        request_->socket_ = nullptr;
        request_->setParent(nullptr);
        request_->deleteLater();
        request_ = nullptr;
    }
    if (response_ != nullptr) {
        response_->disconnect();
        response_->setParent(nullptr);
        response_->deleteLater();
        response_ = nullptr;
    }
}

}  // namespace http
}  // namespace pc
}  // namespace zava
