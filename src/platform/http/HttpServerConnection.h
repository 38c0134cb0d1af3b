#pragma once

#include "platform/http/HttpParser.h"

#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <memory>

class QIODevice;
class QTcpSocket;
class QTimer;

namespace zava {
namespace pc {
namespace http {

class HttpServerRequest;
class HttpServerResponse;

struct HttpServerLimits {
    int maxHeaderBytes = 16 * 1024;
    qint64 maxBodyBytes = 64 * 1024;
    // The whole request must be in, and the answer started, within this; a slow or idle peer is cut off.
    // While the answer goes out, the peer may go this long without taking any of it (bytes leaving the
    // kernel's send queue); one that stops longer is cut off with a reset, so it cannot take a partial
    // answer for a whole one.
    int requestTimeoutMs = 15000;
    // Connections open at once; further peers wait in the listen backlog until one closes.
    int maxConnections = 256;
    // Connections open at once from one address, so a few slow senders cannot take every place.
    int maxConnectionsPerPeer = 32;
};

// One accepted connection carrying one request and its answer. Deletes itself (later) once closed.
class HttpServerConnection : public QObject, private HttpParser::Events {
    Q_OBJECT
public:
    using Handler = std::function<void(HttpServerRequest*, HttpServerResponse*)>;

    HttpServerConnection(QTcpSocket* socket, const Handler& handler, const HttpServerLimits& limits,
                         QObject* parent);
    ~HttpServerConnection() override;

    // Called by the response: writes the bytes and closes once they are out.
    void send(const QByteArray& bytes);
    // The same with `length` bytes of `body` after `head`, read piece by piece as the socket drains.
    void sendStream(const QByteArray& head, std::unique_ptr<QIODevice> body, qint64 length);
    // Ends the connection without an answer. Safe from inside one of its own handlers: it then goes once
    // the handler has returned, otherwise at once.
    void abortLater();

private slots:
    void onReadyRead();
    void onDisconnected();
    void onDeadline();
    void onBytesWritten(qint64 bytes);
    void onProgressCheck();

private:
    bool onHeadersComplete(HttpParser& parser) override;
    bool onBody(const char* at, size_t length) override;
    bool onMessageComplete(HttpParser& parser) override;

    // From the first byte of the answer on, the time limit watches the peer's progress.
    void startAnswer();
    // Tops up the socket's queue from the body; closes once all of it is queued.
    void pump();
    // Bytes the peer has taken so far; only changes count.
    qint64 deliveredBytes() const;
    // Ends the connection with a reset: a peer cut off mid-answer sees an error, not an end of stream.
    void cutOff();
    // Answers with `status` unless the handler already answered, then closes.
    void reject(int status, const QByteArray& text);
    void close();
    // Closes after a refusal, which may come before the whole request is read.
    void linger();
    // Ends the sending direction only (the answer is with the kernel): the peer reads an end after it.
    void endOurSide();
    // False once the head holds a line that does not end with CR LF.
    bool headLinesSound(const QByteArray& bytes);

    // Counts the calls of ours on the stack that may run a handler.
    struct Busy {
        explicit Busy(HttpServerConnection* c) : connection(c) { ++connection->busy_; }
        ~Busy() { --connection->busy_; }
        HttpServerConnection* connection;
    };

    QTcpSocket* socket_;
    Handler handler_;
    HttpServerLimits limits_;
    HttpParser parser_;
    QTimer* deadline_;
    QTimer* progress_ = nullptr;
    QElapsedTimer sinceProgress_;
    qint64 handedToKernel_ = 0;
    qint64 lastDelivered_ = -1;
    std::unique_ptr<QIODevice> body_;
    qint64 bodyLeft_ = 0;
    HttpServerRequest* request_ = nullptr;
    HttpServerResponse* response_ = nullptr;
    qint64 bodyBytes_ = 0;
    int busy_ = 0;
    int headLineLength_ = 0;  // bytes of the head line being read, line ends not counted
    bool headLineSeen_ = false;
    bool headDone_ = false;
    char headPrevious_ = '\0';  // the byte before the next one read
    bool closing_ = false;
    bool answering_ = false;
    bool refusing_ = false;
    bool lingering_ = false;
    bool ourSideEnded_ = false;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
