#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

namespace zava {
namespace pc {

namespace http {
class HttpServer;
}  // namespace http

// The local firmware service: networked cameras fetch the stored packages from it, ask for the newest one,
// report their upgrade progress and ask whether to upgrade. Serves from the thread that calls initServer(),
// which must run an event loop.
class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    // Where initServer() listens: every IPv4 address unless set otherwise (tests bind loopback).
    void setListenAddress(const QHostAddress& address) { listenAddress_ = address; }
    bool isListening() const;
    // The port actually bound (useful when the setting asks for port 0).
    quint16 serverPort() const;

    // Only loopback and the camera networks of the address pool may talk to the service.
    static bool peerAllowed(const QHostAddress& peer);

signals:
    void errorOccurred(QString error);

public slots:
    void initServer();
    // Stops accepting connections; safe from inside a request handler, since nothing is deleted here.
    void stopServer();

private:
    http::HttpServer* server_ = nullptr;
    QHostAddress listenAddress_{QHostAddress::AnyIPv4};
};

}  // namespace pc
}  // namespace zava
