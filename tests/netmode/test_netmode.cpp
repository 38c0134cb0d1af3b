/*
 * Drives UvcDevice in network mode against a fake HTTP peer on the loopback address. A test gives
 * the peer its answers, calls the device, and then compares the return value, the requests the
 * peer recorded, the captured log and the files left in the log folder. The device finds the peer
 * through the port in GlobalParams, which is shared by the whole process, so init sets it again
 * before each row. The peer has to be started before its port is read.
 */
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "support/FakeHttpPeer.h"
#include "support/LogCapture.h"
#include "uvc/UvcDevice.h"

#include <QDir>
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

// Hidden files are listed too, so a leftover whose name starts with a dot would also be noticed.
QStringList logFiles() {
    return QDir(logFolder()).entryList(QDir::Files | QDir::Hidden);
}
}  // namespace

// The failure tests wait for real time limits, so the time scale is lowered once for the whole
// run.
class TestNetMode : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void requestShape_data();
    void requestShape();
    void deviceInfo_data();
    void deviceInfo();
    void failures_data();
    void failures();
    void reboot_data();
    void reboot();
    void logDownload_data();
    void logDownload();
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

// Qt Test calls this before each data row, not just once per test function.
void TestNetMode::init() {
    peer_ = std::make_unique<FakeHttpPeer>();
    QVERIFY(peer_->start());
    // Has to be set each time, because the peer is new and because the "refused" row leaves a
    // closed port here.
    GlobalParams::get().devicePort = peer_->port();
    GlobalParams::get().hostPort = 10086;
    dev_ = std::make_unique<UvcDevice>(nullptr, UvcDevice::DevModeNet);
    dev_->setIp("127.0.0.1");
    // Marks the device as ready without the search for a camera network in initDev. Without it the
    // requests would be refused, as guards shows.
    dev_->setInited(true);
    // Starts with no log folder, so that the files found after a download come from the current
    // row.
    QDir(logFolder()).removeRecursively();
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

// The reply of the last row is a filler: that request goes to a closed port and does not reach the
// peer.
void TestNetMode::failures_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("refused");
    QTest::newRow("never answers") << Reply::silent() << false;
    QTest::newRow("500 with json") << json(R"({"errorcode":500})", 500) << false;
    QTest::newRow("json array") << json("[1,2]") << false;
    QTest::newRow("not json") << json("<html>") << false;
    QTest::newRow("refused") << Reply::silent() << true;
}

// Sends six requests against the same bad answer. Commands report -1 or false, and reads come back
// empty.
void TestNetMode::failures() {
    QFETCH(Reply, reply);
    QFETCH(bool, refused);
    peer_->route("/", reply);
    if (refused) {
        GlobalParams::get().devicePort = closedLoopbackPort();
    }
    const bool http500 = QTest::currentDataTag() == QByteArray("500 with json");
    LogCapture log;
    QCOMPARE(dev_->reqDevUpgrade(), -1);
    QCOMPARE(dev_->reqDevChangeIpAddr("192.168.90.10"), -1);
    // Reads keep what a JSON object gave; everything else reads empty.
    QCOMPARE(dev_->getDevVersion().isNull(), true);
    QCOMPARE(dev_->getDevUuid().isNull(), true);
    // The status code alone does not discard an answer: with status 500 the JSON object is still
    // returned, so the info is not empty. The version stays null there because the object has no
    // such field.
    QCOMPARE(dev_->getDevInfo().isEmpty(), !http500);
    QVERIFY(!dev_->reqDevReboot());
    if (QTest::currentDataTag() == QByteArray("json array")) {
        QVERIFY(log.count(QtCriticalMsg, "The response is an invalid json") >= 4);
    }
    if (refused) {
        QVERIFY(log.count(QtWarningMsg, "Connecting timeout: reqDevUpgrade failed") == 1);
    }
}

// The errorcode may be text or a number, so "200" and 200 both mean success. An answer without one
// counts as a failure, even though the HTTP status is 200.
void TestNetMode::reboot_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("ok");
    QTest::newRow("text 200") << QByteArray(R"({"errorcode":"200"})") << true;
    QTest::newRow("number 200") << QByteArray(R"({"errorcode":200})") << true;
    QTest::newRow("text 500") << QByteArray(R"({"errorcode":"500"})") << false;
    QTest::newRow("no errorcode") << QByteArray(R"({"a":1})") << false;
}

void TestNetMode::reboot() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, ok);
    peer_->route("/run_shell_script", json(answer));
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
