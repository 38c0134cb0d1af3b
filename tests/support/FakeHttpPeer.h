#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A scripted stand-in for a remote HTTP service on 127.0.0.1, written on a bare QTcpServer with its own
// request reader, so that it shares nothing with the HTTP layer under test.
class FakeHttpPeer : public QObject {
    Q_OBJECT
public:
    struct Step {
        int delayMs = 0;
        QByteArray bytes;
    };
    // What one answer looks like on the wire: steps written in order, then the connection is closed
    // (or held open, to play a stalled or silent service).
    struct Reply {
        QList<Step> steps;
        bool holdOpen = false;

        static Reply silent();
        static Reply raw(const QByteArray& bytes, bool holdOpen = false);
        // Status, optional extra header lines ("name: value"), body with a content-length.
        static Reply fixed(int status, const QByteArray& body, const QList<QByteArray>& headers = {});
        // The body in chunked coding, one chunk per piece, each piece `gapMs` after the previous.
        static Reply chunked(int status, const QList<QByteArray>& pieces, int gapMs = 0);
        // No length: the body ends when the connection closes.
        static Reply closeDelimited(int status, const QByteArray& body);
        // The head announces `announced` bytes, then the pieces follow `gapMs` apart.
        static Reply paced(int status, qint64 announced, const QList<QByteArray>& pieces, int gapMs,
                           bool holdOpen = false);
    };
    struct Recorded {
        QByteArray method;
        QByteArray target;
        QByteArray version;
        QHash<QByteArray, QByteArray> headers;  // names in lower case
        QList<QByteArray> headerNames;          // as sent, in order
        QByteArray body;
    };

    explicit FakeHttpPeer(QObject* parent = nullptr);
    ~FakeHttpPeer() override;

    bool start();
    quint16 port() const { return server_.serverPort(); }
    QString url(const QString& path) const;

    // The reply for requests whose target starts with `prefix`; the longest prefix wins; else 404.
    void route(const QByteArray& prefix, const Reply& reply);
    const QList<Recorded>& requests() const { return requests_; }
    int connections() const { return connections_; }
    int requestsTo(const QByteArray& prefix) const;

signals:
    void requestSeen();

private:
    void onConnection();
    void onData(QTcpSocket* socket);
    void play(QTcpSocket* socket, const Reply& reply, int index);

    QTcpServer server_;
    QList<QPair<QByteArray, Reply>> routes_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QList<Recorded> requests_;
    int connections_ = 0;
};

// A loopback port on which connecting hangs: its backlog is full and it never accepts, so new SYNs are
// dropped. Stays inside 127.0.0.1.
class BlackHolePort {
public:
    BlackHolePort();
    ~BlackHolePort();
    bool isValid() const { return port_ != 0; }
    quint16 port() const { return port_; }

private:
    int listenFd_ = -1;
    QList<int> fillers_;
    quint16 port_ = 0;
};

// A loopback port on which nothing listens: connecting is refused at once.
quint16 closedLoopbackPort();
