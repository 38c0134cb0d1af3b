#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "support/FakeHttpPeer.h"
#include "support/LogCapture.h"
#include "uvc/UvcDevice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <functional>
#include <memory>

using namespace zava::pc;
using Reply = FakeHttpPeer::Reply;
// Lets a Reply be a column of the test data, which is stored in QVariant. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(FakeHttpPeer::Reply)

namespace {
// The seqid has 48 hex digits, so the uuid read from it is 24 bytes long.
const QByteArray kInfo =
    R"({"product":"Quorix_dulo_2P","branch":"PX_E","platform":"SSC339G","status":"release","version":"3.0.0.16",)"
    R"("seqid":"00112233445566778899AABBCCDDEEFF0011223344556677","devsn":"SN000000000001","systype":1,"socver":3})";

// Labels the body as JSON without checking it, so the failure rows can also send "<html>" or an
// array under that content type.
Reply json(const QByteArray& body, int status = 200) {
    return Reply::fixed(status, body, {"Content-Type: application/json"});
}

QString logFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/log";
}

QStringList logFiles() {
    return QDir(logFolder()).entryList(QDir::Files | QDir::Hidden);
}

// An answer whose head comes `headMs` after the request and whose body `bodyMs` after the head.
Reply late(int headMs, int bodyMs, const QByteArray& body) {
    Reply r;
    r.steps.append({headMs, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                QByteArray::number(body.size()) + "\r\n\r\n"});
    r.steps.append({bodyMs, body});
    return r;
}
}  // namespace

class TestNetMode : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void requestShape_data();
    void requestShape();
    void deviceInfo_data();
    void deviceInfo();
    void uuidForms_data();
    void uuidForms();
    void versionLimits();
    void failures_data();
    void failures();
    void connectFailures_data();
    void connectFailures();
    void reboot_data();
    void reboot();
    void logDownload_data();
    void logDownload();
    void logSizeDiffers();
    void logFolderUnwritable();
    void guards();
    void initWithoutCameraNetwork();

private:
    // Both are held by pointer because init replaces them for each row, which gives a device
    // without earlier state and a peer without recorded requests.
    std::unique_ptr<UvcDevice> dev_;
    std::unique_ptr<FakeHttpPeer> peer_;
};

void TestNetMode::initTestCase() {
    TimeScale::setScale(0.1);
}

void TestNetMode::init() {
    TimeScale::setScale(0.1);
    peer_ = std::make_unique<FakeHttpPeer>();
    QVERIFY(peer_->start());
    GlobalParams::get().devicePort = peer_->port();
    GlobalParams::get().hostPort = 10086;
    dev_ = std::make_unique<UvcDevice>(nullptr, UvcDevice::DevModeNet);
    dev_->setIp("127.0.0.1");
    dev_->setInited(true);
    QDir(logFolder()).removeRecursively();
    QFile::remove(logFolder());
}

void TestNetMode::requestShape_data() {
    QTest::addColumn<QString>("function");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::newRow("version") << "version" << QByteArray("/query_device_info") << QByteArray()
                             << QByteArray("application/json");
    QTest::newRow("uuid") << "uuid" << QByteArray("/query_device_info") << QByteArray()
                          << QByteArray("application/json");
    QTest::newRow("info") << "info" << QByteArray("/query_device_info") << QByteArray()
                          << QByteArray("application/json");
    QTest::newRow("upgrade") << "upgrade" << QByteArray("/start_upgrade")
                             << QByteArray(
                                    R"({"server_ip":"127.0.0.20","server_mode":3,"server_port":10086})")
                             << QByteArray("application/json");
    QTest::newRow("change ip") << "changeip" << QByteArray("/change_ip")
                               << QByteArray(R"({"device_ip":"192.168.90.10","server_mode":3})")
                               << QByteArray("application/json");
    QTest::newRow("reboot") << "reboot" << QByteArray("/run_shell_script") << QByteArray("reboot")
                            << QByteArray("text/plain");
}

// Calls the one function named in the row and then inspects the single request that reached the
// peer.
void TestNetMode::requestShape() {
    QFETCH(QString, function);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    // This route also answers paths that have none of their own. The upgrade and the address
    // change get the device info as their answer and still succeed, so they do not insist on an
    // errorcode; the reboot does and gets its own route.
    peer_->route("/", json(kInfo));
    peer_->route("/run_shell_script", json(R"({"errorcode":"200"})"));
    if (function == "version") {
        QCOMPARE(dev_->getDevVersion(), QString("3.0.0.16"));
    } else if (function == "uuid") {
        QCOMPARE(dev_->getDevUuid().toHex().toUpper(),
                 QByteArray("00112233445566778899AABBCCDDEEFF0011223344556677"));
    } else if (function == "info") {
        QCOMPARE(dev_->getDevInfo().value("devsn").toString(), QString("SN000000000001"));
    } else if (function == "upgrade") {
        QCOMPARE(dev_->reqDevUpgrade(), 0);
    } else if (function == "changeip") {
        QCOMPARE(dev_->reqDevChangeIpAddr("192.168.90.10"), 0);
    } else {
        QVERIFY(dev_->reqDevReboot());
    }
    // One call makes one request, without a retry. The check also guards the first() below against
    // an empty list.
    QCOMPARE(peer_->requests().size(), 1);
    const FakeHttpPeer::Recorded& r = peer_->requests().first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.target, target);
    QCOMPARE(r.body, body);
    QCOMPARE(r.headers.value("accept"), QByteArray("application/json"));
    QCOMPARE(r.headers.value("content-type"), contentType);
    QCOMPARE(r.headers.value("charset"), QByteArray("utf-8"));
    // An empty body still has to announce its length, as "0".
    QCOMPARE(r.headers.value("content-length"), QByteArray::number(body.size()));
    QCOMPARE(r.headers.value("connection"), QByteArray("close"));
    QVERIFY(r.headers.contains("host"));
    // Counts the names as they were received, because a lookup by name would not reveal a header
    // that was sent twice. Names are lowered first, since HTTP ignores their case.
    for (const QByteArray& name :
         {QByteArray("accept"), QByteArray("content-type"), QByteArray("content-length")}) {
        int n = 0;
        for (const QByteArray& seen : r.headerNames) {
            n += seen.toLower() == name;
        }
        QCOMPARE(n, 1);
    }
}

void TestNetMode::deviceInfo_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("devsn");
    QTest::addColumn<int>("systype");
    QTest::addColumn<int>("socver");
    QTest::newRow("whole") << kInfo << "SN000000000001" << 1 << 3;
    // Without a devsn the last 14 characters of the seqid are used: the 20 characters lose
    // "ABCDEF" and leave "GHIJ0123456789". The missing systype reads as 0.
    QTest::newRow("no devsn, seqid of 20")
        << QByteArray(R"({"product":"p","seqid":"ABCDEFGHIJ0123456789","socver":2})") << "GHIJ0123456789" << 0
        << 2;
    // An empty devsn is treated like a missing one. This seqid has just 10 characters, fewer than
    // 14, so it is taken whole.
    QTest::newRow("empty devsn") << QByteArray(R"({"seqid":"0123456789","devsn":"","systype":2})")
                                 << "0123456789" << 2 << 0;
}

void TestNetMode::deviceInfo() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, devsn);
    QFETCH(int, systype);
    QFETCH(int, socver);
    peer_->route("/", json(answer));
    const QJsonObject info = dev_->getDevInfo();
    QCOMPARE(info.value("devsn").toString(), devsn);
    QCOMPARE(info.value("systype").toInt(), systype);
    QCOMPARE(info.value("socver").toInt(), socver);
    // Text fields missing from the answer still have to be present as strings in the result, so
    // callers find the same keys whatever the camera sent.
    for (const char* key : {"product", "branch", "platform", "status", "version", "seqid"}) {
        QVERIFY2(info.value(key).isString(), key);
    }
}

void TestNetMode::uuidForms_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("uuid");  // hexadecimal; null: no id
    QTest::newRow("24 bytes") << kInfo << QByteArray("00112233445566778899aabbccddeeff0011223344556677");
    QTest::newRow("lower case") << QByteArray(
                                       R"({"seqid":"deadbeef00112233445566778899aabbccddeeff0a0b0c0d"})")
                                << QByteArray("deadbeef00112233445566778899aabbccddeeff0a0b0c0d");
    // Whatever length the camera sends is its id.
    QTest::newRow("4 bytes") << QByteArray(R"({"seqid":"DEADBEEF"})") << QByteArray("deadbeef");
    QTest::newRow("25 bytes") << QByteArray(
                                     R"({"seqid":"00112233445566778899AABBCCDDEEFF001122334455667788"})")
                              << QByteArray("00112233445566778899aabbccddeeff001122334455667788");
    QTest::newRow("no seqid") << QByteArray(R"({"version":"3.0.0.16"})") << QByteArray();
    QTest::newRow("empty seqid") << QByteArray(R"({"seqid":""})") << QByteArray();
    QTest::newRow("number seqid") << QByteArray(R"({"seqid":1234})") << QByteArray();
}

void TestNetMode::uuidForms() {
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, uuid);
    peer_->route("/", json(answer));
    LogCapture log;
    const QByteArray got = dev_->getDevUuid();
    QCOMPARE(got.isNull(), uuid.isNull());
    QCOMPARE(got.toHex(), uuid);
    QCOMPARE(log.count(QtCriticalMsg), 0);
}

void TestNetMode::versionLimits() {
    TimeScale::setScale(0.5);  // 2000 ms between signs of life, 2500 ms in all for the other reads
    // The head at 1500 ms restarts the wait; the body at 3000 ms is past the others' whole limit.
    peer_->route("/", late(1500, 1500, kInfo));
    QCOMPARE(dev_->getDevVersion(), QString("3.0.0.16"));
    QVERIFY(dev_->getDevUuid().isNull());
    // A camera that never answers: null once the wait between signs of life is over (a coarse timer, so it
    // may end up to 5 % early).
    peer_->route("/", Reply::silent());
    QElapsedTimer t;
    t.start();
    QVERIFY(dev_->getDevVersion().isNull());
    QVERIFY2(t.elapsed() >= TimeScale::ms(4000) * 9 / 10, qPrintable(QString::number(t.elapsed())));
    // A body more than 4000 ms after the head is not waited for.
    peer_->route("/", late(200, 2500, kInfo));
    QVERIFY(dev_->getDevVersion().isNull());
}

void TestNetMode::failures_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("state");  // what the two state requests return
    QTest::newRow("never answers") << Reply::silent() << false << -1;
    // The status line is not read: a JSON object is the camera's answer.
    QTest::newRow("500 with json") << json(R"({"errorcode":500})", 500) << false << 0;
    QTest::newRow("404 with json") << json(R"({"a":1})", 404) << false << 0;
    QTest::newRow("empty object") << json("{}") << false << -1;
    QTest::newRow("json array") << json("[1,2]") << false << -1;
    QTest::newRow("not json") << json("<html>") << false << -1;
    QTest::newRow("closed without answer") << Reply::raw("") << false << -1;
    QTest::newRow("refused") << Reply::silent() << true << -1;
}

void TestNetMode::failures() {
    QFETCH(Reply, reply);
    QFETCH(bool, refused);
    QFETCH(int, state);
    peer_->route("/", reply);
    if (refused) {
        GlobalParams::get().devicePort = closedLoopbackPort();
    }
    const bool jsonObject = state == 0;
    LogCapture log;
    QCOMPARE(dev_->reqDevUpgrade(), state);
    QCOMPARE(dev_->reqDevChangeIpAddr("192.168.90.10"), state);
    // Reads keep what a JSON object gave; everything else reads empty.
    QCOMPARE(dev_->getDevVersion().isNull(), true);
    QCOMPARE(dev_->getDevUuid().isNull(), true);
    QCOMPARE(dev_->getDevInfo().isEmpty(), !jsonObject);
    QVERIFY(!dev_->reqDevReboot());
    const QByteArray tag = QTest::currentDataTag();
    if (tag == "json array" || tag == "empty object" || tag == "not json") {
        QCOMPARE(log.count(QtCriticalMsg, "The response is an invalid json"), 6);
    }
    if (refused) {
        QVERIFY(log.count(QtWarningMsg, "Connecting timeout: reqDevUpgrade failed") == 1);
    }
}

void TestNetMode::connectFailures_data() {
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("result");
    for (const char* f : {"getDevVersion", "getDevUuid", "getDevInfo", "reqDevUpgrade", "reqDevChangeIpAddr",
                          "getDevLogFile", "reqDevReboot"}) {
        const QString name = QLatin1String(f);
        QTest::newRow(f) << name
                         << (name.startsWith("req")    ? (name == "reqDevReboot" ? "false" : "-1")
                             : name == "getDevLogFile" ? "-1"
                                                       : "empty");
    }
}

void TestNetMode::connectFailures() {
    // Nothing listens at the camera's port: each request names itself once in its warning.
    QFETCH(QString, function);
    QFETCH(QString, result);
    GlobalParams::get().devicePort = closedLoopbackPort();
    LogCapture log;
    QString got;
    if (function == "getDevVersion") {
        got = dev_->getDevVersion().isNull() ? "empty" : "value";
    } else if (function == "getDevUuid") {
        got = dev_->getDevUuid().isNull() ? "empty" : "value";
    } else if (function == "getDevInfo") {
        got = dev_->getDevInfo().isEmpty() ? "empty" : "value";
    } else if (function == "reqDevUpgrade") {
        got = QString::number(dev_->reqDevUpgrade());
    } else if (function == "reqDevChangeIpAddr") {
        got = QString::number(dev_->reqDevChangeIpAddr("192.168.90.10"));
    } else if (function == "getDevLogFile") {
        got = QString::number(dev_->getDevLogFile());
    } else {
        got = dev_->reqDevReboot() ? "true" : "false";
    }
    QCOMPARE(got, result);
    QCOMPARE(log.count(QtWarningMsg, "Connecting timeout:"), 1);
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Connecting timeout: %1 failed").arg(function)), 1);
    QVERIFY(logFiles().isEmpty());
}

void TestNetMode::reboot_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ok");
    QTest::newRow("text 200") << QByteArray(R"({"errorcode":"200"})") << 200 << true;
    // Only the text counts, and the status line is not read.
    QTest::newRow("number 200") << QByteArray(R"({"errorcode":200})") << 200 << false;
    QTest::newRow("text 200, status 500") << QByteArray(R"({"errorcode":"200"})") << 500 << true;
    QTest::newRow("text 500") << QByteArray(R"({"errorcode":"500"})") << 200 << false;
    QTest::newRow("text 0200") << QByteArray(R"({"errorcode":"0200"})") << 200 << false;
    QTest::newRow("no errorcode") << QByteArray(R"({"a":1})") << 200 << false;
}

void TestNetMode::reboot() {
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(bool, ok);
    peer_->route("/run_shell_script", json(answer, status));
    LogCapture log;
    QCOMPARE(dev_->reqDevReboot(), ok);
    QCOMPARE(log.count(QtCriticalMsg, "Execute shell cmd failed"), ok ? 0 : 1);
}

// Stored names start with date and time, followed by the camera's file name in lower case and
// without its folders: "Cam_LOG.TGZ" ends as cam_log.tgz and "../../evil" as evil. If no usable
// name remains, as with "..", a default ending in .tar.gz is used.
void TestNetMode::logDownload_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("namePattern");  // empty: no file may be left
    const QByteArray archive(5000, 'z');
    const QList<QByteArray> tgz{"Content-Type: application/gzip"};
    QTest::newRow("no file-name") << Reply::fixed(200, archive, tgz) << 0 << "^\\d{8}_\\d{6}_.*\\.tar\\.gz$";
    QTest::newRow("file-name with capitals")
        << Reply::fixed(200, archive, tgz + QList<QByteArray>{"file-name: Cam_LOG.TGZ"}) << 0
        << "^\\d{8}_\\d{6}_cam_log\\.tgz$";
    QTest::newRow("file-name ../../evil")
        << Reply::fixed(200, archive, tgz + QList<QByteArray>{"file-name: ../../evil"}) << 0
        << "^\\d{8}_\\d{6}_evil$";
    QTest::newRow("file-name ..") << Reply::fixed(200, archive, tgz + QList<QByteArray>{"file-name: .."}) << 0
                                  << "^\\d{8}_\\d{6}_.*\\.tar\\.gz$";
    QTest::newRow("404") << Reply::fixed(404, "not here", tgz) << -1 << "";
    // Announces 5000 bytes but delivers 1000 before it stalls. The part already received must not
    // stay behind as a file.
    QTest::newRow("stall mid-body") << Reply::paced(200, 5000, {QByteArray(1000, 'z')}, 0, true) << -1 << "";
    QTest::newRow("never answers") << Reply::silent() << -1 << "";
    // The pieces are spaced out but keep coming, so a slow download has to succeed where a stalled
    // one fails.
    QTest::newRow("chunked, slow but moving")
        << Reply::chunked(200, {QByteArray(100, 'a'), QByteArray(100, 'b'), QByteArray(100, 'c')}, 250) << 0
        << "^\\d{8}_\\d{6}_.*\\.tar\\.gz$";
}

// The device picks the file name itself, so the test looks at the folder's content instead of
// asking for a path.
void TestNetMode::logDownload() {
    QFETCH(Reply, reply);
    QFETCH(int, result);
    QFETCH(QString, namePattern);
    peer_->route("/download_log", reply);
    QCOMPARE(dev_->getDevLogFile(), result);
    QCOMPARE(peer_->requests().size(), 1);
    QCOMPARE(peer_->requests().first().method, QByteArray("GET"));
    const QStringList files = logFiles();
    // A failed download must leave nothing at all, neither a partial archive nor the text of the
    // error page.
    if (namePattern.isEmpty()) {
        QVERIFY2(files.isEmpty(), qPrintable(files.join(',')));
        return;
    }
    QCOMPARE(files.size(), 1);
    QVERIFY2(QRegularExpression(namePattern).match(files.first()).hasMatch(), qPrintable(files.first()));
    // Nothing was written outside the log folder.
    QVERIFY(!QFile::exists(QFileInfo(logFolder()).path() + "/evil"));
    QVERIFY(QFileInfo(logFolder() + "/" + files.first()).size() > 0);
}

void TestNetMode::logSizeDiffers() {
    // The body ends before the announced length: nothing is kept.
    peer_->route("/download_log", Reply::paced(200, 5000, {QByteArray(1000, 'z')}, 0));
    QCOMPARE(dev_->getDevLogFile(), -1);
    QVERIFY(logFiles().isEmpty());
    // A length and a chunked body at once: refused, nothing kept.
    peer_->route("/download_log",
                 Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n0\r\n\r\n"));
    QCOMPARE(dev_->getDevLogFile(), -1);
    QVERIFY(logFiles().isEmpty());
    // More than announced: the archive is the announced bytes, the rest is not part of the answer.
    peer_->route("/download_log",
                 Reply::paced(200, 1000, {QByteArray(1000, 'a') + QByteArray(4000, 'b')}, 0));
    LogCapture log;
    QCOMPARE(dev_->getDevLogFile(), 0);
    QCOMPARE(log.count(QtDebugMsg, "File size received = 1000"), 1);
    const QStringList files = logFiles();
    QCOMPARE(files.size(), 1);
    QFile f(logFolder() + "/" + files.first());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray(1000, 'a'));
}

void TestNetMode::logFolderUnwritable() {
    // "log" is a file: the archive cannot be opened, and the download ends there.
    QDir().mkpath(QFileInfo(logFolder()).path());
    QFile blocker(logFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    peer_->route("/download_log", Reply::fixed(200, QByteArray(5000, 'z')));
    LogCapture log;
    QCOMPARE(dev_->getDevLogFile(), -1);
    QCOMPARE(log.count(QtCriticalMsg, "Open file failed"), 1);
    QCOMPARE(log.count(QtDebugMsg, "File size received"), 0);
    QCOMPARE(QFileInfo(logFolder()).size(), 0);
    QVERIFY(QFile::remove(logFolder()));
}

// Checks that a refused call stops before the network: the peer sees no connection, and each
// refusal logs one warning.
void TestNetMode::guards() {
    LogCapture log;
    dev_->setInited(false);
    QVERIFY(dev_->getDevVersion().isNull());
    QCOMPARE(dev_->reqDevUpgrade(), -1);
    QCOMPARE(dev_->getDevLogFile(), -1);
    QCOMPARE(log.count(QtWarningMsg, "Device has not been inited"), 3);
    QCOMPARE(peer_->connections(), 0);
    // USB mode: the two network-only requests refuse.
    UvcDevice usb(nullptr, UvcDevice::DevModeUvc);
    // Set so that the mode is the reason for refusing, not the missing initialisation tested
    // above.
    usb.setInited(true);
    // Starts the count afresh, so the 2 below belongs to the two calls on the USB device.
    log.clear();
    QCOMPARE(usb.getDevLogFile(), -1);
    QVERIFY(!usb.reqDevReboot());
    QCOMPARE(log.count(QtWarningMsg, "Only supported in net mode"), 2);
    QCOMPARE(peer_->connections(), 0);
}

// Needs a host without an address that looks like a camera network; on a host that has one, the
// search could end differently.
void TestNetMode::initWithoutCameraNetwork() {
    // This host has no camera network ("<prefix>N.20"): five looks, then no camera and no request.
    UvcDevice net(nullptr, UvcDevice::DevModeNet);
    LogCapture log;
    QVERIFY(!net.initDev());
    QVERIFY(!net.inited());
    QCOMPARE(log.count(QtDebugMsg, "There is no new device inserted, will wait and try again"), 5);
    // This text is also the beginning of the message counted above, so the two are told apart by
    // level: five debug lines while searching and one critical line when giving up.
    QCOMPARE(log.count(QtCriticalMsg, "There is no new device inserted"), 1);
    QCOMPARE(peer_->connections(), 0);
}

// A core application is enough, since no window or font is involved.
QTEST_GUILESS_MAIN(TestNetMode)
#include "test_netmode.moc"
