#pragma once

#include "platform/http/HttpParser.h"
#include "platform/http/HttpTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpSocket;
class QTimer;

namespace zava {
namespace pc {
namespace http {

class HttpClientRequest;
class HttpClientResponse;

// One HTTP/1.1 exchange at a time over a fresh connection ("http" and "https" URLs; https checks the
// server's certificate against the system's authorities and never overlooks an error). All callbacks and
// signals come in the client's thread. Destroying the client closes the connection; nothing runs after it.
class HttpClient : public QObject, private HttpParser::Events {
    Q_OBJECT
public:
    using RequestCallback = std::function<void(HttpClientRequest*)>;
    using ResponseCallback = std::function<void(HttpClientResponse*)>;

    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    // False for an invalid or empty URL, a scheme other than http/https, no host, or an exchange already
    // running. Otherwise connects; `requestCb` runs once connected (when empty, the request goes out at once
    // with the default headers and no body) and `responseCb` once the status line and headers are in.
    bool request(HttpMethod method, const QUrl& url, RequestCallback requestCb, ResponseCallback responseCb);

    // connectingTimeOut() follows when no connection is up within `ms`; a connection stops the clock.
    void setConnectingTimeOut(unsigned int ms);
    // True while a request is still waiting for its connection (neither up nor failed yet).
    bool isConnecting() const { return socket_ != nullptr && !connected_ && !finished_; }
    QString errorString() const { return errorString_; }

signals:
    // No connection within the time, or the connection failed outright (refused, no such host, TLS
    // handshake or certificate refused): errorString() says which. Emitted at most once per request.
    void connectingTimeOut();
    // The connection was up but ended, or the answer broke, before the answer was complete.
    void aborted();

private slots:
    void onConnected();
    void onReadyRead();
    void onSocketError();
    void onDisconnected();
    void onConnectTimer();

private:
    bool onHeadersComplete(HttpParser& parser) override;
    bool onBody(const char* at, size_t length) override;
    bool onMessageComplete(HttpParser& parser) override;

    void failConnecting(const QString& why);
    void failExchange(const QString& why);
    void dropSocket();
    void retireParser();

    QTcpSocket* socket_ = nullptr;
    QTimer* connectTimer_;
    std::shared_ptr<HttpParser> parser_;
    HttpClientRequest* request_ = nullptr;
    HttpClientResponse* response_ = nullptr;
    RequestCallback requestCb_;
    ResponseCallback responseCb_;
    HttpMethod method_ = HttpMethod::Get;
    QUrl url_;
    QString errorString_;
    unsigned int connectTimeoutMs_ = 0;
    bool connected_ = false;
    bool finished_ = false;
    bool interim_ = false;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
