#include "platform/http/HttpServer.h"
#include "platform/http/HttpServerRequest.h"
#include "platform/http/HttpServerResponse.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace zava::pc::http;

// Answers that take longer to go out than the time limit: sent whole to a peer that keeps reading, cut off
// with a reset from one that stops; bodies streamed from files.
namespace {
constexpr int kBodyBytes = 4 * 1024 * 1024;

QByteArray& content() {
    static QByteArray bytes;
    return bytes;
}
QString& contentPath() {
    static QString path;
    return path;
}

void route(HttpServerRequest* req, HttpServerResponse* resp) {
    req->collectData(-1);
    QObject::connect(req, &HttpInput::end, req, [req, resp] {
        const QString path = req->url().path();
        auto file = std::make_unique<QFile>(contentPath());
        if (path == "/memory") {
            resp->end(content());
        } else if (path == "/file" && file->open(QIODevice::ReadOnly)) {
            const qint64 size = file->size();
            resp->end(std::move(file), size);
        } else if (path == "/short" && file->open(QIODevice::ReadOnly)) {
            // Announces more than the file holds, as when it is cut shorter while being sent.
            resp->end(std::move(file), file->size() + 100000);
        } else {
            resp->setStatusCode(404);
            resp->end("no");
        }
    });
}

// A raw client on 127.0.0.1 with a small receive buffer, so that little is in flight.
int connectSmall(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int rcv = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendRequest(int fd, const QByteArray& path) {
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    return ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
}

struct ReadEnd {
    QByteArray bytes;
    int error = 0;  // errno of the failed read; 0 when the stream ended cleanly
};

// Reads to the end of the stream, `chunk` bytes at a time with `gapMs` between reads.
ReadEnd readPaced(int fd, int chunk, int gapMs) {
    ReadEnd out;
    QByteArray buffer(chunk, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), size_t(chunk), 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            out.error = errno;
            break;
        }
        out.bytes.append(buffer.constData(), int(n));
        if (gapMs > 0) {
            const timespec gap{0, long(gapMs) * 1000000L};
            ::nanosleep(&gap, nullptr);
        }
    }
    return out;
}

QByteArray bodyOf(const QByteArray& answer) {
    const int headEnd = answer.indexOf("\r\n\r\n");
    return headEnd < 0 ? QByteArray() : answer.mid(headEnd + 4);
}

bool listenWithTimeLimit(HttpServer& server, int ms) {
    HttpServerLimits limits;
    limits.requestTimeoutMs = ms;
    server.setLimits(limits);
    return server.listen(QHostAddress::LocalHost, 0, route);
}
}  // namespace

class TestHttpServerStream : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void streamedFileAsCurlSeesIt();
    void slowReaderGetsTheWholeAnswer_data();
    void slowReaderGetsTheWholeAnswer();
    void stalledReaderIsReset_data();
    void stalledReaderIsReset();
    void fileEndingEarlyIsReset();

private:
    QTemporaryDir dir_;
};

void TestHttpServerStream::initTestCase() {
    qRegisterMetaType<QProcess::ExitStatus>();
    QVERIFY(dir_.isValid());
    content().resize(kBodyBytes);
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32*>(content().data()), kBodyBytes / 4);
    contentPath() = dir_.filePath("body.bin");
    QFile f(contentPath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content()), qint64(kBodyBytes));
}

void TestHttpServerStream::streamedFileAsCurlSeesIt() {
    HttpServer server;
    QVERIFY(listenWithTimeLimit(server, 15000));
    const QString out = dir_.filePath("curl.out");
    const QString url = QStringLiteral("http://127.0.0.1:%1/file").arg(server.serverPort());
    QProcess curl;
    QSignalSpy done(&curl, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    curl.start("curl", {"-sS", "--noproxy", "*", "--max-time", "30", "-D", "-", "-o", out, url});
    QVERIFY(done.wait(40000));
    QCOMPARE(curl.exitCode(), 0);
    const QByteArray head = curl.readAllStandardOutput();
    QVERIFY2(head.contains("content-length: " + QByteArray::number(kBodyBytes) + "\r\n"), head.constData());
    QProcess md5;
    md5.start("md5sum", {out, contentPath()});
    QVERIFY(md5.waitForFinished(30000));
    const QList<QByteArray> lines = md5.readAllStandardOutput().split('\n');
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines[0].left(32), lines[1].left(32));
    QCOMPARE(lines[0].left(32), QCryptographicHash::hash(content(), QCryptographicHash::Md5).toHex());

    // A HEAD request gets the length and no body.
    QProcess head2;
    QSignalSpy done2(&head2, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    head2.start("curl", {"-sS", "--noproxy", "*", "--max-time", "30", "-I", url});
    QVERIFY(done2.wait(40000));
    QCOMPARE(head2.exitCode(), 0);
    const QByteArray headOnly = head2.readAllStandardOutput();
    QVERIFY(headOnly.contains("content-length: " + QByteArray::number(kBodyBytes)));
    QVERIFY(headOnly.endsWith("\r\n\r\n"));
}

void TestHttpServerStream::slowReaderGetsTheWholeAnswer_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("body in memory") << QByteArray("/memory");
    QTest::newRow("body from a file") << QByteArray("/file");
}

void TestHttpServerStream::slowReaderGetsTheWholeAnswer() {
    QFETCH(QByteArray, path);
    // About 0.8 MB/s against a limit of 0.5 s: the answer takes ten times the limit, and the kernel's send
    // queue takes far longer than the limit to drain by a third.
    HttpServer server;
    QVERIFY(listenWithTimeLimit(server, 500));
    const int fd = connectSmall(server.serverPort());
    QVERIFY(fd >= 0);
    QVERIFY(sendRequest(fd, path));
    std::atomic<bool> finished{false};
    ReadEnd got;
    std::thread reader([&] {
        got = readPaced(fd, 16 * 1024, 20);
        finished = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(finished, 120000);
    reader.join();
    ::close(fd);
    QCOMPARE(got.error, 0);
    QVERIFY(got.bytes.startsWith("HTTP/1.1 200 OK\r\n"));
    QVERIFY(got.bytes.contains("content-length: " + QByteArray::number(kBodyBytes) + "\r\n"));
    const QByteArray body = bodyOf(got.bytes);
    QCOMPARE(body.size(), kBodyBytes);
    QVERIFY(body == content());
}

void TestHttpServerStream::stalledReaderIsReset_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("body in memory") << QByteArray("/memory");
    QTest::newRow("body from a file") << QByteArray("/file");
}

void TestHttpServerStream::stalledReaderIsReset() {
    QFETCH(QByteArray, path);
    HttpServer server;
    QVERIFY(listenWithTimeLimit(server, 300));
    const int fd = connectSmall(server.serverPort());
    QVERIFY(fd >= 0);
    QVERIFY(sendRequest(fd, path));
    // Takes a part of the answer, then stops reading.
    QByteArray got;
    QByteArray buffer(64 * 1024, '\0');
    const auto readSome = [&] {
        const ssize_t n = ::recv(fd, buffer.data(), size_t(buffer.size()), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buffer.constData(), int(n));
        }
        return got.size() >= 256 * 1024;
    };
    QTRY_VERIFY_WITH_TIMEOUT(readSome(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, 30000);
    // What the kernels still held arrives, then a reset: never an end that could pass for a whole body.
    const ReadEnd rest = readPaced(fd, 64 * 1024, 0);
    ::close(fd);
    QCOMPARE(rest.error, ECONNRESET);
    QVERIFY(bodyOf(got + rest.bytes).size() < kBodyBytes);
}

void TestHttpServerStream::fileEndingEarlyIsReset() {
    HttpServer server;
    QVERIFY(listenWithTimeLimit(server, 15000));
    const int fd = connectSmall(server.serverPort());
    QVERIFY(fd >= 0);
    QVERIFY(sendRequest(fd, "/short"));
    std::atomic<bool> finished{false};
    ReadEnd got;
    std::thread reader([&] {
        got = readPaced(fd, 64 * 1024, 0);
        finished = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(finished, 60000);
    reader.join();
    ::close(fd);
    QVERIFY(got.bytes.contains("content-length: " + QByteArray::number(kBodyBytes + 100000) + "\r\n"));
    QCOMPARE(got.error, ECONNRESET);
    QVERIFY(bodyOf(got.bytes).size() <= kBodyBytes);
}

QTEST_GUILESS_MAIN(TestHttpServerStream)
#include "test_http_server_stream.moc"
