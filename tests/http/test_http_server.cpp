/*
 * Drives HttpServer over real loopback connections and checks what comes back on the wire, with
 * curl as a complete client and plain sockets for malformed, partial or slow requests. Requests
 * end up in the shared route() or in a handler a test brings itself; route() answers once the
 * whole body has arrived. The servers run inside the test process, so a test that waits for them
 * has to keep the event loop turning, through QSignalSpy::wait(), the QTRY_ macros or
 * QTest::qWait(). Tests that need their own limits set them before listen(), then listen on port 0
 * and ask serverPort() which port the system chose.
 */
#include "platform/http/HttpServer.h"
#include "platform/http/HttpServerRequest.h"
#include "platform/http/HttpServerResponse.h"

#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace zava::pc::http;

namespace {
// A few routes, the way a service on the layer is written: collect the body, answer on `end()`.
void route(HttpServerRequest* req, HttpServerResponse* resp) {
    // Collecting is switched on before the handler returns, so that collectedData() holds the body
    // by the time `end` fires.
    req->collectData(-1);
    // With `req` as the context object, Qt drops the connection when the request is destroyed, and
    // the lambda cannot run on a dead request afterwards.
    QObject::connect(req, &HttpInput::end, req, [req, resp] {
        const QString path = req->url().path(QUrl::FullyDecoded);
        if (req->method() == HttpMethod::Post && path == "/echo") {
            resp->addHeader("Content-Type", "application/octet-stream");
            resp->end(req->collectedData());
        } else if ((req->method() == HttpMethod::Get || req->method() == HttpMethod::Head) &&
                   path == "/hello") {
            resp->addHeader("Content-Type", "text/plain");
            resp->end("hello " + req->url().query(QUrl::FullyDecoded).toUtf8() + " from " +
                      req->remoteAddress().toString().toUtf8());
        } else if (req->method() == HttpMethod::Get && path == "/big") {
            resp->end(QByteArray(300 * 1024, 'b'));
        } else if (req->method() == HttpMethod::Get && path == "/huge") {
            // 16 MiB, enough to keep a paced reader busy for seconds;
            // slowReaderGetsTheWholeAnswer() relies on that.
            resp->end(QByteArray(16 * 1024 * 1024, 'h'));
        } else if (path == "/silent") {
            // Never answered: the connection's own time limit has to end it.
        } else {
            // Reached by a known path with the wrong method too: HEAD /big ends here, because
            // "/big" is matched for GET alone. The text is 32 bytes long, the content-length
            // several tests expect.
            resp->setStatusCode(501);
            resp->end("Method is not support at present");
        }
    });
}

struct CurlResult {
    // Stays -1 when curl does not finish in time or cannot be started, so a comparison with a real
    // exit code fails.
    int exitCode = -1;
    QByteArray out;
};

// Writes `bytes` on a fresh connection and returns everything the server sent until it closed.
QByteArray rawExchange(quint16 port, const QByteArray& bytes) {
    QTcpSocket s;
    // The spy exists before the connection does, so the disconnect cannot slip past it. The kernel
    // completes the connect from its backlog, which is why the blocking waitForConnected() works
    // although the server gets no turn meanwhile.
    QSignalSpy closed(&s, &QTcpSocket::disconnected);
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000)) {
        return QByteArray();
    }
    s.write(bytes);
    QByteArray answer;
    QObject::connect(&s, &QTcpSocket::readyRead, [&] { answer += s.readAll(); });
    // This wait runs the event loop, in which the server answers and the readyRead lambda gathers
    // the pieces. The text returned on a timeout cannot be taken for an HTTP answer, so callers
    // that check the status line fail on it.
    if (!closed.wait(10000)) {
        return "no close";
    }
    // Whatever is still buffered when the disconnect is reported is added here; without it the
    // tail of an answer could be lost.
    return answer + s.readAll();
}

// A server on the routes above whose connections get `ms` for their request.
bool listenWithTimeLimit(HttpServer& server, int ms) {
    HttpServerLimits limits;
    limits.requestTimeoutMs = ms;
    // The limits go in before listen(), so they are in force for the first connection.
    server.setLimits(limits);
    return server.listen(QHostAddress::LocalHost, 0, route);
}

CurlResult curl(const QStringList& args) {
    QProcess p;
    p.setProgram("curl");
    // `--noproxy *` keeps proxy settings in the environment from diverting loopback requests. The
    // 20 s limit of curl is shorter than the 30 s wait below, so a server that hangs shows up as
    // curl's own timeout code instead of -1.
    p.setArguments(QStringList{"-sS", "--noproxy", "*", "--max-time", "20"} + args);
    // Waiting on the signal instead of calling waitForFinished() matters: the server that curl
    // talks to needs this process's event loop while curl runs.
    QSignalSpy done(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    p.start();
    CurlResult r;
    if (!done.wait(30000)) {
        p.kill();
        // Reaps the killed process before `p` goes out of scope, since a QProcess must not be
        // destroyed while its program runs.
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    return r;
}
}  // namespace

// Qt Test runs the slots in the order they are declared, each after its `_data` slot. That order
// matters here: portInUse() stops server_ from listening, so the tests after it bring servers of
// their own. A new test that uses server_ has to be declared before portInUse().
class TestHttpServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void curlAnswers_data();
    void curlAnswers();
    void requestFields();
    void headSendsNoBody();
    void rawRequests_data();
    void rawRequests();
    void continueThenBody();
    void slowClientDoesNotHoldServer();
    void unansweredRequestIsClosed();
    void refusedPeerThatStaysIsClosed();
    void slowReaderGetsTheWholeAnswer();
    void portInUse();
    void descriptorExhaustionDoesNotSpin();
    void connectionCapHoldsTheRest();
    void peerCapClosesTheExtra();
    void stopFromInsideAHandler_data();
    void stopFromInsideAHandler();
    void bodyLimitAtItsBoundary_data();
    void bodyLimitAtItsBoundary();
    void headerLimitAtItsBoundary_data();
    void headerLimitAtItsBoundary();

private:
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    HttpServer server_;
    QTemporaryDir dir_;
};

void TestHttpServer::initTestCase() {
    // QSignalSpy stores signal arguments as QVariant, so the spy in curl() needs the exit status
    // type registered first.
    qRegisterMetaType<QProcess::ExitStatus>();
    QVERIFY(server_.listen(QHostAddress::LocalHost, 0, route));
    QVERIFY(server_.isListening());
    QVERIFY(dir_.isValid());
}

void TestHttpServer::curlAnswers_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("header");

    const QByteArray post40k(40 * 1024, 'p');
    // The upload files are written here because this slot runs before the rows are used; rows name
    // them as "@post40k" and "@post100k". The 40960 bytes of the first must pass the server's
    // default body limit and the 102400 of the second must not.
    QFile f(dir_.filePath("post40k"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(post40k);
    f.close();
    QFile g(dir_.filePath("post100k"));
    QVERIFY(g.open(QIODevice::WriteOnly));
    g.write(QByteArray(100 * 1024, 'q'));
    g.close();

    QTest::newRow("GET") << QStringList{"/hello?x=1"} << QByteArray("200")
                         << QByteArray("hello x=1 from 127.0.0.1") << QByteArray("content-length: 24");
    // The query is empty, so the text GET would send is 6 + 0 + 6 + 9 = 21 bytes; HEAD has to
    // announce that length without sending the text.
    QTest::newRow("HEAD") << QStringList{"-I", "/hello"} << QByteArray("200") << QByteArray()
                          << QByteArray("content-length: 21");
    QTest::newRow("HEAD on the 501 route") << QStringList{"-I", "/query"} << QByteArray("501") << QByteArray()
                                           << QByteArray("content-length: 32");
    QTest::newRow("GET unknown path")
        << QStringList{"/nothing"} << QByteArray("501") << QByteArray("Method is not support at present")
        << QByteArray("connection: close");
    QTest::newRow("POST with content-length, Expect 100")
        << QStringList{"--data-binary", "@post40k", "-H", "Expect: 100-continue", "/echo"}
        << QByteArray("200") << post40k << QByteArray("content-length: 40960");
    QTest::newRow("POST chunked") << QStringList{"--data-binary", "@post40k", "-H",
                                                 "Transfer-Encoding: chunked", "/echo"}
                                  << QByteArray("200") << post40k
                                  << QByteArray("content-type: application/octet");
    QTest::newRow("POST over the body limit")
        << QStringList{"--data-binary", "@post100k", "-H", "Expect: 100-continue", "/echo"}
        << QByteArray("413") << QByteArray("Request body too large")
        << QByteArray("content-type: text/plain");
    // The 20000 byte value alone has to exceed the default header limit, whatever other headers
    // curl adds.
    QTest::newRow("header over the limit")
        << QStringList{"-H", "X-Big: " + QString(20000, 'h'), "/hello"} << QByteArray("431")
        << QByteArray("Request header too large") << QByteArray("connection: close");
    QTest::newRow("big answer") << QStringList{"/big"} << QByteArray("200") << QByteArray(300 * 1024, 'b')
                                << QByteArray("content-length: 307200");
}

void TestHttpServer::curlAnswers() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, header);
    const QString headFile = dir_.filePath("head.txt");
    const QString bodyFile = dir_.filePath("body.bin");
    // Files of an earlier row must go: an answer without a body may leave no output file, and the
    // old one would then be compared.
    QFile::remove(headFile);
    QFile::remove(bodyFile);
    // Head and body go to files, so standard output carries nothing but the status code that `-w`
    // prints, and r.out can be compared with it directly.
    QStringList full{"-D", headFile, "-o", bodyFile, "-w", "%{http_code}"};
    for (const QString& a : args) {
        // The first character decides: "/hello?x=1" becomes a URL on server_, "@post40k" becomes
        // "@" plus the path in dir_, and options such as "-I" pass unchanged. A row therefore
        // cannot hand curl an absolute file path, because it would be turned into a URL.
        full << (a.startsWith('/') ? base() + a : a.startsWith('@') ? '@' + dir_.filePath(a.mid(1)) : a);
    }
    const CurlResult r = curl(full);
    // curl exits with 0 for 413, 431 and 501 as well, since it is not told to fail on error
    // statuses; a non-zero code means the exchange itself broke.
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, status);
    QFile h(headFile);
    QVERIFY(h.open(QIODevice::ReadOnly));
    const QByteArray head = h.readAll();
    QVERIFY2(head.contains(header), head.constData());
    // An interim head is accepted only in rows that send the Expect header; in the others the
    // final head must come alone.
    QVERIFY2(!head.contains("100 Continue") || args.contains("Expect: 100-continue"), head.constData());
    QFile b(bodyFile);
    QByteArray got = b.open(QIODevice::ReadOnly) ? b.readAll() : QByteArray();
    if (args.contains("-I")) {
        // curl puts the head of a HEAD answer in the output too.
        QCOMPARE(got, head);
        got.clear();
    }
    // Sizes are compared first, so a truncated body of 300 KiB is reported as two numbers and not
    // as a long dump of bytes.
    QCOMPARE(got.size(), body.size());
    QCOMPARE(got, body);
}

void TestHttpServer::requestFields() {
    HttpServer server;
    // Starts with a method the request does not use, so a handler that never ran cannot pass the
    // check below.
    HttpMethod method = HttpMethod::Delete;
    QUrl url;
    QByteArray body;
    QByteArray ua;
    // The handler copies what it saw into the locals before it calls resp->end(). curl gets its
    // answer after that, so the values are complete once curl() has returned and need no further
    // wait.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](HttpServerRequest* req, HttpServerResponse* resp) {
        req->collectData(-1);
        QObject::connect(req, &HttpInput::end, req, [&, req, resp] {
            method = req->method();
            url = req->url();
            body = req->collectedData();
            // Looked up in lower case although curl sends "User-Agent": stored header names have
            // to be found that way.
            ua = req->headers().value("user-agent");
            resp->end();
        });
    }));
    const CurlResult r =
        curl({"-X", "PUT", "--data-binary", "a=1&b=2", "-A", "Probe/1",
              QStringLiteral("http://127.0.0.1:%1/download?cmd=1&product=a%20b").arg(server.serverPort())});
    QCOMPARE(r.exitCode, 0);
    // Compares the number behind the PUT value of the enum, so renumbering HttpMethod is noticed
    // here.
    QCOMPARE(int(method), 4);
    QCOMPARE(url.path(), QString("/download"));
    QCOMPARE(QUrlQuery(url).queryItemValue("product"), QString("a b"));
    QCOMPARE(body, QByteArray("a=1&b=2"));
    QCOMPARE(ua, QByteArray("Probe/1"));
}

void TestHttpServer::headSendsNoBody() {
    // A raw socket is needed because curl would not show stray body bytes after the head of a HEAD
    // answer. The announced 32 bytes are what a GET would have received, while the answer itself
    // must stop at the blank line.
    const QByteArray answer = rawExchange(server_.serverPort(), "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    QVERIFY2(answer.startsWith("HTTP/1.1 501 Not Implemented\r\n"), answer.constData());
    QVERIFY(answer.contains("\r\ncontent-length: 32\r\n"));
    QVERIFY2(answer.endsWith("\r\n\r\n"), answer.constData());
}

void TestHttpServer::rawRequests_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("not HTTP") << QByteArray("GARBAGE\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
                              << QByteArray("Bad request");
    QTest::newRow("bad chunk size")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
        << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("Bad request");
    QTest::newRow("announced body over the limit")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 999999\r\n\r\n")
        << QByteArray("HTTP/1.1 413 Payload Too Large") << QByteArray("Request body too large");
    // 400 is hexadecimal for 1024, so 70 chunks carry 71680 bytes. The closing zero chunk is left
    // out on purpose: the refusal has to come from the running count, not from the end of the
    // body.
    QByteArray chunks = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 70; ++i) {
        chunks += "400\r\n" + QByteArray(1024, 'c') + "\r\n";
    }
    QTest::newRow("chunked body over the limit")
        << chunks << QByteArray("HTTP/1.1 413 Payload Too Large") << QByteArray("Request body too large");
    QTest::newRow("bare LF line ends") << QByteArray("GET /hello HTTP/1.1\nHost: x\n\n")
                                       << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("Bad request");
    QTest::newRow("one bare LF among CR LF")
        << QByteArray("GET /hello HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n")
        << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("Bad request");
    QTest::newRow("blank before a colon")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello")
        << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("Bad request");
    // The client may still be sending when the refusal is written. Closing a TCP connection with
    // unread input can reset it and destroy the answer on its way, so this row also shows that the
    // 431 arrives in full.
    QTest::newRow("one header line of 1 MB")
        << QByteArray("GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + QByteArray(1 << 20, 'l') + "\r\n\r\n")
        << QByteArray("HTTP/1.1 431 Request Header Fields Too Large")
        << QByteArray("Request header too large");
    // Both requests arrive in one write. The body is compared with everything after the first
    // head, so an answer to /big behind it would fail the row. The expected text has two blanks
    // because the query is empty.
    QTest::newRow("second request on the connection is not read")
        << QByteArray("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK") << QByteArray("hello  from 127.0.0.1");
}

void TestHttpServer::rawRequests() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, body);
    const QByteArray answer = rawExchange(server_.serverPort(), request);
    QVERIFY2(answer.startsWith(statusLine + "\r\n"), answer.left(200).constData());
    // Splits at the first blank line; all that follows counts as body, so surplus bytes are caught
    // as well as missing ones.
    const int headEnd = answer.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    QVERIFY(answer.left(headEnd).contains("\r\nconnection: close"));
    QCOMPARE(answer.mid(headEnd + 4), body);
}

void TestHttpServer::continueThenBody() {
    QTcpSocket s;
    QSignalSpy closed(&s, &QTcpSocket::disconnected);
    s.connectToHost(QHostAddress::LocalHost, server_.serverPort());
    QVERIFY(s.waitForConnected(5000));
    s.write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The body goes only after the go-ahead, as a careful client does it.
    QByteArray answer;
    // The macro evaluates its expression repeatedly, so the pieces are added up in `answer` and an
    // interim head that arrives in two parts is still recognised.
    QTRY_VERIFY_WITH_TIMEOUT((answer += s.readAll()).contains("\r\n\r\n"), 10000);
    // Compared whole: nothing of the final answer may come before the body was sent.
    QCOMPARE(answer, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    s.write("hello");
    QVERIFY(closed.wait(10000));
    // Assigned, not appended, so the 200 must be the first thing after the interim head.
    answer = s.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
    QVERIFY(answer.endsWith("\r\n\r\nhello"));
}

void TestHttpServer::slowClientDoesNotHoldServer() {
    HttpServer server;
    // 1500 ms leaves room for the curl request below to be served while the slow client still
    // holds its connection.
    QVERIFY(listenWithTimeLimit(server, 1500));
    QTcpSocket slow;
    QSignalSpy closed(&slow, &QTcpSocket::disconnected);
    slow.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(slow.waitForConnected(5000));
    // Stops in the middle of a header line, so the request stays incomplete and no handler is
    // called for it.
    slow.write("GET /hello HTTP/1.1\r\nHost: x\r\nX-A: ");
    QVERIFY(slow.waitForBytesWritten(5000));
    // While the slow client dribbles, others are served.
    const CurlResult r = curl({QStringLiteral("http://127.0.0.1:%1/hello").arg(server.serverPort())});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.startsWith("hello"));
    slow.write("b");
    // The extra byte still does not complete the header. The time limit has to end the connection,
    // and without sending any answer.
    QVERIFY(closed.wait(10000));
    QVERIFY(slow.readAll().isEmpty());
}

void TestHttpServer::unansweredRequestIsClosed() {
    HttpServer server;
    QVERIFY(listenWithTimeLimit(server, 300));
    const CurlResult r = curl({QStringLiteral("http://127.0.0.1:%1/silent").arg(server.serverPort())});
    // The 300 ms limit of the server passes long before curl's 20 s, so this code shows that the
    // server closed the connection, not that curl gave up.
    QCOMPARE(r.exitCode, 52);  // empty reply from server
}

// After a refusal the server reads on until the peer closes, but not for ever: a peer that keeps its side
// open still has its connection ended.
void TestHttpServer::refusedPeerThatStaysIsClosed() {
    HttpServer server;
    QVERIFY(listenWithTimeLimit(server, 300));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.serverPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A plain descriptor is used because QTcpSocket closes its own side as soon as the peer does.
    // This one stays open until the test closes it, which is the behaviour to be tested.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    // A null pointer with a deleter serves as a scope guard: the descriptor is closed on every way
    // out, including the early returns inside QVERIFY and QCOMPARE.
    const std::shared_ptr<void> closeAtEnd(nullptr, [fd](void*) { ::close(fd); });
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const QByteArray request = "GARBAGE\r\n\r\n";
    QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    QByteArray answer;
    bool ended = false;
    const auto readOn = [&] {
        char piece[4096];
        ssize_t n = 0;
        // Does not block, so the server gets its turns between tries. A result of 0 means the
        // server has ended its side; -1 usually means nothing has arrived yet, and the next try
        // reads on. `ended` keeps its value once set.
        while ((n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT)) > 0) {
            answer.append(piece, int(n));
        }
        ended = ended || n == 0;
        return ended;
    };
    QTRY_VERIFY_WITH_TIMEOUT(readOn(), 10000);
    QVERIFY2(answer.startsWith("HTTP/1.1 400 Bad Request\r\n"), answer.constData());
    QVERIFY(answer.endsWith("\r\n\r\nBad request"));
    // The peer's descriptor is still open at this point, so the count can fall to 0 only if the
    // server gives the connection up by itself.
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, 10000);
}

void TestHttpServer::slowReaderGetsTheWholeAnswer() {
    // A package sent to a slow camera: the time limit guards the request, not an answer that keeps moving.
    HttpServer server;
    QVERIFY(listenWithTimeLimit(server, 500));
    QTcpSocket s;
    // Qt stops reading from the kernel when 64 KiB lie unread. Without this bound it would take in
    // the answer as fast as it came, and the server would not be held back.
    s.setReadBufferSize(64 * 1024);
    s.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    QSignalSpy closed(&s, &QTcpSocket::disconnected);
    s.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(s.waitForConnected(5000));
    s.write("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray answer;
    QTimer pace;
    // About 6 MB/s: the answer needs well over the time limit to get through.
    connect(&pace, &QTimer::timeout, &s, [&] { answer += s.read(64 * 1024); });
    // At most 64 KiB every 10 ms: 16 MiB take at least 256 ticks, about 2.6 s and thus five times
    // the 500 ms limit.
    pace.start(10);
    // The disconnect can be reported while data still lie in the read buffer, so both conditions
    // are needed before the timer may stop.
    QTRY_VERIFY_WITH_TIMEOUT(closed.count() == 1 && s.bytesAvailable() == 0, 60000);
    pace.stop();
    answer += s.readAll();
    const int headEnd = answer.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    QVERIFY(answer.left(headEnd).contains("content-length: 16777216"));
    QCOMPARE(answer.size() - headEnd - 4, 16 * 1024 * 1024);
}

void TestHttpServer::portInUse() {
    HttpServer other;
    // The port is held by server_, so this listen() must fail, leave `other` not listening and
    // give a reason in errorString().
    QVERIFY(!other.listen(QHostAddress::LocalHost, server_.serverPort(), route));
    QVERIFY(!other.isListening());
    QVERIFY(!other.errorString().isEmpty());
    server_.stopListening();
    QVERIFY(!server_.isListening());
}

// Descriptors run out while peers keep connecting: the server must wait for a free descriptor instead of
// retrying the failing accept at once, and serve again once descriptors are back.
void TestHttpServer::descriptorExhaustionDoesNotSpin() {
    HttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, route));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.serverPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup() returns the lowest free number, and the limit set below bounds descriptor numbers. If
    // the probe gives 20, the limit becomes 80 and the numbers 20 to 79 remain, 60 at most, for
    // peers and accepted connections together.
    const int probe = ::dup(0);
    QVERIFY(probe >= 0);
    ::close(probe);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(probe + 60);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> peers;
    // Non-blocking connects: they complete in the kernel's backlog whether or not the server accepts.
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The accepted sides belong to this process too and use up the same limit, so the loop
        // ends after fewer sockets than the margin would suggest.
        if (fd < 0) {
            break;
        }
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        peers.push_back(fd);
        QCoreApplication::processEvents();  // the server accepts what it can
    }
    QVERIFY(peers.size() > 5);
    // One more connection the server has to take once a descriptor is free.
    QVERIFY(::close(peers.back()) == 0);
    peers.pop_back();
    // Takes the number just freed before any event is processed, so the server cannot use it for
    // an accept. The descriptors are used up again while this connection sits in the backlog.
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(waiting >= 0);
    QCOMPARE(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    timespec cpuBefore{}, cpuAfter{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    QTest::qWait(1000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    // Processor time of the process, not elapsed time. The nanosecond part may be negative and
    // still adds up: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
    const double cpuMs =
        (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;

    // Descriptors and limit are restored before the CPU time is checked, because a failing check
    // returns at once and would leave the tight limit to the tests that follow.
    for (int fd : peers) {
        ::close(fd);
    }
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A spinning accept would use the whole second; waiting uses next to nothing.
    QVERIFY2(cpuMs < 400, qPrintable(QString("%1 ms of CPU time in 1000 ms").arg(cpuMs)));

    const QByteArray request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    // The request goes out only now, over the connection made while no descriptor was free; an
    // answer proves that the server resumed accepting.
    QCOMPARE(::write(waiting, request.constData(), size_t(request.size())), ssize_t(request.size()));
    QByteArray answer;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            char buf[4096];
            const ssize_t n = ::recv(waiting, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                answer.append(buf, int(n));
            }
            return answer.contains("hello");
        }(),
        15000);
    ::close(waiting);
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK"), answer.constData());
}

// Sends a whole request on a new socket (connected or still connecting); the answer is read later.
QTcpSocket* startRequest(quint16 port, const QByteArray& bytes, QObject* parent) {
    // The parent owns the socket, so a test drops its clients together with its `owner` object,
    // also when a check fails early.
    auto* s = new QTcpSocket(parent);
    s->connectToHost(QHostAddress::LocalHost, port);
    s->write(bytes);
    return s;
}

// readAll() empties the socket, so what has come so far is kept in a property of the socket. A
// retry then still finds a text that arrived in two parts, such as "hel" and "lo", and once found
// it stays found.
bool answered(QTcpSocket* s, const QByteArray& text) {
    s->setProperty("answer", s->property("answer").toByteArray() + s->readAll());
    return s->property("answer").toByteArray().contains(text);
}

// Over the cap, peers wait in the backlog and are served as places free up.
void TestHttpServer::connectionCapHoldsTheRest() {
    HttpServer server;
    HttpServerLimits limits;
    limits.maxConnections = 5;
    server.setLimits(limits);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, route));
    QObject owner;
    QList<QTcpSocket*> idle;
    for (int i = 0; i < 5; ++i) {
        // The blank line that ends the header is missing, so these five requests stay incomplete
        // and occupy all the places.
        idle << startRequest(server.serverPort(), "GET /hello HTTP/1.1\r\nHost: x\r\n", &owner);
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 5, 10000);
    QList<QTcpSocket*> waiting;
    for (int i = 0; i < 30; ++i) {
        waiting << startRequest(server.serverPort(), "GET /hello?w HTTP/1.1\r\nHost: x\r\n\r\n", &owner);
    }
    // Gives the server time to accept too many, if it would. The waiting peers are connected as
    // far as the kernel is concerned, yet none may have been answered.
    QTest::qWait(300);
    QCOMPARE(server.connectionCount(), 5);
    for (QTcpSocket* s : waiting) {
        QVERIFY(!answered(s, "hello"));
    }
    // Frees one place. The 30 waiting peers can pass through it one after another, because the
    // server closes a connection after its answer.
    idle.first()->abort();
    for (QTcpSocket* s : waiting) {
        QTRY_VERIFY_WITH_TIMEOUT(answered(s, "hello w from 127.0.0.1"), 15000);
    }
    QVERIFY(server.connectionCount() <= 5);
}

// A further connection from an address that already holds its share is closed at once; others go on.
void TestHttpServer::peerCapClosesTheExtra() {
    HttpServer server;
    HttpServerLimits limits;
    limits.maxConnectionsPerPeer = 2;
    server.setLimits(limits);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, route));
    QObject owner;
    QTcpSocket* first = startRequest(server.serverPort(), "GET /hello HTTP/1.1\r\n", &owner);
    startRequest(server.serverPort(), "GET /hello HTTP/1.1\r\n", &owner);
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 2, 10000);
    QTcpSocket* extra = startRequest(server.serverPort(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", &owner);
    QSignalSpy closed(extra, &QTcpSocket::disconnected);
    QVERIFY(closed.wait(10000));
    // The surplus connection gets no HTTP answer at all, not even an error status.
    QVERIFY(!answered(extra, "HTTP"));
    first->abort();
    // The count has to drop before the next client starts; otherwise that one could be turned away
    // as well.
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 1, 10000);
    QTcpSocket* later = startRequest(server.serverPort(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", &owner);
    QTRY_VERIFY_WITH_TIMEOUT(answered(later, "hello  from 127.0.0.1"), 10000);
}

void TestHttpServer::stopFromInsideAHandler_data() {
    QTest::addColumn<int>("how");  // 0 stopListening after answering, 1 close, 2 delete the server
    QTest::newRow("stop listening") << 0;
    QTest::newRow("close") << 1;
    QTest::newRow("delete the server") << 2;
}

// The handler's own exchange ends safely, other open connections are ended (close, delete) or finish
// (stop listening), and nothing new is accepted.
void TestHttpServer::stopFromInsideAHandler() {
    QFETCH(int, how);
    // QPointer turns null when the handler deletes the server. The check near the end reads that,
    // and the final delete is then harmless, while in the other two cases it frees the server.
    QPointer<HttpServer> server = new HttpServer;
    quint16 port = 0;
    QVERIFY(server->listen(QHostAddress::LocalHost, 0, [&](HttpServerRequest* req, HttpServerResponse* resp) {
        if (req->url().path() != "/stop") {
            route(req, resp);
            return;
        }
        if (how == 0) {
            resp->end("stopping");
            server->stopListening();
        } else if (how == 1) {
            server->close();
        } else {
            // The server goes away while its own handler is still on the stack, so nothing after
            // this line may use it, `req` or `resp`.
            delete server.data();
        }
    }));
    // Kept in a local, because the server may no longer exist when the late client needs the port.
    port = server->serverPort();
    QObject owner;
    // An unfinished request is in place, and counted, before /stop is sent, so there is a second
    // open connection whose fate can be checked.
    QTcpSocket* other = startRequest(port, "GET /hello HTTP/1.1\r\n", &owner);
    QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 1, 10000);
    QTcpSocket* stopper = startRequest(port, "GET /stop HTTP/1.1\r\nHost: x\r\n\r\n", &owner);
    QSignalSpy stopperClosed(stopper, &QTcpSocket::disconnected);
    QVERIFY(stopperClosed.wait(10000));
    // Only the first case answers before stopping; with close and delete the peer sees its
    // connection end without that text.
    QCOMPARE(answered(stopper, "stopping"), how == 0);
    if (how == 0) {
        // Still open: it finishes its exchange.
        other->write("Host: x\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(answered(other, "hello  from"), 10000);
        QVERIFY(!server->isListening());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(other->state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY(!answered(other, "HTTP"));
    }
    QCOMPARE(server.isNull(), how == 2);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(3000));
    delete server.data();
}

namespace {
// What a limit test's handler saw of its request.
struct Seen {
    // Stays 0 when the server refuses the request before calling the handler.
    int requests = 0;
    // Sum of the pieces delivered by the `data` signal, including those of a body that is refused
    // later.
    int bodyBytes = 0;
    int ends = 0;
    int aborts = 0;
};

// A server with small limits whose one route echoes the body and records what reached it.
bool listenWithLimits(HttpServer& server, int maxHeaderBytes, qint64 maxBodyBytes, Seen* seen) {
    HttpServerLimits limits;
    limits.maxHeaderBytes = maxHeaderBytes;
    limits.maxBodyBytes = maxBodyBytes;
    server.setLimits(limits);
    return server.listen(
        QHostAddress::LocalHost, 0, [seen](HttpServerRequest* req, HttpServerResponse* resp) {
            ++seen->requests;
            // Collecting and listening to `data` go side by side: one supplies the echo, the other
            // the byte count.
            req->collectData(-1);
            QObject::connect(req, &HttpInput::data, req,
                             [seen](const QByteArray& piece) { seen->bodyBytes += piece.size(); });
            QObject::connect(req, &HttpInput::aborted, req, [seen] { ++seen->aborts; });
            QObject::connect(req, &HttpInput::end, req, [seen, req, resp] {
                ++seen->ends;
                resp->end(req->collectedData());
            });
        });
}

QByteArray chunkedRequest(const QByteArray& body) {
    QByteArray r = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in hexadecimal. A body of 1000 bytes becomes ten chunks headed "64",
    // one of 1001 bytes gets an eleventh headed "1", and an empty body yields just the closing
    // zero chunk.
    for (int at = 0; at < body.size(); at += 100) {
        const QByteArray piece = body.mid(at, 100);
        r += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return r + "0\r\n\r\n";
}
}  // namespace

// A body of exactly the limit is taken whole; one byte more is refused: an announced length before the
// handler sees the request, a chunked body at the byte that passes the limit (the handler sees it
// aborted, never its end).
void TestHttpServer::bodyLimitAtItsBoundary_data() {
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("aborts");
    // Must equal the body limit that bodyLimitAtItsBoundary() gives its server, and the bound it
    // checks bodyBytes against.
    const int limit = 1000;
    QTest::newRow("length at the limit") << false << limit << QByteArray("HTTP/1.1 200 OK") << 1 << 0;
    QTest::newRow("length one over") << false << limit + 1 << QByteArray("HTTP/1.1 413 Payload Too Large")
                                     << 0 << 0;
    QTest::newRow("chunked at the limit") << true << limit << QByteArray("HTTP/1.1 200 OK") << 1 << 0;
    QTest::newRow("chunked one over")
        << true << limit + 1 << QByteArray("HTTP/1.1 413 Payload Too Large") << 1 << 1;
}

void TestHttpServer::bodyLimitAtItsBoundary() {
    QFETCH(bool, chunked);
    QFETCH(int, size);
    QFETCH(QByteArray, statusLine);
    QFETCH(int, requests);
    QFETCH(int, aborts);
    HttpServer server;
    Seen seen;
    QVERIFY(listenWithLimits(server, 16 * 1024, 1000, &seen));
    QByteArray body(size, '\0');
    for (int i = 0; i < size; ++i) {
        // The alphabet does not line up with the 100 byte chunks: the second chunk starts with
        // 'w', as 100 % 26 is 22. A lost or swapped chunk therefore changes the echoed body.
        body[i] = char('a' + i % 26);
    }
    const QByteArray request =
        chunked ? chunkedRequest(body)
                : "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(size) +
                      "\r\n\r\n" + body;
    const QByteArray answer = rawExchange(server.serverPort(), request);
    QVERIFY2(answer.startsWith(statusLine + "\r\n"), answer.left(200).constData());
    const QByteArray answerBody = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    QCOMPARE(answerBody, statusLine.endsWith("200 OK") ? body : QByteArray("Request body too large"));
    QTRY_COMPARE(seen.requests, requests);
    QCOMPARE(seen.aborts, aborts);
    QCOMPARE(seen.ends, statusLine.endsWith("200 OK") ? 1 : 0);
    // Holds for the refused chunked body too: the handler may have seen up to 1000 bytes, but not
    // the one beyond the limit.
    QVERIFY(seen.bodyBytes <= 1000);
}

// The request target, header names and values count towards the header limit: exactly the limit is taken,
// one byte more is refused before any handler runs.
void TestHttpServer::headerLimitAtItsBoundary_data() {
    QTest::addColumn<int>("extra");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("at the limit") << 0 << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("one over") << 1 << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
}

void TestHttpServer::headerLimitAtItsBoundary() {
    QFETCH(int, extra);
    QFETCH(QByteArray, statusLine);
    const int limit = 300;
    HttpServer server;
    Seen seen;
    QVERIFY(listenWithLimits(server, limit, 1000, &seen));
    // "/echo" + "Host" + "x" + "X-Pad" + the pad
    const int counted = 5 + 4 + 1 + 5;
    // The counted parts come to 15 bytes, so the pad has 285 and the total is exactly 300; with
    // `extra` at 1 it is 286 and 301. The method, the version, colons, blanks and line ends are
    // not part of the sum.
    const QByteArray pad(limit - counted + extra, 'p');
    // GET works on /echo here because the handler of listenWithLimits() looks at neither method
    // nor path; it echoes the empty body.
    const QByteArray answer =
        rawExchange(server.serverPort(), "GET /echo HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n");
    QVERIFY2(answer.startsWith(statusLine + "\r\n"), answer.left(200).constData());
    QTRY_COMPARE(seen.requests, extra == 0 ? 1 : 0);
}

// Sets up a QCoreApplication, whose event loop the sockets, timers and QProcess need, without
// requiring a display. The include after it brings in the meta-object code, since the Q_OBJECT
// class is defined in a source file.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "test_http_server.moc"
