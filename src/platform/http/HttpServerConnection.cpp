#include "platform/http/HttpServerConnection.h"

#include "platform/http/HttpServerRequest.h"
#include "platform/http/HttpServerResponse.h"

#include <QIODevice>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zava {
namespace pc {
namespace http {

namespace {
// A streamed body is read in pieces of this size, and topped up while the socket holds less than
// kQueuedBytes: memory per connection stays below a MiB however large the body.
constexpr qint64 kPieceBytes = 256 * 1024;
constexpr qint64 kQueuedBytes = 512 * 1024;
// The rest of a refused request is read in pieces of this size (the socket's own block size, so its buffer
// keeps one block instead of allocating one per read).
constexpr qint64 kLingerPieceBytes = 16 * 1024;

// The socket's close then sends a reset instead of an orderly end, whatever is still queued.
void resetOnClose(QTcpSocket* socket) {
    const linger reset{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}
}  // namespace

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
    connect(socket_, &QTcpSocket::bytesWritten, this, &HttpServerConnection::onBytesWritten);
    deadline_->start(limits_.requestTimeoutMs);
    if (socket_->bytesAvailable() > 0) {
        QTimer::singleShot(0, this, &HttpServerConnection::onReadyRead);
    }
}

HttpServerConnection::~HttpServerConnection() {
    socket_->disconnect(this);
}

void HttpServerConnection::onReadyRead() {
    if (lingering_) {
        // Dropped through one small buffer: a large rest of the request costs no memory.
        char piece[kLingerPieceBytes];
        while (socket_->read(piece, sizeof piece) > 0) {
        }
        return;
    }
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
    startAnswer();
    socket_->write(bytes);
    close();
}

void HttpServerConnection::sendStream(const QByteArray& head, std::unique_ptr<QIODevice> body,
                                      qint64 length) {
    if (closing_) {
        return;
    }
    startAnswer();
    socket_->write(head);
    body_ = std::move(body);
    bodyLeft_ = length;
    pump();
}

void HttpServerConnection::startAnswer() {
    answering_ = true;
    deadline_->stop();
    progress_ = new QTimer(this);
    connect(progress_, &QTimer::timeout, this, &HttpServerConnection::onProgressCheck);
    progress_->start(qBound(10, limits_.requestTimeoutMs / 10, 1000));
    lastDelivered_ = deliveredBytes();
    sinceProgress_.start();
}

void HttpServerConnection::pump() {
    while (body_ != nullptr && bodyLeft_ > 0 && socket_->bytesToWrite() < kQueuedBytes) {
        const QByteArray piece = body_->read(qMin(bodyLeft_, kPieceBytes));
        if (piece.isEmpty()) {
            // The file ended early or could not be read: the answer cannot be whole.
            cutOff();
            return;
        }
        bodyLeft_ -= piece.size();
        socket_->write(piece);
    }
    if (body_ != nullptr && bodyLeft_ <= 0) {
        body_.reset();
        close();
    }
}

void HttpServerConnection::onBytesWritten(qint64 bytes) {
    handedToKernel_ += bytes;
    if (body_ != nullptr && !closing_) {
        pump();
    }
    if (lingering_ && socket_->bytesToWrite() == 0) {
        endOurSide();
    }
}

qint64 HttpServerConnection::deliveredBytes() const {
    int unsent = 0;
    // What the kernel still holds (not yet acknowledged by the peer); without it, handing bytes to the
    // kernel counts as progress.
    if (::ioctl(int(socket_->socketDescriptor()), SIOCOUTQ, &unsent) != 0 || unsent < 0) {
        unsent = 0;
    }
    return handedToKernel_ - unsent;
}

void HttpServerConnection::onProgressCheck() {
    if (socket_->state() != QAbstractSocket::ConnectedState &&
        socket_->state() != QAbstractSocket::ClosingState) {
        return;
    }
    const qint64 delivered = deliveredBytes();
    if (delivered != lastDelivered_) {
        lastDelivered_ = delivered;
        sinceProgress_.start();
    } else if (sinceProgress_.elapsed() >= limits_.requestTimeoutMs) {
        cutOff();
    }
}

void HttpServerConnection::cutOff() {
    Busy busy(this);
    if (request_ != nullptr) {
        request_->deliverAbort();
    }
    closing_ = true;
    deadline_->stop();
    if (progress_ != nullptr) {
        progress_->stop();
    }
    body_.reset();
    resetOnClose(socket_);
    socket_->abort();
    deleteLater();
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
    if (answering_) {
        resetOnClose(socket_);
    }
    socket_->abort();
    if (busy_ > 0) {
        deleteLater();
    } else {
        delete this;
    }
}

void HttpServerConnection::reject(int status, const QByteArray& text) {
    refusing_ = true;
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
    // A body still streaming closes the connection itself once it is all queued.
    if (closing_ || body_ != nullptr) {
        return;
    }
    closing_ = true;
    if (refusing_) {
        linger();
        return;
    }
    // Waits for the written bytes to drain, then `disconnected` deletes us.
    socket_->disconnectFromHost();
}

// The peer may still be sending the request we refused. Closing with its bytes unread would make the
// kernel reset the connection, and a reset can take the answer with it before the peer reads it. So only
// our side ends, once the answer is with the kernel; what still comes is read and dropped until the peer
// closes (then `disconnected` deletes us). A peer that stays is cut off by the answer's time limit.
void HttpServerConnection::linger() {
    lingering_ = true;
    socket_->setReadBufferSize(kLingerPieceBytes);
    if (socket_->bytesToWrite() == 0) {
        endOurSide();
    }
}

void HttpServerConnection::endOurSide() {
    if (!ourSideEnded_) {
        ourSideEnded_ = true;
        ::shutdown(int(socket_->socketDescriptor()), SHUT_WR);
    }
}

}  // namespace http
}  // namespace pc
}  // namespace zava
