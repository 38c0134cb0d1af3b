/*
 * Plays a small HTTP server on the loopback interface for update checks and downloads. Each
 * connection has a buffer that collects its request; once head and body are there, the request is
 * answered from the offers by product or from the stored files, at once or in paced pieces. The
 * answer ends the connection, so a client connects anew for its next request. start() has to
 * succeed before the URLs are of use, as they carry the port it obtained.
 */
#include "UpdateService.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

UpdateService::UpdateService(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, &UpdateService::onConnection);
}

// buffers_ is declared after server_ and is therefore destroyed before it, too early for sockets
// left to the server's own destructor.
UpdateService::~UpdateService() {
    // Connections still open end here, while the buffers their end reports to are still there.
    qDeleteAll(server_.findChildren<QTcpSocket*>());
}

// Port 0 lets the system pick a free port, so parallel runs do not collide.
bool UpdateService::start() {
    return server_.listen(QHostAddress::LocalHost, 0);
}

QString UpdateService::queryUrl() const {
    return QString("http://127.0.0.1:%1/firmware/dev_query/").arg(server_.serverPort());
}

QString UpdateService::fileUrl(const QString& name) const {
    return QString("http://127.0.0.1:%1/files/%2").arg(server_.serverPort()).arg(name);
}

void UpdateService::offer(const QString& product, const QJsonObject& package) {
    offers_.insert(product, package);
}

QJsonObject UpdateService::packageFor(const QJsonObject& info, const QString& name, const QByteArray& bytes,
                                      const QString& version) const {
    QJsonObject p;
    // A key missing in info is stored as an empty string and so counts as present: answer() will
    // not fill it from the request.
    for (const char* key : {"product", "branch", "platform"}) {
        p[key] = info.value(key).toString();
    }
    p["url"] = fileUrl(name);
    p["pkgsize"] = bytes.size();
    p["md5"] = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    p["version"] = version;
    p["status"] = "release";
    p["release_notes_en"] = "Better pictures\nSmoother gimbal";
    return p;
}

int UpdateService::queries(const QString& product) const {
    if (!product.isEmpty()) {
        return queries_.value(product);
    }
    int n = 0;
    for (int v : queries_) {
        n += v;
    }
    return n;
}

void UpdateService::onConnection() {
    // One signal can stand for several waiting connections, hence the loop.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { buffers_.remove(socket); });
    }
}

void UpdateService::onData(QTcpSocket* socket) {
    QByteArray& buf = buffers_[socket];
    buf += socket->readAll();
    const int headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        return;
    }
    const QList<QByteArray> lines = buf.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    int length = 0;
    // The header name is 15 characters long with its colon: "Content-Length: 17" leaves " 17",
    // trimmed to 17. Without the header the length stays 0 and the request is complete at its
    // blank line.
    for (const QByteArray& line : lines) {
        if (line.toLower().startsWith("content-length:")) {
            length = line.mid(15).trimmed().toInt();
        }
    }
    // With the blank line found at 100 and a length of 17, the request is whole at 100 + 4 + 17 =
    // 121 bytes.
    if (buf.size() < headEnd + 4 + length) {
        return;
    }
    const QByteArray body = buf.mid(headEnd + 4, length);
    buf.clear();
    answer(socket, first.value(0), first.value(1), body);
}

void UpdateService::answer(QTcpSocket* socket, const QByteArray& method, const QByteArray& target,
                           const QByteArray& body) {
    if (method == "POST" && target.startsWith("/firmware/dev_query/")) {
        const QJsonObject request = QJsonDocument::fromJson(body).object();
        const QString product = request.value("product").toString();
        // Counted before the offer is looked up, so that a product without one counts too.
        queries_[product] += 1;
        if (!offers_.contains(product)) {
            send(socket, 200, "application/json", R"({"errorcode":404,"reason":"no package"})");
            return;
        }
        // A copy, so that one request's branch and platform do not stay in the stored offer.
        QJsonObject pkg = offers_.value(product);
        for (const char* key : {"branch", "platform"}) {
            if (!pkg.contains(key)) {
                pkg[key] = request.value(key);
            }
        }
        QJsonObject a;
        a["errorcode"] = 200;
        a["reason"] = "ok";
        a["packages"] = QJsonArray{pkg};
        send(socket, 200, "application/json", QJsonDocument(a).toJson(QJsonDocument::Compact));
        return;
    }
    const QString name = QString::fromUtf8(target.mid(target.lastIndexOf('/') + 1));
    if (method == "GET" && target.startsWith("/files/") && files_.contains(name)) {
        ++downloads_;
        const QByteArray bytes = files_.value(name);
        if (chunk_ <= 0) {
            send(socket, 200, "application/octet-stream", bytes);
            return;
        }
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      QByteArray::number(bytes.size()) + "\r\nConnection: close\r\n\r\n");
        auto* timer = new QTimer(socket);
        auto offset = std::make_shared<int>(0);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, bytes, offset] {
            // Ten bytes at a chunk of 4 go out as 4, 4 and 2: mid() shortens the last piece while
            // the offset runs on to 12, which ends the timer. The hold is asked again before each
            // piece, so lifting it restores the normal pace.
            const int n = (hold_ && hold_()) ? 1 : chunk_;
            socket->write(bytes.mid(*offset, n));
            *offset += n;
            if (*offset >= bytes.size()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        timer->start(gapMs_);
        return;
    }
    send(socket, 404, "text/plain", "not found");
}

void UpdateService::send(QTcpSocket* socket, int status, const QByteArray& type, const QByteArray& body) {
    socket->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Not Found") +
                  "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    // Closes after the bytes still waiting have been written, so the answer is not cut short.
    socket->disconnectFromHost();
}
