#include "ServiceFixture.h"
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerReqHandler.h"
#include "package/FirmwarePackage.h"
#include "support/LogCapture.h"
#include "support/PackageFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace zava::pc;

using namespace svc;

class TestHttpServerService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void routing_data();
    void routing();
    void continueThenWholeBody();
    void portInUse();
    void secondStartFreesThePort();
    void stopFromInsideAHandler();
    void peerFilter_data();
    void peerFilter();
    void oversizedBodies_data();
    void oversizedBodies();
    void malformedRequests_data();
    void malformedRequests();
    void idlePeerDoesNotHoldOthers();
    void slowSenderIsCutOff();
    void twoThousandConnections();
    void thousandDownloadsAtOnce();
    void downloadStatus_data();
    void downloadStatus();
    void downloadPathTricks_data();
    void downloadPathTricks();
    void downloadTwinGeneratedOnce();
    void downloadInvalidPackage();
    void queryChoice_data();
    void queryChoice();
    void queryMatchesDownload();
    void queryTwinFailure();
    void queryWildcards_data();
    void queryWildcards();
    void common_data();
    void common();
    void progress_data();
    void progress();

private:
    HttpServer service_;
    // Holds 0 until initTestCase() has read the real port back from the listening service.
    quint16 port_ = 0;
};

// A failed check in here makes Qt Test skip all the test functions, so none of them has to ask
// whether the service is up.
void TestHttpServerService::initTestCase() {
    // QSignalSpy can record an argument only if its type is registered. This one is needed for the
    // devUpgradeProgress spies, the next for the spy on QProcess::finished in ServiceFixture.
    qRegisterMetaType<GlobalParams::UgProgressEnum>("GlobalParams::UgProgressEnum");
    qRegisterMetaType<QProcess::ExitStatus>();
    // Request time limit of the service at a tenth: 1.5 s.
    TimeScale::setScale(0.1);
    // Port 0 lets the system choose a free port. The value stays 0 for the servers that later
    // tests start, so they do not collide with this one.
    GlobalParams::get().hostPort = 0;
    service_.setListenAddress(QHostAddress::LocalHost);
    service_.initServer();
    QVERIFY(service_.isListening());
    port_ = service_.serverPort();
    QVERIFY(port_ != 0);
}

void TestHttpServerService::init() {
    clearStore();
    // common() changes this global setting from row to row, so it is put back before each run.
    GlobalParams::get().fallbackEnable = true;
}

// ---- server and routing ----------------------------------------------------------------------------------

void TestHttpServerService::routing_data() {
    // bodyStart is a prefix of the expected body, except for status 501, where the test compares
    // the whole body. It is not used for the HEAD row.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("bodyStart");

    const QByteArray none = "There is no corresponding firmware in local: ";
    QTest::newRow("GET /download") << QStringList() << "/download?cmd=1" << 200 << none;
    // Together with the next row this pins how paths are matched: "/downloads" still counts as a
    // download because it begins with "/download", while a capital D is refused.
    QTest::newRow("GET /downloads") << QStringList() << "/downloads" << 200 << none;
    QTest::newRow("GET /Download") << QStringList() << "/Download" << 501
                                   << QByteArray("Method is not support at present");
    QTest::newRow("GET /query") << QStringList() << "/query?cmd=1" << 200 << QByteArray("{");
    QTest::newRow("GET /common") << QStringList() << "/common?cmd=1" << 200 << QByteArray("{");
    QTest::newRow("GET /other") << QStringList() << "/other" << 501
                                << QByteArray("Method is not support at present");
    QTest::newRow("PUT /query") << QStringList{"-X", "PUT"} << "/query" << 501
                                << QByteArray("Method is not support at present");
    QTest::newRow("HEAD /query") << QStringList{"-I"} << "/query" << 501 << QByteArray();
    // A POST is taken on whatever path it arrives. The body "x" is not JSON, so the HTTP status is
    // 200 while the JSON inside carries errorcode 401.
    QTest::newRow("POST /anything") << QStringList{"-X", "POST", "--data", "x"} << "/anything" << 200
                                    << QByteArray("{");
}

void TestHttpServerService::routing() {
    QFETCH(QStringList, args);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, bodyStart);
    const CurlAnswer a = ServiceFixture::curl(port_, args, path);
    QCOMPARE(a.exitCode, 0);
    QCOMPARE(a.status, status);
    if (args.contains("-I")) {
        // curl writes the head of a HEAD answer as its output: no body bytes followed it.
        QCOMPARE(a.body, a.head);
        return;
    }
    QVERIFY2(a.body.startsWith(bodyStart), a.body.constData());
    // The refusal is bare text: exactly this body and no content type.
    if (status == 501) {
        QCOMPARE(a.body, bodyStart);
        QVERIFY(a.header("content-type").isEmpty());
    }
    if (path.startsWith("/anything")) {
        QCOMPARE(json(a).value("errorcode").toInt(), 401);
    }
}

// With the Expect header curl holds the body back until the service sends its interim answer, or
// until curl's own short wait is over. The test needs both the interim answer in the head and the
// full 3000-character message in the signal, so a handler that ran before the whole body had
// arrived would fail it.
void TestHttpServerService::continueThenWholeBody() {
    QSignalSpy spy(&GlobalParams::get(), &GlobalParams::devUpgradeProgress);
    const QString msg(3000, 'm');
    const QByteArray body =
        QJsonDocument(QJsonObject{{"cmd", "UpgradeProgress"}, {"type", 3}, {"uuid", "U1"}, {"msg", msg}})
            .toJson(QJsonDocument::Compact);
    const CurlAnswer a = ServiceFixture::curl(
        port_, {"-H", "Expect: 100-continue", "-H", "Content-Type: application/json", "--data-binary", body},
        "/progress");
    QCOMPARE(a.exitCode, 0);
    QCOMPARE(a.status, 200);
    QVERIFY2(a.head.contains("100 Continue"), a.head.constData());
    QCOMPARE(json(a).value("errorcode").toInt(), 200);
    // The spy sees the signal because the service emits it in this very process; one request must
    // report once.
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.first().at(2).toString(), msg);
}

void TestHttpServerService::portInUse() {
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    // initServer() takes its port from this global, so the second server is steered onto the one
    // the holder already occupies.
    GlobalParams::get().hostPort = holder.serverPort();
    LogCapture log;
    HttpServer second;
    second.setListenAddress(QHostAddress::LocalHost);
    second.initServer();
    // Put back before the first check, because a failing QCOMPARE returns from the function and
    // would leave the occupied port to the tests that follow.
    GlobalParams::get().hostPort = 0;
    QCOMPARE(log.count(QtCriticalMsg, "Start http server failed:"), 1);
    QVERIFY(!second.isListening());
    // The object stays usable.
    second.stopServer();
    // The holder still listens, but hostPort is 0 again, so this start gets another port. It also
    // shows that a failed start followed by a stop does not spoil the object.
    second.initServer();
    QVERIFY(second.isListening());
}

void TestHttpServerService::secondStartFreesThePort() {
    HttpServer s;
    s.setListenAddress(QHostAddress::LocalHost);
    s.initServer();
    const quint16 first = s.serverPort();
    // Started again without a stop in between. The port may change, so it is read anew.
    s.initServer();
    const quint16 second = s.serverPort();
    QVERIFY(s.isListening());
    QCOMPARE(ServiceFixture::curl(second, {}, "/common?cmd=1").status, 200);
    s.stopServer();
    QVERIFY(!s.isListening());
    // A port still held by the server would make the probe's listen() fail. Each probe is
    // destroyed at the end of its turn, so the loop also works if both starts got the same port.
    for (quint16 port : {first, second}) {
        QTcpServer probe;
        QVERIFY2(probe.listen(QHostAddress::LocalHost, port), qPrintable(QString::number(port)));
    }
}

// Stops a server while one of its own requests is being handled. The answer to that request must
// still reach the peer complete, and afterwards the port must be closed.
void TestHttpServerService::stopFromInsideAHandler() {
    HttpServer s;
    s.setListenAddress(QHostAddress::LocalHost);
    s.initServer();
    const quint16 port = s.serverPort();
    // A progress report whose receiver stops the service from inside the running handler.
    const auto c = connect(&GlobalParams::get(), &GlobalParams::devUpgradeProgress, &s,
                           &HttpServer::stopServer, Qt::DirectConnection);
    // A direct connection runs stopServer() within the emit, so the server is stopped before the
    // handler has returned. With a queued connection the stop would come later and the case would
    // not be covered.
    const CurlAnswer a = ServiceFixture::curl(
        port, {"--data", R"({"cmd":"UpgradeProgress","type":1,"uuid":"u","msg":"m"})"}, "/p");
    disconnect(c);
    QCOMPARE(a.status, 200);
    QCOMPARE(json(a).value("errorcode").toInt(), 200);
    QVERIFY(!s.isListening());
    // Nobody listens on that port any more, so curl cannot get an answer and exits with an error.
    QVERIFY(ServiceFixture::curl(port, {}, "/common?cmd=1", 3).exitCode != 0);
    // The main service was not touched.
    QCOMPARE(ServiceFixture::curl(port_, {}, "/common?cmd=1").status, 200);
}

void TestHttpServerService::peerFilter_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("loopback") << "127.0.0.1" << true;
    QTest::newRow("loopback net") << "127.3.2.1" << true;
    QTest::newRow("IPv6 loopback") << "::1" << true;
    QTest::newRow("mapped loopback") << "::ffff:127.0.0.1" << true;
    QTest::newRow("camera network") << "192.168.89.10" << true;
    QTest::newRow("camera network, other host") << "192.168.90.77" << true;
    QTest::newRow("mapped camera network") << "::ffff:192.168.89.10" << true;
    QTest::newRow("below the pool") << "192.168.88.10" << false;
    QTest::newRow("other private net") << "10.0.0.5" << false;
    QTest::newRow("public") << "8.8.8.8" << false;
    QTest::newRow("IPv6") << "fe80::1" << false;
}

void TestHttpServerService::peerFilter() {
    QFETCH(QString, peer);
    QFETCH(bool, allowed);
    // The static check is called directly, so addresses this machine could not connect from can be
    // tried too.
    QCOMPARE(HttpServer::peerAllowed(QHostAddress(peer)), allowed);
}

// ---- bad input
// ---------------------------------------------------------------------------------------------

void TestHttpServerService::oversizedBodies_data() {
    // The rows differ in what the service knows in advance. With a length it can refuse on the
    // header alone; a chunked body announces no size, so the limit has to be applied to what
    // arrives; an empty "Expect:" stops curl from asking first, so it sends the body at once.
    QTest::addColumn<QStringList>("args");
    QTest::newRow("10 MiB with length") << QStringList{"-H", "Content-Type: application/json"};
    QTest::newRow("10 MiB chunked") << QStringList{"-H", "Transfer-Encoding: chunked"};
    QTest::newRow("10 MiB without Expect") << QStringList{"-H", "Expect:"};
}

void TestHttpServerService::oversizedBodies() {
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    const QString file = dir.filePath("big.json");
    QVERIFY(PackageFixture::writeAll(file, QByteArray(10 * 1024 * 1024, ' ')));
    // Measured after the 10 MiB buffer used to write the file has been destroyed, so that buffer
    // does not hide any growth.
    const qint64 before = ServiceFixture::rssKiB();
    const CurlAnswer a =
        ServiceFixture::curl(port_, args + QStringList{"--data-binary", "@" + file}, "/progress");
    const qint64 grown = ServiceFixture::rssKiB() - before;
    qInfo() << "10 MiB body: status" << a.status << "curl exit" << a.exitCode << "RSS grew by" << grown
            << "KiB";
    // Refused with 413, or cut off while curl was still sending.
    QVERIFY2(a.status == 413 || a.exitCode != 0, a.head.constData());
    // 4 * 1024 KiB is 4 MiB, well below the 10 MiB sent, so a service that collected the whole
    // body before refusing it would fail here.
    QVERIFY2(grown < 4 * 1024, qPrintable(QString::number(grown)));
    QCOMPARE(ServiceFixture::curl(port_, {}, "/common?cmd=1").status, 200);
}

void TestHttpServerService::malformedRequests_data() {
    // The bytes are sent as they stand, which curl would not do with a broken request line or
    // length. With halfClose the peer gets the extra argument "half".
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("halfClose");
    QTest::addColumn<int>("status");
    QTest::newRow("garbage request line") << QByteArray("\x01\x02 garbage\r\n\r\n") << false << 400;
    QTest::newRow("100 KiB header") << "GET /common?cmd=1 HTTP/1.1\r\nX-Big: " + QByteArray(100 * 1024, 'h') +
                                           "\r\n\r\n"
                                    << false << 431;
    QTest::newRow("bad content-length")
        << QByteArray("POST /p HTTP/1.1\r\nContent-Length: zz\r\n\r\n") << false << 400;
    // Announces 1000 bytes and delivers 6. The request never becomes complete, so status 0 is
    // expected, meaning that no answer came.
    QTest::newRow("closes mid-body") << QByteArray("POST /p HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"cmd\"")
                                     << true << 0;
    // The path begins with "/download", so it is routed there and answered with 200 and a text.
    // What counts is that no file content comes back, which the test checks separately.
    QTest::newRow("path trick on the wire")
        << QByteArray("GET /download/../../etc/passwd?cmd=1 HTTP/1.1\r\nHost: x\r\n\r\n") << false << 200;
}

void TestHttpServerService::malformedRequests() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, halfClose);
    QFETCH(int, status);
    // Through a file: one argument may not exceed 128 KiB.
    QTemporaryDir dir;
    // Hex carries control bytes, CR and LF unchanged. It also doubles the size: the 100 KiB header
    // becomes more than 200 KiB of digits.
    QVERIFY(PackageFixture::writeAll(dir.filePath("hex"), bytes.toHex()));
    QStringList args{"@" + dir.filePath("hex")};
    if (halfClose) {
        args << "half";
    }
    const QJsonObject r = ServiceFixture::python("raw", port_, args);
    QCOMPARE(r.value("status").toInt(), status);
    // "root:" is how the password file usually begins, so its absence shows that the file was not
    // sent.
    QVERIFY(!r.value("answer").toString().contains("root:"));
    QCOMPARE(ServiceFixture::curl(port_, {}, "/common?cmd=1").status, 200);
}

void TestHttpServerService::idlePeerDoesNotHoldOthers() {
    void* idle = ServiceFixture::startPython("idle", port_, {"20"});
    // startPython() returns once the process has started, which may be before it has connected.
    // The pause gives it time, and qWait() keeps the event loop running so that the service can
    // accept it.
    QTest::qWait(200);
    const CurlAnswer a = ServiceFixture::curl(port_, {}, "/common?cmd=1");
    QCOMPARE(a.status, 200);
    const QJsonObject r = ServiceFixture::finish(idle);
    qInfo() << "idle connection closed by the service after" << r.value("elapsed_ms").toInt() << "ms";
    // An empty object would mean that the peer itself failed, and its missing elapsed_ms would
    // read as 0 and pass the next check.
    QVERIFY(!r.isEmpty());
    // The scaled time limit is 1.5 s, so 15 s leaves a slow machine ten times that.
    QVERIFY(r.value("elapsed_ms").toInt() < 15000);
}

// Unlike the idle peer this one keeps sending, so the service must not let a trickle of data hold
// a connection open without end. A second client has to be served in the meantime.
void TestHttpServerService::slowSenderIsCutOff() {
    void* slow = ServiceFixture::startPython("slow", port_, {"20", "20"});
    QTest::qWait(200);
    const CurlAnswer a = ServiceFixture::curl(port_, {}, "/common?cmd=1");
    QCOMPARE(a.status, 200);
    const QJsonObject r = ServiceFixture::finish(slow);
    qInfo() << "slow sender cut off after" << r.value("elapsed_ms").toInt() << "ms and"
            << r.value("sent").toInt() << "bytes";
    // Being cut off is asserted by itself, because a short elapsed time alone could also come from
    // a peer that ended on its own.
    QVERIFY(r.value("closed").toBool());
    QVERIFY(r.value("elapsed_ms").toInt() < 20000);
}

void TestHttpServerService::twoThousandConnections() {
    const qint64 before = ServiceFixture::rssKiB();
    void* flood = ServiceFixture::startPython("flood", port_, {"2000", "/common?cmd=1", "30"});
    // Others are still served while the flood is on.
    QTest::qWait(100);
    // From another loopback address: the flood's own address has its per-peer cap.
    const CurlAnswer during = ServiceFixture::curl(port_, {"--interface", "127.0.0.2"}, "/common?cmd=1", 30);
    const QJsonObject r = ServiceFixture::finish(flood, 120000);
    const qint64 grown = ServiceFixture::rssKiB() - before;
    qInfo().noquote() << "2000 connections:" << QJsonDocument(r).toJson(QJsonDocument::Compact)
                      << "RSS grew by" << grown << "KiB; a request during the flood got" << during.status;
    QVERIFY(!r.isEmpty());
    // Connections the kernel still holds in its accept backlog when the peer gives up count as refused.
    const QJsonObject statuses = r.value("statuses").toObject();
    int answered = 0;
    for (const QString& k : statuses.keys()) {
        answered += statuses.value(k).toInt();
        // Every answer is the service's own or a refusal; nothing else.
        QVERIFY2(k == "200" || k == "503" || k == "0", qPrintable(k));
    }
    QVERIFY(statuses.value("200").toInt() > 0);
    QCOMPARE(answered + r.value("reset").toInt() + r.value("connect_failed").toInt() +
                 r.value("unfinished").toInt(),
             2000);
    // Until the kernel has no connection of the flood left (waiting to be accepted, or closing), its
    // address may rightly still be at its cap.
    QTRY_COMPARE_WITH_TIMEOUT(ServiceFixture::tcpConnections(port_), 0, 60000);
    QCOMPARE(ServiceFixture::curl(port_, {}, "/common?cmd=1").status, 200);
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer freed memory stays in quarantine, so only the plain build measures it.
    QVERIFY2(grown < 64 * 1024, qPrintable(QString::number(grown)));
#endif
}

void TestHttpServerService::thousandDownloadsAtOnce() {
    QFile somaxconn("/proc/sys/net/core/somaxconn");
    if (somaxconn.open(QIODevice::ReadOnly) && somaxconn.readAll().trimmed().toInt() < 1000) {
        QSKIP("net.core.somaxconn caps the listen backlog below 1000");
    }
    const QString pkg = storePackage("1.0.2.6", "release", "P", 1, {"--mod-sizes", "2:100000"});
    QVERIFY(!pkg.isEmpty());
    const QString path = download("1", "1.0.2.6", "release");
    // The usual request limit: the connections accepted first wait for their requests meanwhile.
    HttpServer service;
    initAtScale(service, 1.0);
    QVERIFY(service.isListening());
    QCOMPARE(ServiceFixture::curl(service.serverPort(), {}, path).body, PackageFixture::readAll(pkg));

    // 1000 peers from 40 addresses (25 each, below the per-address cap), all connected before any asks:
    // 256 are open at the service, the others wait in its listen backlog.
    QJsonObject r;
    {
        // A few debug lines per download: kept out of the test's output.
        LogCapture quiet;
        r = ServiceFixture::python("downloads", service.serverPort(),
                                   {"1000", "40", path, PackageFixture::md5Hex(pkg), "20", "120"}, 150000);
    }
    qInfo().noquote() << "1000 downloads at once:" << QJsonDocument(r).toJson(QJsonDocument::Compact);
    QCOMPARE(r.value("connected_at_once").toInt(), 1000);
    QCOMPARE(r.value("whole").toInt(), 1000);
}

// ---- download
// ------------------------------------------------------------------------------------------------

void TestHttpServerService::downloadStatus_data() {
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("served");  // the stored status sent, or empty for the text
    // The status named in the refusal text. The rows fit a lookup in the order release, test,
    // debug that stops at the first file present and then asks whether the requested status may
    // have it. So a stored test package refused to a release request is named "test", while an
    // empty store ends at "debug".
    QTest::addColumn<QString>("lastTried");

    QTest::newRow("test takes release first") << QStringList{"release", "test"} << "test"
                                              << "release"
                                              << "";
    QTest::newRow("release refuses test") << QStringList{"test"} << "release"
                                          << ""
                                          << "test";
    // The counterpart of the row above: the same stored file, refused to release, is good enough
    // for beta.
    QTest::newRow("beta takes test") << QStringList{"test"} << "beta"
                                     << "test"
                                     << "";
    QTest::newRow("debug takes debug") << QStringList{"debug"} << "debug"
                                       << "debug"
                                       << "";
    QTest::newRow("test refuses debug") << QStringList{"debug"} << "test"
                                        << ""
                                        << "debug";
    QTest::newRow("nothing stored") << QStringList{} << "release"
                                    << ""
                                    << "debug";
}

void TestHttpServerService::downloadStatus() {
    QFETCH(QStringList, stored);
    QFETCH(QString, requested);
    QFETCH(QString, served);
    QFETCH(QString, lastTried);
    int seed = 1;
    // Each package of a row gets its own seed, so no two are generated from the same input.
    for (const QString& s : stored) {
        QVERIFY(!storePackage("1.0.2.6", s, "P", seed++).isEmpty());
    }
    const CurlAnswer a = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", requested));
    QCOMPARE(a.status, 200);
    // These two checks come before the split because they hold for the refusal text as well: it
    // too goes out with status 200, as an octet stream of declared length.
    QCOMPARE(a.header("content-type"), QByteArray("application/octet-stream"));
    QCOMPARE(a.header("content-length").toInt(), a.body.size());
    if (served.isEmpty()) {
        QCOMPARE(QString::fromLocal8Bit(a.body),
                 "There is no corresponding firmware in local: " + storePath(pkgName("1.0.2.6", lastTried)));
        return;
    }
    const QString path = storePath(pkgName("1.0.2.6", served));
    // Digests first, so a mismatch shows up as two short strings before the full contents are
    // compared.
    QCOMPARE(ServiceFixture::md5sum(a.body), PackageFixture::md5Hex(path));
    QCOMPARE(a.body, PackageFixture::readAll(path));
}

void TestHttpServerService::downloadPathTricks_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("product ../") << download("1", "1.0.2.6", "release", "../outside");
    QTest::newRow("product ..%2F") << download("1", "1.0.2.6", "release", "..%2Foutside");
    // Decoding once gives "..%2Foutside", which is harmless as a name; only a second decoding
    // would turn it into "../outside".
    QTest::newRow("product ..%252F") << download("1", "1.0.2.6", "release", "..%252Foutside");
    QTest::newRow("product %2E%2E%2F") << download("1", "1.0.2.6", "release", "%2E%2E%2Foutside");
    QTest::newRow("version ../../") << download("1", "../../x", "release");
    // Would match a stored status if the value were used as a pattern instead of plain text.
    QTest::newRow("status .*") << download("1", "1.0.2.6", ".*");
    QTest::newRow("NUL in product") << download("1", "1.0.2.6", "release", "P%00");
    QTest::newRow("backslash") << download("1", "1.0.2.6", "release", "..%5Coutside");
    // Here the name itself is ordinary and lies inside the store, but the file is a link that
    // leads out of it. The next row asks for the twin derived from that link.
    QTest::newRow("symlink to outside") << download("1", "1.0.2.6", "release", "L");
    QTest::newRow("symlink twin") << download("2", "1.0.2.6", "release", "L");
}

void TestHttpServerService::downloadPathTricks() {
    QFETCH(QString, path);
    // A valid package outside the store, where a traversal would land, and a link to it inside.
    const QString outsideDir = QFileInfo(HttpServerReqHandler::storeFolder()).path();
    const QString outside = outsideDir + "/" + pkgName("1.0.2.6", "release", "outside");
    // The package is valid on purpose: were it broken, a refusal could come from verification and
    // would say nothing about the path.
    QVERIFY(PackageFixture::run({"package", outside, "--product", "outside", "--branch", "B", "--platform",
                                 kPlatform, "--version", "1.0.2.6", "--status", "release"}));
    QVERIFY(QFile::link(outside, storePath(pkgName("1.0.2.6", "release", "L"))));
    const QByteArray secret = PackageFixture::readAll(outside);

    // Without --path-as-is curl would tidy up dot segments in a URL path before sending it.
    const CurlAnswer a = ServiceFixture::curl(port_, {"--path-as-is"}, path);
    // Removed before the checks, since clearStore() does not reach outside the store and a failing
    // check would leave the file behind.
    QFile::remove(outside);
    QCOMPARE(a.status, 200);
    QVERIFY2(a.body.startsWith("There is no corresponding firmware in local: "),
             a.body.left(200).constData());
    // The first 256 bytes of the package are enough to recognise it inside a longer answer.
    QVERIFY(!a.body.contains(secret.left(256)));
}

// With cmd=2 a request asks for the twin, stored beside the package under the prefix "Ugsys_". The
// service creates it on the first request and sends the stored file on the next; the captured log
// tells the two apart.
void TestHttpServerService::downloadTwinGeneratedOnce() {
    const QString pkg = storePackage("1.0.2.6", "release");
    QVERIFY(!pkg.isEmpty());
    const QString twin = storePath("Ugsys_" + pkgName("1.0.2.6", "release"));
    LogCapture log;
    const CurlAnswer first = ServiceFixture::curl(port_, {}, download("2", "1.0.2.6", "release"));
    // One such line stands for one verification of the source package, made before the twin is
    // derived from it.
    QCOMPARE(log.count(QtDebugMsg, "Verify package:"), 1);
    QVERIFY(QFile::exists(twin));
    QCOMPARE(first.body, PackageFixture::readAll(twin));
    // The twin is the upgrade-system package the independent generator derives.
    QTemporaryDir dir;
    QVERIFY(PackageFixture::run({"ugsys", pkg, dir.filePath("expected")}));
    // Comparing with the generator's result as well matters, because the check against the stored
    // twin would also pass if the service had written and sent the same wrong bytes.
    QCOMPARE(first.body, PackageFixture::readAll(dir.filePath("expected")));
    FirmwarePackage asTwin(twin, FirmwarePackage::PKG_TYPE_UGSYS);
    QVERIFY(asTwin.verifyFirmware());

    // Sent again as stored, without a second verification.
    log.clear();
    const CurlAnswer second = ServiceFixture::curl(port_, {}, download("2", "1.0.2.6", "release"));
    // No verification this time, so the answer came from the stored twin.
    QCOMPARE(log.count(QtDebugMsg, "Verify package:"), 0);
    QCOMPARE(second.body, first.body);
}

void TestHttpServerService::downloadInvalidPackage() {
    // A file that fails verification is never sent, whether asked for itself or for its twin.
    const QString path = storePath(pkgName("1.0.2.6", "release"));
    // 4096 letters x under a proper package name: the lookup finds the file, so verification has
    // to reject it.
    QVERIFY(PackageFixture::writeAll(path, QByteArray(4096, 'x')));
    for (const QString& cmd : {QString("1"), QString("2")}) {
        const CurlAnswer a = ServiceFixture::curl(port_, {}, download(cmd, "1.0.2.6", "release"));
        QCOMPARE(a.status, 200);
        QCOMPARE(QString::fromLocal8Bit(a.body), "Local firmware is invalid: " + path);
    }
    // A directory where the twin should go: generation fails, and the answer says so.
    QVERIFY(!storePackage("1.0.2.6", "release").isEmpty());
    // The invalid file has just been replaced by a valid package of the same name, so what fails
    // from here on is writing the twin and not verifying its source.
    const QString twin = storePath("Ugsys_" + pkgName("1.0.2.6", "release"));
    QVERIFY(QDir().mkpath(twin));
    // With a limit of 3 s a connection left hanging makes curl exit with an error, so exit code 0
    // proves that the answer was finished.
    const CurlAnswer b = ServiceFixture::curl(port_, {}, download("2", "1.0.2.6", "release"), 3);
    QCOMPARE(b.exitCode, 0);
    QCOMPARE(QString::fromLocal8Bit(b.body), "Generate firmware failed: " + twin);
    // A directory where the package should be: not a package, and the answer ends.
    clearStore();
    // A plain existence check would accept this directory as a package. The service must treat it
    // like a missing file.
    QVERIFY(QDir().mkpath(path));
    const CurlAnswer c = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"), 3);
    QCOMPARE(c.exitCode, 0);
    QVERIFY(c.body.startsWith("There is no corresponding firmware in local: "));
}

// ---- query
// ---------------------------------------------------------------------------------------------------

void TestHttpServerService::queryChoice_data() {
    QTest::addColumn<QStringList>("stored");  // version:status
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<int>("errorcode");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("status");

    QTest::newRow("test skips newer debug") << QStringList{"1.0.1.0:debug", "1.0.0.9:release"} << "1"
                                            << "test" << 200 << "1.0.0.9"
                                            << "release";
    QTest::newRow("debug takes newer debug") << QStringList{"1.0.1.0:debug", "1.0.0.9:release"} << "1"
                                             << "debug" << 200 << "1.0.1.0"
                                             << "debug";
    QTest::newRow("release only release") << QStringList{"1.0.1.0:test", "1.0.0.9:release"} << "1"
                                          << "release" << 200 << "1.0.0.9"
                                          << "release";
    // With equal versions the status decides, release before test before debug, even when the
    // request itself says debug.
    QTest::newRow("tie: test over debug") << QStringList{"1.0.1.0:test", "1.0.1.0:debug"} << "1"
                                          << "debug" << 200 << "1.0.1.0"
                                          << "test";
    QTest::newRow("tie: release wins")
        << QStringList{"1.0.1.0:test", "1.0.1.0:release", "1.0.1.0:debug"} << "1"
        << "beta" << 200 << "1.0.1.0"
        << "release";
    QTest::newRow("other product ignored") << QStringList{"1.0.1.0:release:Q"} << "1"
                                           << "release" << 500 << ""
                                           << "";
    // An empty store answers 500 before the unknown cmd is noticed; the next row has a package
    // stored and gets 404. The search therefore comes ahead of the check of cmd.
    QTest::newRow("nothing, cmd 3") << QStringList{} << "3"
                                    << "release" << 500 << ""
                                    << "";
    QTest::newRow("cmd 3") << QStringList{"1.0.1.0:release"} << "3"
                           << "release" << 404 << ""
                           << "";
    QTest::newRow("twin") << QStringList{"1.0.1.0:release"} << "2"
                          << "release" << 200 << "1.0.1.0"
                          << "release";
}

void TestHttpServerService::queryChoice() {
    QFETCH(QStringList, stored);
    QFETCH(QString, cmd);
    QFETCH(QString, requested);
    QFETCH(int, errorcode);
    QFETCH(QString, version);
    QFETCH(QString, status);
    int seed = 1;
    for (const QString& s : stored) {
        const QStringList p = s.split(':');
        QVERIFY(!storePackage(p[0], p[1], p.value(2, "P"), seed++).isEmpty());
    }
    const CurlAnswer a = ServiceFixture::curl(port_, {}, query(cmd, requested));
    // Failures travel in the JSON errorcode, so the HTTP status is 200 for the 404 and 500 rows
    // too.
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), QByteArray("application/json; charset=utf-8"));
    QVERIFY2(a.body.contains("\n    \"errorcode\""), a.body.constData());  // indented
    const QJsonObject o = json(a);
    QCOMPARE(o.value("errorcode").toInt(), errorcode);
    if (errorcode != 200) {
        const QString reason =
            errorcode == 404 ? "Unknown cmd" : "Cannot find firmware in local, please download first";
        QCOMPARE(o.value("reason").toString(), reason);
        return;
    }
    QCOMPARE(o.value("reason").toString(), QString("OK"));
    QCOMPARE(o.value("version").toString(), version);
    QCOMPARE(o.value("status").toString(), status);
    QCOMPARE(o.value("url").toString(), QString(""));
    // toString() returns an empty string for a missing key as well, so this check is what proves
    // that the key is there.
    QVERIFY(o.value("url").isString());
    QCOMPARE(o.value("product").toString(), QString("P"));
    QCOMPARE(o.value("platform").toString(), QString(kPlatform));
    // For cmd 2 the digest and size must describe the twin, while version and status remain those
    // of the package. The file is read from the store, so the query itself must have created it.
    const QString file = storePath((cmd == "2" ? "Ugsys_" : "") + pkgName(version, status));
    QCOMPARE(o.value("md5").toString(), PackageFixture::md5Hex(file));
    // JSON numbers are read as doubles, which hold whole numbers of this size exactly.
    QCOMPARE(qint64(o.value("pkgsize").toDouble()), QFileInfo(file).size());
}

// Follows the camera's path: the version from the query answer goes into the download, and the
// received bytes must have the digest and size that the query announced.
void TestHttpServerService::queryMatchesDownload() {
    QVERIFY(!storePackage("1.0.2.6", "test").isEmpty());
    for (const QString& cmd : {QString("1"), QString("2")}) {
        const QJsonObject q = json(ServiceFixture::curl(port_, {}, query(cmd, "test")));
        QCOMPARE(q.value("errorcode").toInt(), 200);
        const CurlAnswer d =
            ServiceFixture::curl(port_, {}, download(cmd, q.value("version").toString(), "test"));
        QCOMPARE(ServiceFixture::md5sum(d.body), q.value("md5").toString());
        QCOMPARE(qint64(d.body.size()), qint64(q.value("pkgsize").toDouble()));
    }
}

void TestHttpServerService::queryTwinFailure() {
    QVERIFY(!storePackage("1.0.2.6", "release").isEmpty());
    // A directory under the twin's name keeps the service from writing it, while the package
    // itself stays valid.
    QVERIFY(QDir().mkpath(storePath("Ugsys_" + pkgName("1.0.2.6", "release"))));
    const QJsonObject o = json(ServiceFixture::curl(port_, {}, query("2", "release")));
    QCOMPARE(o.value("errorcode").toInt(), 500);
    QCOMPARE(o.value("reason").toString(), QString("Generate firmware failed"));
    // A package that does not verify: the camera is told to download again.
    clearStore();
    QVERIFY(PackageFixture::writeAll(storePath(pkgName("1.0.2.6", "release")), QByteArray(4096, 'x')));
    // The same request and errorcode as before, so only the reason tells a failed generation from
    // a bad source package.
    const QJsonObject p = json(ServiceFixture::curl(port_, {}, query("2", "release")));
    QCOMPARE(p.value("errorcode").toInt(), 500);
    QCOMPARE(p.value("reason").toString(), QString("Local firmware is invalid, please download again"));
}

void TestHttpServerService::queryWildcards_data() {
    QTest::addColumn<QString>("product");
    QTest::newRow("*") << "*";
    QTest::newRow("?") << "?";
    QTest::newRow("[PQ]") << "%5BPQ%5D";
    QTest::newRow("..%2FP") << "..%2FP";
}

void TestHttpServerService::queryWildcards() {
    QFETCH(QString, product);
    QVERIFY(!storePackage("1.0.2.6", "release").isEmpty());
    QVERIFY(!storePackage("1.0.2.7", "release", "Q").isEmpty());
    // The option -g turns off curl's own globbing of the URL, so the characters arrive as written.
    // Packages for P and Q are both stored, so a service that treated the product as a pattern
    // would find something for "*", "?" or "[PQ]" and the expected 500 would not come.
    const QJsonObject o = json(ServiceFixture::curl(port_, {"-g"}, query("1", "release", product)));
    QCOMPARE(o.value("errorcode").toInt(), 500);
    QVERIFY(!o.contains("md5"));
}

// ---- common and progress ----------------------------------------------------------------------------------

void TestHttpServerService::common_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("upgrade");  // -1: no "upgrade" key
    QTest::newRow("cmd 1") << "/common?cmd=1" << true << 200 << -1;
    // With fallback, states 1 and 2 report upgrade 0, and without it 1. State 0 gives 0 and state
    // 7 gives 1 either way.
    for (bool fallback : {true, false}) {
        const char* f = fallback ? "fallback" : "no fallback";
        QTest::addRow("state 0, %s", f) << "/common?cmd=2&state=0" << fallback << 200 << 0;
        QTest::addRow("state 1, %s", f) << "/common?cmd=2&state=1" << fallback << 200 << (fallback ? 0 : 1);
        QTest::addRow("state 2, %s", f) << "/common?cmd=2&state=2" << fallback << 200 << (fallback ? 0 : 1);
        QTest::addRow("state 7, %s", f) << "/common?cmd=2&state=7" << fallback << 200 << 1;
    }
    QTest::newRow("state missing") << "/common?cmd=2" << true << 200 << 0;
    // Unlike /query, which reports an unknown cmd in its JSON, this path answers with a real HTTP
    // 404.
    QTest::newRow("cmd 3") << "/common?cmd=3" << true << 404 << -1;
}

void TestHttpServerService::common() {
    QFETCH(QString, path);
    QFETCH(bool, fallback);
    QFETCH(int, status);
    QFETCH(int, upgrade);
    GlobalParams::get().fallbackEnable = fallback;
    const CurlAnswer a = ServiceFixture::curl(port_, {}, path);
    QCOMPARE(a.status, status);
    QCOMPARE(a.header("content-type"), QByteArray("application/json; charset=utf-8"));
    const QJsonObject o = json(a);
    if (status == 404) {
        QVERIFY(o.isEmpty());
        // An empty object in indented form is a brace, a line break and a brace; the trailing line
        // break is trimmed first.
        QCOMPARE(a.body.trimmed(), QByteArray("{\n}"));
        return;
    }
    QCOMPARE(o.value("errorcode").toInt(), 200);
    QCOMPARE(o.value("reason").toString(), QString("OK"));
    // Tested separately from the value, because a missing key would read as 0 and look like "no
    // upgrade".
    QCOMPARE(o.contains("upgrade"), upgrade >= 0);
    if (upgrade >= 0) {
        QCOMPARE(o.value("upgrade").toInt(), upgrade);
    }
}

void TestHttpServerService::progress_data() {
    // emitted is the number of signals expected: 1 for a complete report and 0 for each rejected
    // body. A missing uuid has its own code, 301, while a wrong cmd and a body that is not a JSON
    // object both give 401.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("errorcode");
    QTest::addColumn<int>("emitted");
    QTest::newRow("valid") << QByteArray(R"({"cmd":"UpgradeProgress","type":7,"uuid":"AB12","msg":"50%"})")
                           << 200 << 1;
    QTest::newRow("uuid missing") << QByteArray(R"({"cmd":"UpgradeProgress","type":7,"msg":"50%"})") << 301
                                  << 0;
    QTest::newRow("lower-case cmd") << QByteArray(
                                           R"({"cmd":"upgradeprogress","type":7,"uuid":"A","msg":"m"})")
                                    << 401 << 0;
    QTest::newRow("not json") << QByteArray("not json") << 401 << 0;
    QTest::newRow("array") << QByteArray("[1,2]") << 401 << 0;
    QTest::newRow("empty") << QByteArray() << 401 << 0;
}

void TestHttpServerService::progress() {
    QFETCH(QByteArray, body);
    QFETCH(int, errorcode);
    QFETCH(int, emitted);
    QSignalSpy spy(&GlobalParams::get(), &GlobalParams::devUpgradeProgress);
    const CurlAnswer a =
        ServiceFixture::curl(port_, {"-X", "POST", "--data-binary", body}, "/anything/at/all");
    QCOMPARE(a.status, 200);
    // No charset here, in contrast to the answers of /query and /common.
    QCOMPARE(a.header("content-type"), QByteArray("application/json"));
    QCOMPARE(json(a).value("errorcode").toInt(), errorcode);
    QCOMPARE(spy.size(), emitted);
    if (emitted == 1) {
        // The signal carries type, uuid and msg in this order. The type arrives as an enum and is
        // cast back to compare it with the 7 that was sent.
        QCOMPARE(int(spy.first().at(0).value<GlobalParams::UgProgressEnum>()), 7);
        QCOMPARE(spy.first().at(1).toString(), QString("AB12"));
        QCOMPARE(spy.first().at(2).toString(), QString("50%"));
    }
}

// Runs on a QCoreApplication, which gives the sockets and child processes their event loop without
// needing a display. The moc output is included below because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(TestHttpServerService)
#include "test_httpserver.moc"
