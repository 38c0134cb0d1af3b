#pragma once

#include "platform/http/HttpParser.h"

#include <QObject>

#include <functional>
#include <memory>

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
    // While the answer goes out, the same time is allowed between two pieces the peer takes.
    int requestTimeoutMs = 15000;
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

private slots:
    void onReadyRead();
    void onDisconnected();
    void onDeadline();

private:
    bool onHeadersComplete(HttpParser& parser) override;
    bool onBody(const char* at, size_t length) override;
    bool onMessageComplete(HttpParser& parser) override;

    // Answers with `status` unless the handler already answered, then closes.
    void reject(int status, const QByteArray& text);
    void close();

    QTcpSocket* socket_;
    Handler handler_;
    HttpServerLimits limits_;
    HttpParser parser_;
    QTimer* deadline_;
    HttpServerRequest* request_ = nullptr;
    HttpServerResponse* response_ = nullptr;
    qint64 bodyBytes_ = 0;
    bool closing_ = false;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
