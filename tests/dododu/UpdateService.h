#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// A stand-in update service on 127.0.0.1: answers the package query by the posted "product" and serves the
// offered files, optionally slowly. Counts what it was asked.
class UpdateService : public QObject {
    Q_OBJECT

public:
    explicit UpdateService(QObject* parent = nullptr);
    ~UpdateService() override;

    bool start();
    QString queryUrl() const;
    QString fileUrl(const QString& name) const;

    // The package offered for `product` (its answer echoes the request's branch and platform when the
    // offer leaves them out). No offer: errorcode 404.
    void offer(const QString& product, const QJsonObject& package);
    void clearOffers() { offers_.clear(); }
    void serve(const QString& name, const QByteArray& bytes) { files_.insert(name, bytes); }
    // Body bytes per write and the pause between writes (0: all at once).
    void setPace(int chunkBytes, int gapMs) {
        chunk_ = chunkBytes;
        gapMs_ = gapMs;
    }
    // While `hold` answers true, a paced download trickles one byte per pause: it stays alive but does not
    // end. Null: no hold.
    void setHold(std::function<bool()> hold) { hold_ = std::move(hold); }

    // A package object for `bytes` served under `name`, for `info` (product, branch, platform).
    QJsonObject packageFor(const QJsonObject& info, const QString& name, const QByteArray& bytes,
                           const QString& version) const;

    int queries(const QString& product = QString()) const;
    int downloads() const { return downloads_; }
    void resetCounts() {
        queries_.clear();
        downloads_ = 0;
    }

private:
    void onConnection();
    void onData(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QByteArray& method, const QByteArray& target,
                const QByteArray& body);
    void send(QTcpSocket* socket, int status, const QByteArray& type, const QByteArray& body);

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QHash<QString, QJsonObject> offers_;
    QHash<QString, QByteArray> files_;
    QHash<QString, int> queries_;
    int downloads_ = 0;
    int chunk_ = 0;
    int gapMs_ = 0;
    std::function<bool()> hold_;
};
