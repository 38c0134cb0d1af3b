/*
 * Checks HttpClient over real loopback sockets, against a scripted FakeHttpPeer or, for https, a
 * TlsPeer. Many tests go through exchange(), which runs one request to its outcome while wire()
 * hooks up the response, and returns the counts as an Outcome. A complete answer ends once, a
 * broken one aborts once, and a connection that is not established counts as a connect failure.
 * Tests about lifetime, chained requests or the bytes sent drive the client directly, because they
 * delete it, reuse it or add headers inside its callbacks.
 */
#include "platform/http/HttpClient.h"
#include "platform/http/HttpClientRequest.h"
#include "platform/http/HttpClientResponse.h"
#include "support/FakeHttpPeer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace zava::pc::http;
using Reply = FakeHttpPeer::Reply;

// QTest keeps column values in a QVariant, so Reply has to be a registered metatype before
// addColumn<Reply>() and QFETCH can use it.
Q_DECLARE_METATYPE(FakeHttpPeer::Reply)

namespace {
// What one exchange delivered through the client's callbacks and signals.
struct Outcome {
    int responses = 0;
    int status = 0;
    QByteArray statusString;
    HttpHeaders headers;
    // The body as joined from the data signals. It is kept apart from `collected`, which is the
    // client's own buffer, so that both ways of getting a body can be compared with the expected
    // one.
    QByteArray pieces;
    int pieceCount = 0;
    QByteArray collected;
    // Counters instead of flags, so that a signal that comes twice shows as 2.
    int ends = 0;
    int aborts = 0;
    int connectFailures = 0;
    QString error;
};

// Called from within the response handler, so the data and end connections are in place before the
// body is passed on. `out` is captured by reference and has to outlive the client.
void wire(HttpClient& client, HttpClientResponse* resp, Outcome& out) {
    ++out.responses;
    out.status = resp->status();
    out.statusString = resp->statusString();
    out.headers = resp->headers();
    resp->collectData(-1);
    QObject::connect(resp, &HttpInput::data, &client, [&out](const QByteArray& p) {
        out.pieces += p;
        ++out.pieceCount;
    });
    QObject::connect(resp, &HttpInput::end, &client, [&out, resp] {
        ++out.ends;
        // The buffer is read only at the end, so `collected` stays empty when an answer is
        // aborted.
        out.collected = resp->collectedData();
    });
}

// Runs one GET (or `method`) against `url` until the answer ends, aborts or connecting fails.
Outcome exchange(const QUrl& url, HttpMethod method = HttpMethod::Get, unsigned connectMs = 10000) {
    // Declared before the client and so destroyed after it: the lambdas connected below hold
    // references to it for as long as the client lives.
    Outcome out;
    HttpClient client;
    QObject::connect(&client, &HttpClient::aborted, [&out] { ++out.aborts; });
    QObject::connect(&client, &HttpClient::connectingTimeOut, [&out] { ++out.connectFailures; });
    const bool started =
        client.request(method, url, nullptr, [&](HttpClientResponse* resp) { wire(client, resp, out); });
    // A request refused up front returns an Outcome with every count at zero, without waiting.
    if (!started) {
        return out;
    }
    client.setConnectingTimeOut(connectMs);
    QElapsedTimer clock;
    clock.start();
    // Turns the event loop until the first outcome. The 15 s cap is above the default connect
    // limit of 10 s, so a connect time-out can report itself first; if nothing happens at all, the
    // counts stay zero and the caller's checks fail.
    while (out.ends + out.aborts + out.connectFailures == 0 && clock.elapsed() < 15000) {
        QTest::qWait(5);
    }
    out.error = client.errorString();
    // Nothing more may follow the first outcome.
    QTest::qWait(20);
    return out;
}
}  // namespace

// A TLS stand-in on a bare QTcpServer: encrypts each connection with a throw-away certificate and
// answers every request with one fixed text.
class TlsPeer : public QTcpServer {
public:
    QSslCertificate certificate;
    QSslKey key;
    // Counted after decryption, so 0 means that no request was sent over the encrypted connection.
    int requests = 0;

protected:
    // Takes the raw descriptor so that the connection can be an encrypted one. Certificate and key
    // have to be set before startServerEncryption() begins the handshake, which presents them.
    void incomingConnection(qintptr fd) override {
        auto* s = new QSslSocket(this);
        s->setSocketDescriptor(fd);
        s->setLocalCertificate(certificate);
        s->setPrivateKey(key);
        connect(s, &QSslSocket::readyRead, s, [this, s] {
            if (s->readAll().contains("\r\n\r\n")) {
                ++requests;
                s->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
                // Closes only after the pending answer has been written, so "secret" is not cut
                // off.
                s->disconnectFromHost();
            }
        });
        s->startServerEncryption();
    }
};

class TestHttpClient : public QObject {
    Q_OBJECT
private slots:
    void bodies_data();
    void bodies();
    void brokenAnswers_data();
    void brokenAnswers();
    void requestOnTheWire();
    void defaultGetHasNoBody();
    void refusedUrls_data();
    void refusedUrls();
    void refusedConnectionFailsAtOnce();
    void connectTimeout();
    void noCallbackAfterDestruction();
    void destroyedInsideItsOwnHandler_data();
    void destroyedInsideItsOwnHandler();
    void nextRequestFromTheEndHandler();
    // Qt Test runs the slots in the order they are declared. This one has to stay ahead of
    // httpsWithATrustedCertificate(), which makes the same certificate trusted for the rest of the
    // process.
    void httpsRefusesAnUntrustedCertificate();
    void httpsWithATrustedCertificate();

private:
    bool startTlsPeer(TlsPeer& peer);
    // Holds the key and certificate that both https tests share.
    QTemporaryDir tlsDir_;
};

// The rows vary how the end of the body is marked: by a length, by chunks, by closing or by the
// method. The checks in bodies() are the same for all of them.
void TestHttpClient::bodies_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");
    const QByteArray text = "{\"errorcode\":200}";
    QTest::newRow("content-length") << Reply::fixed(200, text) << QByteArray("GET") << text;
    QTest::newRow("chunked") << Reply::chunked(200, {"{\"error", "code\":", "200}"}, 5) << QByteArray("GET")
                             << text;
    QTest::newRow("close-delimited") << Reply::closeDelimited(200, text) << QByteArray("GET") << text;
    QTest::newRow("length, paced pieces")
        << Reply::paced(200, 6, {"ab", "cd", "ef"}, 5) << QByteArray("GET") << QByteArray("abcdef");
    // The interim answer must not reach the handler: bodies() expects a single response, with
    // status 200.
    QTest::newRow("interim 100 first") << Reply::raw(
                                              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
                                              "Content-Length: 2\r\n\r\nok")
                                       << QByteArray("GET") << QByteArray("ok");
    QTest::newRow("empty body") << Reply::fixed(200, "") << QByteArray("GET") << QByteArray();
    // Announces 99 bytes that do not follow. The client has to end after the head instead of
    // waiting for them.
    QTest::newRow("HEAD has no body") << Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true)
                                      << QByteArray("HEAD") << QByteArray();
}

void TestHttpClient::bodies() {
    QFETCH(Reply, reply);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);
    FakeHttpPeer peer;
    QVERIFY(peer.start());
    // Adds a header to the scripted answer. In the row with the interim answer the search text
    // matches the second head only, since the first one says "100 Continue".
    reply.steps.first().bytes.replace("HTTP/1.1 200 OK\r\n",
                                      "HTTP/1.1 200 OK\r\nFile-Name: Log_ABC.tar.gz\r\n");
    peer.route("/", reply);
    const Outcome out = exchange(QUrl(peer.url("/x")), method == "HEAD" ? HttpMethod::Head : HttpMethod::Get);
    QCOMPARE(out.responses, 1);
    QCOMPARE(out.ends, 1);
    QCOMPARE(out.aborts, 0);
    QCOMPARE(out.status, 200);
    QCOMPARE(out.statusString, QByteArray("OK"));
    QCOMPARE(out.pieces, body);
    QCOMPARE(out.collected, body);
    // The peer sent "Log_ABC.tar.gz": the client gives out header values in lower case too, not
    // just names, so a file name read from here has lost its case.
    QCOMPARE(out.headers.value("file-name"), QByteArray("log_abc.tar.gz"));
    QCOMPARE(peer.requests().value(0).method, method);
}

void TestHttpClient::brokenAnswers_data() {
    QTest::addColumn<Reply>("reply");
    // 1 where the head was complete before the answer broke, so the response handler has run; 0
    // where it never got that far.
    QTest::addColumn<int>("responses");
    // Announces 10 bytes and delivers 3 before closing.
    QTest::newRow("short of content-length") << Reply::paced(200, 10, {"abc"}, 0) << 1;
    QTest::newRow("chunked cut off") << Reply::raw(
                                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")
                                     << 1;
    QTest::newRow("closed before headers") << Reply::raw("HTTP/1.1 200 OK\r\nContent-") << 0;
    QTest::newRow("closed without a byte") << Reply::raw("") << 0;
    QTest::newRow("not HTTP") << Reply::raw("SSH-2.0-OpenSSH\r\n\r\n", true) << 0;
}

void TestHttpClient::brokenAnswers() {
    QFETCH(Reply, reply);
    QFETCH(int, responses);
    FakeHttpPeer peer;
    QVERIFY(peer.start());
    peer.route("/", reply);
    const Outcome out = exchange(QUrl(peer.url("/")));
    // The connection itself was made, so each of these failures has to arrive as one abort, and
    // not as an end or a connect failure.
    QCOMPARE(out.aborts, 1);
    QCOMPARE(out.ends, 0);
    QCOMPARE(out.connectFailures, 0);
    QCOMPARE(out.responses, responses);
}

void TestHttpClient::requestOnTheWire() {
    FakeHttpPeer peer;
    QVERIFY(peer.start());
    peer.route("/", Reply::fixed(200, "{}"));
    HttpClient client;
    const QByteArray body = "{\"a\":1}";
    bool ended = false;
    // Tolerant mode accepts the blank in the path. It has to go out as %20, while the %C3%A9 that
    // is already encoded must stay as it is and not be encoded twice.
    QVERIFY(client.request(
        HttpMethod::Post, QUrl(peer.url("/firmware/dev query/?x=1&y=%C3%A9"), QUrl::TolerantMode),
        [&](HttpClientRequest* req) {
            req->addHeader("Accept", "application/json");
            // The line break in this value would start a header line of its own. The checks below
            // expect the whole header to be dropped, not just the part after the break.
            req->addHeader("X-Evil", "a\r\nInjected: 1");
            req->addHeaderValue("Content-Length", body.size());
            req->end(body);
        },
        [&](HttpClientResponse* resp) { connect(resp, &HttpInput::end, [&] { ended = true; }); }));
    QTRY_VERIFY_WITH_TIMEOUT(ended, 10000);
    QCOMPARE(peer.requests().size(), 1);
    const FakeHttpPeer::Recorded rec = peer.requests().first();
    QCOMPARE(rec.method, QByteArray("POST"));
    QCOMPARE(rec.target, QByteArray("/firmware/dev%20query/?x=1&y=%C3%A9"));
    QCOMPARE(rec.version, QByteArray("HTTP/1.1"));
    QCOMPARE(rec.headers.value("host"), "127.0.0.1:" + QByteArray::number(peer.port()));
    QCOMPARE(rec.headers.value("connection"), QByteArray("close"));
    QCOMPARE(rec.headers.value("accept"), QByteArray("application/json"));
    QCOMPARE(rec.headers.value("content-length"), QByteArray::number(body.size()));
    QVERIFY(!rec.headers.contains("x-evil"));
    QVERIFY(!rec.headers.contains("injected"));
    // The headers were added as "Accept" and "Content-Length"; on the wire all names are in lower
    // case.
    for (const QByteArray& name : rec.headerNames) {
        QCOMPARE(name, name.toLower());
    }
    QCOMPARE(rec.body, body);
}

void TestHttpClient::defaultGetHasNoBody() {
    FakeHttpPeer peer;
    QVERIFY(peer.start());
    peer.route("/", Reply::fixed(200, "x"));
    const Outcome out = exchange(QUrl(peer.url("")));
    QCOMPARE(out.ends, 1);
    // value(0) gives an empty record if no request arrived, so the next check fails cleanly;
    // first() on an empty list would not.
    const FakeHttpPeer::Recorded rec = peer.requests().value(0);
    QCOMPARE(rec.target, QByteArray("/"));
    QCOMPARE(rec.headerNames.size(), 2);  // host and connection only
    QVERIFY(rec.body.isEmpty());
}

void TestHttpClient::refusedUrls_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("empty") << "";
    QTest::newRow("no host") << "http:///path";
    QTest::newRow("file") << "file:///etc/passwd";
    QTest::newRow("ftp") << "ftp://127.0.0.1/x";
    // The bracket of the IPv6 address is never closed, so QUrl finds no valid URL here.
    QTest::newRow("garbage") << "http://[::1";
}

void TestHttpClient::refusedUrls() {
    QFETCH(QString, url);
    HttpClient client;
    QSignalSpy failed(&client, &HttpClient::connectingTimeOut);
    // Refusal is immediate: request() returns false with an error text. It must not be signalled a
    // second time through connectingTimeOut.
    QVERIFY(!client.request(HttpMethod::Get, QUrl(url, QUrl::TolerantMode), nullptr, nullptr));
    QVERIFY(!client.errorString().isEmpty());
    QCOMPARE(failed.count(), 0);
}

void TestHttpClient::refusedConnectionFailsAtOnce() {
    // The time-out is far beyond the test's own limit: only the refusal can end it.
    const Outcome out = exchange(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedLoopbackPort())),
                                 HttpMethod::Get, 600000);
    // A refused connection is reported through the same signal as a time-out, not as an abort.
    QCOMPARE(out.connectFailures, 1);
    QCOMPARE(out.responses, 0);
    QCOMPARE(out.aborts, 0);
}

void TestHttpClient::connectTimeout() {
    BlackHolePort hole;
    QVERIFY(hole.isValid());
    HttpClient client;
    QSignalSpy failed(&client, &HttpClient::connectingTimeOut);
    bool requested = false;
    QVERIFY(client.request(
        HttpMethod::Get, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(hole.port())),
        [&](HttpClientRequest*) { requested = true; }, nullptr));
    // Set while the attempt is already under way, and it still has to apply: the error text is
    // expected to name these 300 ms.
    client.setConnectingTimeOut(300);
    QVERIFY(failed.wait(10000));
    // Leaves time for a second signal, which the count of 1 then rules out.
    QTest::qWait(50);
    QCOMPARE(failed.count(), 1);
    QVERIFY(!requested);
    QVERIFY(client.errorString().contains("300"));
}

void TestHttpClient::noCallbackAfterDestruction() {
    FakeHttpPeer peer;
    QVERIFY(peer.start());
    // 20 pieces of 20 bytes make up the 400 announced, so the answer is still incomplete when the
    // client is deleted after a few of them.
    peer.route("/", Reply::paced(200, 400, QVector<QByteArray>(20, QByteArray(20, 'x')).toList(), 20));
    int pieces = 0;
    auto* client = new HttpClient;
    QVERIFY(client->request(HttpMethod::Get, QUrl(peer.url("/")), nullptr, [&](HttpClientResponse* resp) {
        connect(resp, &HttpInput::data, [&](const QByteArray&) { ++pieces; });
        // An end after the deletion would change the counter as surely as another piece.
        connect(resp, &HttpInput::end, [&] { pieces = -1000; });
    }));
    QTRY_VERIFY_WITH_TIMEOUT(pieces >= 2, 10000);
    delete client;
    const int seen = pieces;
    QTest::qWait(200);
    QCOMPARE(pieces, seen);
}

void TestHttpClient::destroyedInsideItsOwnHandler_data() {
    QTest::addColumn<QByteArray>("signal");
    QTest::newRow("response") << QByteArray("response");
    QTest::newRow("data") << QByteArray("data");
    QTest::newRow("end") << QByteArray("end");
}

void TestHttpClient::destroyedInsideItsOwnHandler() {
    QFETCH(QByteArray, signal);
    FakeHttpPeer peer;
    QVERIFY(peer.start());
    // Everything in one read: the parser still holds bytes when the handler ends the client.
    peer.route("/", Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"));
    auto* client = new HttpClient;
    int calls = 0;
    QVERIFY(client->request(HttpMethod::Get, QUrl(peer.url("/")), nullptr, [&](HttpClientResponse* resp) {
        ++calls;
        if (signal == "response") {
            delete client;
            // resp must not be touched once the client is gone, so the connections below are
            // skipped.
            return;
        }
        connect(resp, &HttpInput::data, [&](const QByteArray&) {
            ++calls;
            if (signal == "data") {
                delete client;
            }
        });
        connect(resp, &HttpInput::end, [&] {
            ++calls;
            delete client;
        });
    }));
    QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 10000);
    QTest::qWait(50);
    // Deleting in the response handler leaves 1 call. Deleting at the first chunk gives response +
    // "ab" = 2, so "cd" must not be delivered. The last row gives response + two chunks + end = 4.
    QCOMPARE(calls, signal == "response" ? 1 : signal == "data" ? 2 : 4);
}

void TestHttpClient::nextRequestFromTheEndHandler() {
    FakeHttpPeer peer;
    QVERIFY(peer.start());
    // The length covers "first" only. The eight bytes after it must not be taken for the start of
    // the second answer.
    peer.route("/first", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstTRAILING"));
    peer.route("/second", Reply::fixed(200, "second"));
    HttpClient client;
    QByteArray second;
    bool again = false;
    QVERIFY(client.request(HttpMethod::Get, QUrl(peer.url("/first")), nullptr, [&](HttpClientResponse* resp) {
        connect(resp, &HttpInput::end, [&] {
            // Starts the next request on the same client while its end signal is still being
            // handled, so the client has to be ready for reuse before it emits that signal.
            again = client.request(
                HttpMethod::Get, QUrl(peer.url("/second")), nullptr, [&](HttpClientResponse* next) {
                    next->collectData(-1);
                    // `next` is captured by value because it is a parameter of the enclosing
                    // lambda, which has returned by the time the end arrives.
                    connect(next, &HttpInput::end, [&, next] { second = next->collectedData(); });
                });
        });
    }));
    QTRY_VERIFY_WITH_TIMEOUT(!second.isEmpty(), 10000);
    QVERIFY(again);
    QCOMPARE(second, QByteArray("second"));
    QCOMPARE(peer.requests().size(), 2);
}

// Prepares the peer and starts it on a free port. False means that the surroundings lack TLS, the
// openssl tool or a usable certificate; the callers then skip the test instead of failing it.
bool TestHttpClient::startTlsPeer(TlsPeer& peer) {
    if (!QSslSocket::supportsSsl() || !tlsDir_.isValid()) {
        return false;
    }
    const QString key = tlsDir_.filePath("key.pem");
    const QString cert = tlsDir_.filePath("cert.pem");
    // The pair is made once and then reused, so both tests present the same certificate.
    if (!QFile::exists(cert)) {
        QProcess p;
        // Self-signed, with the address used in the URLs as its subjectAltName, so that trust
        // alone decides between the two https tests and not a mismatch of the host name.
        p.start("openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            return false;
        }
    }
    QFile k(key);
    QFile c(cert);
    if (!k.open(QIODevice::ReadOnly) || !c.open(QIODevice::ReadOnly)) {
        return false;
    }
    peer.key = QSslKey(k.readAll(), QSsl::Rsa);
    peer.certificate = QSslCertificate(c.readAll());
    return !peer.key.isNull() && !peer.certificate.isNull() && peer.listen(QHostAddress::LocalHost, 0);
}

void TestHttpClient::httpsRefusesAnUntrustedCertificate() {
    TlsPeer peer;
    if (!startTlsPeer(peer)) {
        QSKIP("no TLS support or no openssl to make a certificate");
    }
    const Outcome out = exchange(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(peer.serverPort())));
    // A rejected certificate counts as a failure to connect, and the request must not have been
    // sent.
    QCOMPARE(out.connectFailures, 1);
    QVERIFY2(out.error.contains("certificate", Qt::CaseInsensitive), qPrintable(out.error));
    QCOMPARE(out.responses, 0);
    QCOMPARE(peer.requests, 0);
}

void TestHttpClient::httpsWithATrustedCertificate() {
    TlsPeer peer;
    if (!startTlsPeer(peer)) {
        QSKIP("no TLS support or no openssl to make a certificate");
    }
    // Trusted the way a system authority would be: through the default configuration, not by the client.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Has to happen before exchange() creates its client, since new sockets take their settings
    // from the default configuration. The change is not undone afterwards.
    config.addCaCertificate(peer.certificate);
    QSslConfiguration::setDefaultConfiguration(config);
    const Outcome out = exchange(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(peer.serverPort())));
    QCOMPARE(out.connectFailures, 0);
    QCOMPARE(out.ends, 1);
    QCOMPARE(out.collected, QByteArray("secret"));
    QCOMPARE(peer.requests, 1);
}

QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
