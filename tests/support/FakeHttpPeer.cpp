/*
 * Plays scripted answers to HTTP requests on a loopback port. A new socket gets an empty buffer;
 * its bytes are gathered there until one whole request is present, which is then recorded, matched
 * against the routes and answered by playing the reply's steps. All of this runs from the event
 * loop of the object's own thread, so a caller that blocks that thread gets no answer. The helpers
 * at the end supply ports that hang or refuse and stand apart from the peer.
 */
#include "support/FakeHttpPeer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
QByteArray statusLine(int status) {
    return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Status") + "\r\n";
}
}  // namespace

FakeHttpPeer::Reply FakeHttpPeer::Reply::silent() {
    Reply r;
    r.holdOpen = true;
    return r;
}

FakeHttpPeer::Reply FakeHttpPeer::Reply::raw(const QByteArray& bytes, bool holdOpen) {
    Reply r;
    r.steps.append({0, bytes});
    r.holdOpen = holdOpen;
    return r;
}

FakeHttpPeer::Reply FakeHttpPeer::Reply::fixed(int status, const QByteArray& body,
                                               const QList<QByteArray>& headers) {
    QByteArray head = statusLine(status);
    for (const QByteArray& h : headers) {
        head += h + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    return raw(head + body);
}

FakeHttpPeer::Reply FakeHttpPeer::Reply::chunked(int status, const QList<QByteArray>& pieces, int gapMs) {
    Reply r;
    r.steps.append({0, statusLine(status) + "Transfer-Encoding: chunked\r\n\r\n"});
    for (const QByteArray& p : pieces) {
        // The chunk size is written in hexadecimal: a 26-byte piece starts with "1a". An empty
        // piece would be written with size 0, which ends the body early, so pieces must hold at
        // least one byte.
        r.steps.append({gapMs, QByteArray::number(p.size(), 16) + "\r\n" + p + "\r\n"});
    }
    r.steps.append({gapMs, "0\r\n\r\n"});
    return r;
}

FakeHttpPeer::Reply FakeHttpPeer::Reply::closeDelimited(int status, const QByteArray& body) {
    return raw(statusLine(status) + "Connection: close\r\n\r\n" + body);
}

FakeHttpPeer::Reply FakeHttpPeer::Reply::paced(int status, qint64 announced, const QList<QByteArray>& pieces,
                                               int gapMs, bool holdOpen) {
    Reply r;
    // `announced` is sent as given and not compared with the pieces: 10 announced with one 4-byte
    // piece and holdOpen false gives a body cut short by the close.
    r.steps.append({0, statusLine(status) + "Content-Length: " + QByteArray::number(announced) + "\r\n\r\n"});
    for (const QByteArray& p : pieces) {
        r.steps.append({gapMs, p});
    }
    r.holdOpen = holdOpen;
    return r;
}

FakeHttpPeer::FakeHttpPeer(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, &FakeHttpPeer::onConnection);
}

FakeHttpPeer::~FakeHttpPeer() {
    server_.close();
}

bool FakeHttpPeer::start() {
    return server_.listen(QHostAddress::LocalHost, 0);
}

QString FakeHttpPeer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FakeHttpPeer::route(const QByteArray& prefix, const Reply& reply) {
    // Routing a known prefix again replaces its reply, so a test can override an earlier default.
    for (auto& r : routes_) {
        if (r.first == prefix) {
            r.second = reply;
            return;
        }
    }
    routes_.append(qMakePair(prefix, reply));
}

int FakeHttpPeer::requestsTo(const QByteArray& prefix) const {
    int n = 0;
    for (const Recorded& r : requests_) {
        n += r.target.startsWith(prefix) ? 1 : 0;
    }
    return n;
}

void FakeHttpPeer::onConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections_;
        socket->setParent(this);
        buffers_.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers_.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeHttpPeer::onData(QTcpSocket* socket) {
    if (!buffers_.contains(socket)) {
        return;
    }
    QByteArray& buf = buffers_[socket];
    buf += socket->readAll();
    const int headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        return;
    }
    Recorded rec;
    const QList<QByteArray> lines = buf.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    rec.method = first.value(0);
    rec.target = first.value(1);
    rec.version = first.value(2);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0) {
            const QByteArray name = lines[i].left(colon).trimmed();
            rec.headerNames.append(name);
            // A repeated header keeps its last value here, while headerNames lists each
            // occurrence.
            rec.headers.insert(name.toLower(), lines[i].mid(colon + 1).trimmed());
        }
    }
    const int length = rec.headers.value("content-length", "0").toInt();
    // Waits for the rest of the body: with the blank line found at offset 100 and a length of 20,
    // 124 bytes are needed.
    if (buf.size() < headEnd + 4 + length) {
        return;
    }
    // The body is taken out first, because `buf` refers into buffers_ and dies with the removal
    // below.
    rec.body = buf.mid(headEnd + 4, length);
    buffers_.remove(socket);  // one request per connection; later bytes are ignored
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    Reply reply = Reply::fixed(404, "no route");
    // Starts below zero so that an empty prefix can match as a catch-all.
    int best = -1;
    for (const auto& r : routes_) {
        if (rec.target.startsWith(r.first) && r.first.size() > best) {
            best = r.first.size();
            reply = r.second;
        }
    }
    requests_.append(rec);
    // The record is stored by now, but the reply is chosen too: a route changed by a directly
    // connected slot counts from the next request.
    emit requestSeen();
    play(socket, reply, 0);
}

// Writes step `index` and calls itself for the next, at once or from a timer. The guard turns null
// when the socket is deleted during a delay, and the lambda holds its own copy of the reply
// because the caller's is gone by then.
void FakeHttpPeer::play(QTcpSocket* socket, const Reply& reply, int index) {
    QPointer<QTcpSocket> guard(socket);
    if (!guard || guard->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    if (index >= reply.steps.size()) {
        if (!reply.holdOpen) {
            guard->disconnectFromHost();
        }
        return;
    }
    const Step& step = reply.steps[index];
    auto send = [this, guard, reply, index] {
        if (!guard) {
            return;
        }
        guard->write(reply.steps[index].bytes);
        guard->flush();
        play(guard, reply, index + 1);
    };
    if (step.delayMs > 0) {
        QTimer::singleShot(step.delayMs, this, send);
    } else {
        send();
    }
}

BlackHolePort::BlackHolePort() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 lets the system choose; getsockname puts the chosen port into `addr`, which the
    // connects below need. On failure port_ stays 0 and isValid() is false.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 0) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    // Fill the accept queue; once full, the kernel drops further SYNs and connect() just waits.
    for (int i = 0; i < 4; ++i) {
        // Made non-blocking, so that connecting to the full queue cannot hang this constructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // Kept open until destruction, as closing them early could free room in the queue.
        fillers_.append(fd);
    }
    port_ = ntohs(addr.sin_port);
}

BlackHolePort::~BlackHolePort() {
    for (int fd : fillers_) {
        ::close(fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

quint16 closedLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
