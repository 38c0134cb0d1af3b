/*
 * Checks telemetry end to end: simulated cameras on a simulated USB bus are read by the real
 * device layer, jobs on the global thread pool turn the readings into JSON, and a local HTTP peer
 * records what arrives. The cameras are plugged once and shared by the tests, while the peer and
 * the telemetry address are renewed before each test row. A test therefore writes the camera bytes
 * it depends on, runs a job until the pool is idle, and then looks at the recorded requests and
 * the captured log. The later tests call the record builders directly and compare single JSON
 * keys, without any HTTP.
 */
#include "TelemetryActionCases.h"
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "platform/Platform.h"
#include "sim/SimCamera.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimEnvironment.h"
#include "sim/SimTime.h"
#include "sim/handlers/SimCommandState.h"
#include "sim/usb/SimUsbBus.h"
#include "support/FakeHttpPeer.h"
#include "support/LogCapture.h"
#include "telemetry/TelemetryJobs.h"
#include "telemetry/TelemetryRecords.h"
#include "uvc/UvcDevices.h"
#include "uvc/UvcHotplug.h"

#include <QJsonDocument>
#include <QLocale>
#include <QSet>
#include <QSysInfo>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <memory>

using namespace zava::pc;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimCommandState;
using zava::sim::SimTraceEntry;
using zava::sim::SimTransferFault;
using Reply = FakeHttpPeer::Reply;
// Lets a Reply travel through a QTest data column, as answers_data() needs; the macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(FakeHttpPeer::Reply)
using StateType = PushDevUsageState::DevUsageStateType;

namespace {

// The cameras of the test, one per product type: dulo, dulo 4K, sarn, sarn 4K, vo.
struct Kind {
    // USB location the camera is plugged at; it must differ from camera to camera, and
    // unplugWhileRunning() uses one outside this table for its extra camera.
    uint32_t location;
    uint8_t product;   // row of the product table
    uint8_t platform;  // row of the platform table
};
// The position in this table is the "kind" the tests pass around, and it equals the product type
// the device layer must report: row 3 has to come up as product type 3. Reordering the rows breaks
// the kind numbers in the data tables.
const Kind kKinds[] = {
    {0x01100000, 2, 2}, {0x01200000, 2, 5}, {0x01300000, 4, 4}, {0x01400000, 4, 5}, {0x01500000, 3, 4}};

// The answer a job accepts without complaint: HTTP 200 with errorcode 200 in the body. The
// answers() test varies both parts.
const QByteArray kOk = R"({"errorcode":200,"reason":"OK"})";

// Builds a camera status block from {offset, value} pairs and leaves the other bytes zero.
// Two-byte fields are given low byte first, so {4, 0x2C}, {5, 1} is 0x012C = 300. Offsets have to
// stay within 0 to 59.
QByteArray status60(std::initializer_list<std::pair<int, int>> bytes) {
    QByteArray s(60, '\0');
    for (const auto& b : bytes) {
        s[b.first] = char(b.second);
    }
    return s;
}

}  // namespace

// Qt Test runs initTestCase() first and cleanupTestCase() last, calls init() before each data row,
// and takes the tests in the order of declaration. Camera state survives from one test to the
// next, so a test that leaves something unusual behind has to put it back.
class TestTelemetry : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void pushToServerPaths_data();
    void pushToServerPaths();
    void pushToServerUnknownType();
    void telemetryOff();
    void urlWithoutSlash_data();
    void urlWithoutSlash();
    void requestNotStarted();
    void connectTimeout();
    void urls_data();
    void urls();
    void flagWordPostsMainThenExt();
    void answers_data();
    void answers();
    void unplugWhileRunning();
    void stateTypes_data();
    void stateTypes();
    void duloMain_data();
    void duloMain();
    void sarnMain();
    void sarnBackground_data();
    void sarnBackground();
    void extended();
    void autoSleep_data();
    void autoSleep();
    void bootPosition();
    void presetsFallBack();
    void actionRecords_data();
    void actionRecords();
    void actionOutOfRange();
    void actionPosted();
    void upgradingCameraHasNoRecord();

private:
    QString snOf(int kind) const { return sns_[kind]; }
    // Looks the device up anew on each call; the pointer is null while no camera with that serial
    // number is in the device list.
    UvcDevices::DevicePtr dev(int kind) const { return UvcDevices::get().getDevBySn(sns_[kind]); }
    void setStatus(int kind, const QByteArray& bytes);
    int panTiltReads(int kind) const;
    void runJob(QRunnable* job);

    std::unique_ptr<zava::sim::SimUsbBus> bus_;
    // Runs parallel to sns_ and kKinds: the same index means the same camera in all three.
    QList<std::shared_ptr<SimCamera>> cams_;
    QStringList sns_;
    FakeHttpPeer* peer_ = nullptr;
};

// Sets up the shared cameras: bus first, then the hot-plug watch, then the cameras, so that their
// arrival is reported through the same path as a real plug-in.
void TestTelemetry::initTestCase() {
    // Qt can only queue a signal argument to another thread if its type is registered under the
    // name used in the signal.
    qRegisterMetaType<CameraStatus>("CameraStatus");
    // Fixes the number of jobs that can run side by side, whatever the machine's core count;
    // actionPosted() starts three at once.
    QThreadPool::globalInstance()->setMaxThreadCount(3);
    // Both clocks, the application's and the simulator's, are scaled together. Detection runs at
    // 0.05 and the tests at 0.2, which leaves the jobs' time limits more room than the plug-in
    // phase needs.
    TimeScale::setScale(0.05);
    zava::sim::SimTime::setScale(0.05);
    bus_ = std::make_unique<zava::sim::SimUsbBus>();
    zava::sim::installBus(*bus_);
    // The device list lives in this thread; the hot-plug thread reports to it.
    initMacDeviceNotification();
    for (const Kind& k : kKinds) {
        SimCameraConfig c = SimCameraConfig::camera(k.location);
        c.state.productIndex = k.product;
        c.state.platformIndex = k.platform;
        auto cam = bus_->plug(c);
        QVERIFY(cam);
        cams_.append(cam);
        // The serial number is taken from the simulated camera itself, so the lookups below do not
        // depend on the device layer having read it yet.
        sns_.append(QString::fromLatin1(cam->stateSnapshot().sn));
    }
    for (const QString& sn : sns_) {
        // Plugging returns before the device layer has opened the camera, so each serial number is
        // polled until it appears in the list.
        QTRY_VERIFY_WITH_TIMEOUT(!UvcDevices::get().getDevBySn(sn).isNull(), 30000);
    }
    // Proves that the product and platform rows chosen in kKinds give the product types the tests
    // take for granted; a wrong row fails here and not in some later record check.
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(dev(i)->getProductType(), i);
    }
    QCOMPARE(dev(4)->getProductType(), 4);
    TimeScale::setScale(0.2);
    zava::sim::SimTime::setScale(0.2);
}

// A new peer per row starts with no recorded requests or connections, so tests can compare
// absolute counts. It must be listening before its address is put into the global parameters.
void TestTelemetry::init() {
    delete peer_;
    peer_ = new FakeHttpPeer;
    QVERIFY(peer_->start());
    // The route "/" also answers longer paths: answers() replaces just this route and thereby
    // changes the reply to /dev/sarn/main_event/submit.
    peer_->route("/", Reply::fixed(200, kOk, {"Content-Type: application/json"}));
    GlobalParams::get().telemetryUrl = peer_->url("/");
}

// Takes the cameras away while the hot-plug watch still runs, and waits until each has left the
// device list before stopping the watch; the other way round the removals would have nobody to
// report them.
void TestTelemetry::cleanupTestCase() {
    delete peer_;
    for (const auto& cam : cams_) {
        bus_->unplug(cam->location());
    }
    for (const QString& sn : sns_) {
        QTRY_VERIFY_WITH_TIMEOUT(UvcDevices::get().getDevBySn(sn).isNull(), 30000);
    }
    deinitMacDeviceNotification();
    // The bus stays: the device list is destroyed only at exit.
    bus_.release();
}

// Replaces the whole status block under the camera's lock, since the simulator may be answering a
// transfer on another thread. Bytes set by an earlier test are gone afterwards, and the new block
// stays until the next call.
void TestTelemetry::setStatus(int kind, const QByteArray& bytes) {
    cams_[kind]->withLock([&](SimCamera& c) { c.ext<SimCommandState>().cameraStatus = bytes; });
}

// Counts the pan/tilt position reads in the camera's trace. Call clearTrace() before the code
// under test, or earlier reads are counted too.
int TestTelemetry::panTiltReads(int kind) const {
    int n = 0;
    for (const SimTraceEntry& e : cams_[kind]->trace()) {
        // Selector 0x0D with request 0x81 (GET_CUR) is the UVC read of the absolute pan and tilt;
        // the comparison yields 0 or 1, which is added to the count. Framed entries belong to the
        // command channel and are left out.
        n += e.kind == SimTraceEntry::Kind::Get && !e.framed && e.selector == 0x0D && e.bRequest == 0x81;
    }
    return n;
}

// Hands the job to the pool, which deletes it after the run as QRunnable does by default, so the
// caller must not touch it again. The wait keeps this thread's event loop turning and ends once
// the whole pool is idle, not just this job.
void TestTelemetry::runJob(QRunnable* job) {
    QThreadPool::globalInstance()->start(job, 0);
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 30000);
}

// ---- jobs
// ------------------------------------------------------------------------------------------------------

void TestTelemetry::pushToServerPaths_data() {
    // One row per push type, 0 to 4; the number is cast straight to the enum in the test.
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("0") << 0 << QByteArray("/dev/submit/");
    QTest::newRow("1") << 1 << QByteArray("/dev/status/submit/");
    QTest::newRow("2") << 2 << QByteArray("/dev/function/count/");
    QTest::newRow("3") << 3 << QByteArray("/dulocam/status/submit/");
    QTest::newRow("4") << 4 << QByteArray("/dulocam/devnum/stat/");
}

void TestTelemetry::pushToServerPaths() {
    QFETCH(int, type);
    QFETCH(QByteArray, path);
    // "country" and "system" are passed with dummy values to show that the job overwrites them
    // with the machine's own, while the unrelated key "k" must come through unchanged.
    runJob(new PushToServer(QJsonObject{{"country", "x"}, {"system", "y"}, {"k", 1}},
                            PushToServer::PushInfoType(type)));
    QCOMPARE(peer_->requests().size(), 1);
    const FakeHttpPeer::Recorded& r = peer_->requests().first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.target, path);
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    QCOMPARE(body.value("country").toString(), QLocale::countryToString(QLocale().country()));
    QCOMPARE(body.value("system").toString(), QSysInfo::productType() + QSysInfo::productVersion());
    QCOMPARE(body.value("k").toInt(), 1);
    QCOMPARE(r.headers.value("accept"), QByteArray("application/json"));
    QCOMPARE(r.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(r.headers.value("charset"), QByteArray("utf-8"));
    // Content-Length has to count the bytes of the encoded body, not characters; a localised
    // country name can make the two differ.
    QCOMPARE(r.headers.value("content-length").toInt(), r.body.size());
    // The body must be compact JSON; Qt's indented form would contain line breaks.
    QVERIFY(!r.body.contains('\n'));
}

void TestTelemetry::pushToServerUnknownType() {
    LogCapture log;
    // A default-constructed job carries type 5, one past the last known type, and so ends in the
    // same error as the arbitrary 77. Neither may open a connection.
    runJob(new PushToServer());
    runJob(new PushToServer(QJsonObject{{"a", 1}}, PushToServer::PushInfoType(77)));
    QCOMPARE(log.count(QtCriticalMsg, "Unknown type = 5"), 1);
    QCOMPARE(log.count(QtCriticalMsg, "Unknown type = 77"), 1);
    QCOMPARE(peer_->connections(), 0);
}

void TestTelemetry::telemetryOff() {
    // An empty address is the off switch. It is read when a job runs, and init() sets a usable one
    // again for the next row.
    GlobalParams::get().telemetryUrl.clear();
    LogCapture log;
    runJob(new PushToServer(QJsonObject{{"a", 1}}, PushToServer::DevSubmit));
    QCOMPARE(log.count(QtInfoMsg, "Telemetry is off"), 1);
    log.clear();
    // Empties the trace so that the size check below covers this job alone.
    cams_[0]->clearTrace();
    runJob(
        new PushDevUsageState(snOf(0), PushDevUsageState::MainStateFlag | PushDevUsageState::ExtStateFlag));
    // One line for the job although two records were asked for: the address is checked before the
    // flags are worked through.
    QCOMPARE(log.count(QtInfoMsg, "Telemetry is off"), 1);
    // Not even the camera is asked.
    QCOMPARE(cams_[0]->trace().size(), 0);
    log.clear();
    // The other form of the job, with a finished record and its type, obeys the switch as well.
    runJob(new PushDevUsageState(QJsonObject{{"sn", snOf(0)}, {"a", 1}}, StateType(2)));
    QCOMPARE(log.count(QtInfoMsg, "Telemetry is off"), 1);
    QCOMPARE(peer_->connections(), 0);
}

void TestTelemetry::urlWithoutSlash_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QByteArray>("prefix");
    QTest::newRow("host only") << "" << QByteArray("/");
    QTest::newRow("with a path") << "/collect" << QByteArray("/collect/");
    // The trailing blank follows the slash, so the address has to be trimmed before it is checked
    // for a final slash; otherwise a second slash would be added after the blank.
    QTest::newRow("spaces around") << "/collect/ " << QByteArray("/collect/");
}

void TestTelemetry::urlWithoutSlash() {
    QFETCH(QString, base);
    QFETCH(QByteArray, prefix);
    // Built by hand because the peer's own url("/") already ends in a slash, which is the case
    // this test must avoid.
    GlobalParams::get().telemetryUrl = QStringLiteral("http://127.0.0.1:%1").arg(peer_->port()) + base;
    runJob(new PushToServer(QJsonObject{{"a", 1}}, PushToServer::DevFunctionCount));
    // Both job classes build their addresses separately, so each is tried. Type 103 is base 100
    // (sarn) plus 3 (ext_event); the serial number has to belong to an open camera or there would
    // be no address at all.
    runJob(new PushDevUsageState(QJsonObject{{"sn", snOf(2)}, {"a", 1}}, StateType(103)));
    QCOMPARE(peer_->requests().size(), 2);
    QCOMPARE(peer_->requests().at(0).target, prefix + "dev/function/count/");
    QCOMPARE(peer_->requests().at(1).target, prefix + "dev/sarn/ext_event/submit");
}

void TestTelemetry::requestNotStarted() {
    // A service address the client cannot use: one line, and the job ends without waiting for its limits.
    for (const QString& url : {QStringLiteral("ftp://127.0.0.1:%1/"), QStringLiteral("http://:%1/")}) {
        // The first address has a scheme other than HTTP, the second has an empty host; in both,
        // the request fails before a connection is attempted.
        GlobalParams::get().telemetryUrl = url.arg(peer_->port());
        LogCapture log;
        TimeScale::setScale(10);  // a 60 s limit: waiting for it would outlast the wait below
        QThreadPool::globalInstance()->start(
            new PushToServer(QJsonObject{{"a", 1}}, PushToServer::DevSubmit));
        QThreadPool::globalInstance()->start(
            new PushDevUsageState(QJsonObject{{"sn", snOf(2)}, {"a", 1}}, StateType(102)));
        // The result is kept in a variable so that the time scale is back at 0.2 before a check
        // can leave the function; a scale of 10 would slow down the tests that follow. The 20 s
        // wait is shorter than the stretched limit, which is how an early end is told from a
        // timeout.
        const bool ended =
            QTest::qWaitFor([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }, 20000);
        TimeScale::setScale(0.2);
        QVERIFY2(ended, qPrintable(GlobalParams::get().telemetryUrl));
        // One line from each of the two jobs; the capture is created inside the loop, so the count
        // starts again for the second address.
        QCOMPARE(log.count(QtCriticalMsg, "Start http client request failed"), 2);
    }
    QCOMPARE(peer_->connections(), 0);
}

void TestTelemetry::connectTimeout() {
    // No connection comes up: each exchange warns once and nothing is retried.
    BlackHolePort hole;
    QVERIFY(hole.isValid());
    GlobalParams::get().telemetryUrl = QStringLiteral("http://127.0.0.1:%1/").arg(hole.port());
    LogCapture log;
    runJob(new PushToServer(QJsonObject{{"a", 1}}, PushToServer::DevSubmit));
    QCOMPARE(log.count(QtWarningMsg, "Connecting timeout: PushToServer failed"), 1);
    // The flag word asks for the main and the extended record, and each is its own exchange with
    // its own warning, even after the first one has failed.
    runJob(new PushDevUsageState(snOf(0), 196608));
    QCOMPARE(log.count(QtWarningMsg, "Connecting timeout: PushDevUsageState failed"), 2);
    // 1 from PushToServer plus 2 from PushDevUsageState; a retry would raise the total.
    QCOMPARE(log.count(QtWarningMsg, "Connecting timeout"), 3);
    // A refused connection warns the same way.
    GlobalParams::get().telemetryUrl = QStringLiteral("http://127.0.0.1:%1/").arg(closedLoopbackPort());
    log.clear();
    runJob(new PushDevUsageState(QJsonObject{{"sn", snOf(2)}, {"a", 1}}, StateType(102)));
    QCOMPARE(log.count(QtWarningMsg, "Connecting timeout: PushDevUsageState failed"), 1);
    QCOMPARE(peer_->connections(), 0);
}

void TestTelemetry::urls_data() {
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QString>("path");
    const char* const products[] = {"dulo", "dulo4k", "sarn", "sarn4k"};
    // A state type is the product's base plus the record kind: 104 (sarn 4K) + 3 (ext_event) =
    // 107, giving dev/sarn4k/ext_event/submit.
    const quint32 bases[] = {0, 4, 100, 104};
    const char* const kinds[] = {"main_status", "ext_status", "main_event", "ext_event"};
    for (int p = 0; p < 4; ++p) {
        for (int k = 0; k < 4; ++k) {
            QTest::addRow("%u", bases[p] + k)
                << quint32(bases[p] + k) << QStringLiteral("dev/%1/%2/submit").arg(products[p], kinds[k]);
        }
    }
    // The edges of the valid ranges: 8 follows the last dulo 4K type, 99 precedes the first sarn
    // type and 108 follows the last sarn 4K type. 3000 lies far outside.
    for (quint32 none : {8u, 99u, 108u, 3000u}) {
        QTest::addRow("%u", none) << none << QString();
    }
}

void TestTelemetry::urls() {
    QFETCH(quint32, type);
    QFETCH(QString, path);
    LogCapture log;
    // The dulo camera's serial number is used for every type: the path follows from the type
    // alone, and the camera merely has to be open.
    PushDevUsageState open(QJsonObject{{"sn", snOf(0)}}, StateType(type));
    const QString url = open.getUrl(StateType(type));
    QCOMPARE(url, path.isEmpty() ? QString() : peer_->url("/") + path);
    QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("Unknown type = %1").arg(type)), path.isEmpty() ? 1 : 0);
    // No open camera with that serial number: no address and no message.
    log.clear();
    // The missing camera is noticed before the type is judged, so even an unknown type such as 99
    // logs nothing here.
    PushDevUsageState gone(QJsonObject{{"sn", "NOSUCHCAMERA00"}}, StateType(type));
    QCOMPARE(gone.getUrl(StateType(type)), QString());
    QCOMPARE(log.count(QtCriticalMsg), 0);
}

void TestTelemetry::flagWordPostsMainThenExt() {
    // Status byte 9 holds the run state of a dulo camera; 3 reads back as "Sleep" below.
    setStatus(0, status60({{9, 3}}));
    // 196608 is 0x30000, two flag bits in the upper half of the word. One job handles both in
    // turn, so the order of the two requests is fixed and can be checked by index.
    runJob(new PushDevUsageState(snOf(0), 196608));
    QCOMPARE(peer_->requests().size(), 2);
    QCOMPARE(peer_->requests().at(0).target, QByteArray("/dev/dulo/main_status/submit"));
    QCOMPARE(peer_->requests().at(1).target, QByteArray("/dev/dulo/ext_status/submit"));
    const QJsonObject main = QJsonDocument::fromJson(peer_->requests().at(0).body).object();
    QCOMPARE(main.value("state").toString(), QString("Sleep"));
    QCOMPARE(main.value("sn").toString(), snOf(0));
    QVERIFY(QJsonDocument::fromJson(peer_->requests().at(1).body).object().contains("preset_3_used"));
    // A camera without records: nothing posted.
    runJob(new PushDevUsageState(snOf(4), 196608));
    // The count is still the 2 of the first job, so the vo camera added nothing.
    QCOMPARE(peer_->requests().size(), 2);
}

void TestTelemetry::answers_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("critical");
    QTest::newRow("ok") << Reply::fixed(200, kOk) << QString();
    QTest::newRow("errorcode 500") << Reply::fixed(200, R"({"errorcode":500,"reason":"x"})")
                                   << QString("Error reason = \"x\"");
    // A missing errorcode counts as an error just like a wrong one; a missing reason is then
    // logged as an empty text.
    QTest::newRow("no errorcode") << Reply::fixed(200, R"({"reason":"y"})")
                                  << QString("Error reason = \"y\"");
    QTest::newRow("no errorcode, no reason")
        << Reply::fixed(200, R"({"a":1})") << QString("Error reason = \"\"");
    QTest::newRow("not json") << Reply::fixed(200, "<html>") << QString("The response is an invalid json");
    // An HTTP error status is not reported as critical, even though the body holds an errorcode
    // that would be with status 200.
    QTest::newRow("http 500") << Reply::fixed(500, R"({"errorcode":500,"reason":"z"})") << QString();
}

void TestTelemetry::answers() {
    QFETCH(Reply, reply);
    QFETCH(QString, critical);
    peer_->route("/", reply);
    LogCapture log;
    runJob(new PushDevUsageState(QJsonObject{{"sn", snOf(2)}, {"action", "x"}}, StateType(102)));
    QCOMPARE(peer_->requestsTo("/dev/sarn/main_event/submit"), 1);
    // With no text expected, no critical line of any kind is allowed; otherwise the expected one
    // must appear exactly once.
    if (critical.isEmpty()) {
        QCOMPARE(log.count(QtCriticalMsg), 0);
    } else {
        QCOMPARE(log.count(QtCriticalMsg, critical), 1);
    }
    log.clear();
    // The same reply goes to the other job class, which has to judge it the same way.
    runJob(new PushToServer(QJsonObject{{"a", 1}}, PushToServer::DevSubmit));
    QCOMPARE(critical.isEmpty() ? log.count(QtCriticalMsg) : log.count(QtCriticalMsg, critical),
             critical.isEmpty() ? 0 : 1);
}

void TestTelemetry::unplugWhileRunning() {
    // A camera that leaves while a job reads it: the job finishes on the object it holds.
    SimCameraConfig c = SimCameraConfig::camera(0x01600000);
    // Same rows as kind 0, hence a plain dulo camera with both records. It is kept out of cams_
    // because it is gone again before the test ends.
    c.state.productIndex = 2;
    c.state.platformIndex = 2;
    TimeScale::setScale(0.05);
    auto cam = bus_->plug(c);
    const QString sn = QString::fromLatin1(cam->stateSnapshot().sn);
    QTRY_VERIFY_WITH_TIMEOUT(!UvcDevices::get().getDevBySn(sn).isNull(), 30000);
    TimeScale::setScale(0.2);
    // Slows down the transfers on selector 7, the one presetsFallBack() uses to break preset
    // reads. The extended record reads the presets, so the job is still busy with the camera when
    // it is unplugged.
    SimTransferFault slow;
    slow.kind = SimTransferFault::Kind::Block;
    slow.selector = 7;
    slow.value = 300;
    slow.times = -1;
    cam->addTransferFault(slow);
    QThreadPool::globalInstance()->start(new PushDevUsageState(sn, 196608), 0);
    // The first request is the main record; once it has arrived, the job is on its way into the
    // slowed extended part.
    QTRY_VERIFY_WITH_TIMEOUT(peer_->requests().size() >= 1, 30000);
    bus_->unplug(0x01600000);
    QTRY_VERIFY_WITH_TIMEOUT(UvcDevices::get().getDevBySn(sn).isNull(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 30000);
    // Whatever was posted is a complete record.
    for (const auto& r : peer_->requests()) {
        const QJsonObject o = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(o.value("sn").toString(), sn);
        QVERIFY(o.contains(r.target.contains("main") ? "state" : "preset_3_used"));
    }
}

// ---- records
// ---------------------------------------------------------------------------------------------------

void TestTelemetry::stateTypes_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<quint32>("main");
    QTest::addColumn<quint32>("ext");
    QTest::addColumn<quint32>("mainEvent");
    QTest::addColumn<quint32>("extEvent");
    QTest::newRow("dulo") << 0 << 0u << 1u << 2u << 3u;
    QTest::newRow("dulo 4K") << 1 << 4u << 5u << 6u << 7u;
    QTest::newRow("sarn") << 2 << 100u << 101u << 102u << 103u;
    QTest::newRow("sarn 4K") << 3 << 104u << 105u << 106u << 107u;
    // 108 is the value for "no type": the vo camera is open but has no records, and an unknown
    // serial number gives the same result.
    QTest::newRow("vo") << 4 << 108u << 108u << 108u << 108u;
    QTest::newRow("not open") << -1 << 108u << 108u << 108u << 108u;
}

void TestTelemetry::stateTypes() {
    QFETCH(int, kind);
    QFETCH(quint32, main);
    QFETCH(quint32, ext);
    QFETCH(quint32, mainEvent);
    QFETCH(quint32, extEvent);
    const QString sn = kind < 0 ? QString("NOSUCHCAMERA00") : snOf(kind);
    // Starts with a leftover key so that the empty results below prove that the functions clear
    // the object, not just that they add nothing.
    QJsonObject out{{"stale", 1}};
    QCOMPARE(quint32(getMainStateInfo(sn, out)), main);
    QCOMPARE(out.isEmpty(), main == 108);
    QCOMPARE(quint32(getExtStateInfo(sn, out)), ext);
    QCOMPARE(out.isEmpty(), ext == 108);
    // The divider splits the actions: those before it are main events, the divider itself and
    // those after it are extended events. The four calls test both sides.
    QCOMPARE(quint32(getActionType(sn, GimbalReset)), mainEvent);
    QCOMPARE(quint32(getActionType(sn, SetBackgroundReplacementImageIndex)), mainEvent);
    QCOMPARE(quint32(getActionType(sn, ActionDividerLine)), extEvent);
    QCOMPARE(quint32(getActionType(sn, ActionButt)), extEvent);
}

void TestTelemetry::duloMain_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("tracking");
    // Zoom is linear from raw 100 (factor 1) to raw 500 (the product's maximum, 2 or 4 here). Raw
    // 300 is halfway: 1 + 0.5 * (2 - 1) = 1.5 for dulo and 1 + 0.5 * (4 - 1) = 2.5 for dulo 4K.
    QTest::addColumn<QString>("zoom");
    // Raw zoom 100..500 on the simulated camera.
    QTest::newRow("sleep, bottom") << 0 << status60({{9, 3}, {4, 100}}) << "Sleep"
                                   << "NO"
                                   << "1";
    QTest::newRow("privacy, tracking, half")
        << 0 << status60({{9, 4}, {0, 1}, {4, 0x2C}, {5, 1}}) << "PRIVACY"
        << "YES"
        << "1.5";
    QTest::newRow("normal, top") << 0 << status60({{9, 0}, {4, 0xF4}, {5, 1}}) << "NORMAL"
                                 << "NO"
                                 << "2";
    QTest::newRow("4K top") << 1 << status60({{4, 0xF4}, {5, 1}}) << "NORMAL"
                            << "NO"
                            << "4";
    QTest::newRow("4K half") << 1 << status60({{4, 0x2C}, {5, 1}}) << "NORMAL"
                             << "NO"
                             << "2.5";
}

void TestTelemetry::duloMain() {
    QFETCH(int, kind);
    QFETCH(QByteArray, status);
    QFETCH(QString, state);
    QFETCH(QString, tracking);
    QFETCH(QString, zoom);
    setStatus(kind, status);
    const QJsonObject o = duloMainStateInfo(snOf(kind));
    QCOMPARE(o.value("sn").toString(), snOf(kind));
    QCOMPARE(o.value("version").toString(), QString("3.0.0.16"));
    QCOMPARE(o.value("platform").toString(), dev(kind)->devInfo().value("platform").toString());
    QCOMPARE(o.value("state").toString(), state);
    QCOMPARE(o.value("tracking").toString(), tracking);
    QCOMPARE(o.value("pos_z").toString(), zoom);
    QCOMPARE(o.value("auto_framing").toString(), QString("OFF"));
    int32_t pan = 0, tilt = 0;
    // The expected position is read live from the camera, so the test holds wherever the gimbal
    // stands. The record carries the raw numbers as text.
    QCOMPARE(dev(kind)->uvcPanTiltAbsoluteControlGet(pan, tilt), 0);
    QCOMPARE(o.value("pos_p").toString(), QString::number(pan));
    QCOMPARE(o.value("pos_t").toString(), QString::number(tilt));
}

void TestTelemetry::sarnMain() {
    // Sarn uses other offsets than dulo: byte 0 is 2 for auto framing, byte 2 is 4 for privacy,
    // and the raw zoom starts at byte 8.
    setStatus(2, status60({{0, 2}, {2, 4}, {8, 100}}));
    cams_[2]->clearTrace();
    const QJsonObject o = sarnMainStateInfo(snOf(2));
    QCOMPARE(o.value("state").toString(), QString("PRIVACY"));
    QCOMPARE(o.value("auto_framing").toBool(), true);
    QCOMPARE(o.value("background_enabled").toBool(), false);
    QCOMPARE(o.value("view").toString(), QString("OFF"));
    QCOMPARE(o.value("crop_cx").toString(), QString("OFF"));
    QCOMPARE(o.value("crop_cy").toString(), QString("OFF"));
    QCOMPARE(o.value("zoom_ratio").toString(), QString("1"));
    // While auto framing is on, the crop is "OFF" without asking the camera for its position.
    QCOMPARE(panTiltReads(2), 0);
    // Out of auto framing the crop is the pan and tilt, read once.
    setStatus(2, status60({{0, 1}, {8, 0xF4}, {9, 1}}));
    cams_[2]->clearTrace();
    const QJsonObject p = sarnMainStateInfo(snOf(2));
    // Both crop values must come from a single read, so they belong to the same moment.
    QCOMPARE(panTiltReads(2), 1);
    QCOMPARE(p.value("view").toString(), QString("1"));
    QCOMPARE(p.value("background_enabled").toBool(), true);
    QCOMPARE(p.value("zoom_ratio").toString(), QString("2"));
    QVERIFY(p.value("crop_cx").toString() != "OFF");
}

void TestTelemetry::sarnBackground_data() {
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("blur");
    QTest::addColumn<QString>("green");
    QTest::addColumn<QString>("image");
    // Byte 5 selects one background effect at a time, so at most one of the three keys differs
    // from "OFF".
    QTest::newRow("green") << 1 << "OFF"
                           << "GREEN"
                           << "OFF";
    QTest::newRow("blue") << 3 << "OFF"
                          << "BLUE"
                          << "OFF";
    QTest::newRow("image") << 17 << "OFF"
                           << "OFF"
                           << "ON";
    QTest::newRow("blur") << 18 << "9"
                          << "OFF"
                          << "OFF";
    QTest::newRow("none") << 0 << "OFF"
                          << "OFF"
                          << "OFF";
}

void TestTelemetry::sarnBackground() {
    QFETCH(int, option);
    QFETCH(QString, blur);
    QFETCH(QString, green);
    QFETCH(QString, image);
    // Byte 6, the blur strength, is 9 in every row; it may show up only for option 18, the other
    // options have to ignore it.
    setStatus(3, status60({{0, 1}, {5, option}, {6, 9}}));
    const QJsonObject o = sarnMainStateInfo(snOf(3));
    QCOMPARE(o.value("background_blur").toString(), blur);
    QCOMPARE(o.value("background_green_color").toString(), green);
    QCOMPARE(o.value("background_replacement_image_index").toString(), image);
}

void TestTelemetry::extended() {
    // A dulo camera that is not 4K: no 4K keys; auto-sleep -5 is off.
    setStatus(0, status60({{10, 0xFB}, {11, 0xFF}, {3, 1}, {7, 1}, {8, 0}}));
    QJsonObject o = duloExtStateInfo(snOf(0));
    for (const char* key : {"hdr", "auto_focus", "face_focus", "landscape_or_portrait"}) {
        QVERIFY2(!o.contains(key), key);
    }
    QCOMPARE(o.value("auto_sleep").toString(), QString("OFF"));
    QCOMPARE(o.value("anti_flicker").toString(), QString("50Hz"));
    QCOMPARE(o.value("face_ae").toBool(), true);
    QCOMPARE(o.value("noise_cancellation").toBool(), false);
    for (const char* key : {"white_balance", "brightness", "contrast", "saturation", "sharpness", "hue",
                            "init_pos_p", "init_pos_t", "init_pos_z", "tracking_mode"}) {
        QVERIFY2(o.contains(key), key);
    }
    // A 4K dulo camera in portrait: the tracking mode comes from the fourth AI byte.
    cams_[1]->withLock([](SimCamera& c) {
        c.ext<SimCommandState>().trackingMode = 1;
        c.state().buttonSwitch = 0;
    });
    // 0x012C = 300 seconds of auto-sleep, byte 12 = 1 for portrait, byte 6 = 1 for HDR and byte 3
    // = 2 for 60 Hz.
    setStatus(1, status60({{10, 0x2C}, {11, 0x01}, {12, 1}, {6, 1}, {3, 2}}));
    o = duloExtStateInfo(snOf(1));
    QCOMPARE(o.value("tracking_mode").toString(), QString("NORMAL"));
    QCOMPARE(o.value("landscape_or_portrait").toString(), QString("PORTRAIT"));
    QCOMPARE(o.value("hdr").toBool(), true);
    QCOMPARE(o.value("auto_sleep").toString(), QString("300s"));
    QCOMPARE(o.value("anti_flicker").toString(), QString("60Hz"));
    QVERIFY(o.contains("auto_focus"));
    QVERIFY(o.contains("face_focus"));
    // The same camera in landscape: the third AI byte.
    setStatus(1, status60({{12, 0}}));
    QCOMPARE(duloExtStateInfo(snOf(1)).value("tracking_mode").toString(), QString("HEADROOM"));
    // Sarn: auto-sleep at the odd offset, no dulo-only keys.
    setStatus(2, status60({{15, 0x2C}, {16, 0x01}, {14, 1}, {7, 0}}));
    o = sarnExtStateInfo(snOf(2));
    QCOMPARE(o.value("auto_sleep").toString(), QString("300s"));
    QCOMPARE(o.value("noise_cancellation").toBool(), true);
    QCOMPARE(o.value("anti_flicker").toString(), QString("OFF"));
    for (const char* key : {"tracking_mode", "landscape_or_portrait", "init_pos_p", "preset_1_used", "hdr"}) {
        QVERIFY2(!o.contains(key), key);
    }
}

void TestTelemetry::autoSleep_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::addColumn<QString>("text");
    // Dulo: bytes 10-11, signed.
    QTest::newRow("dulo 0") << 0 << 0 << 0 << "OFF";
    QTest::newRow("dulo 1") << 0 << 1 << 0 << "1s";
    QTest::newRow("dulo 256") << 0 << 0 << 1 << "256s";
    // The largest signed value, 0x7FFF; the next bit pattern, 0x8000, is -32768 and therefore off.
    QTest::newRow("dulo 32767") << 0 << 0xFF << 0x7F << "32767s";
    QTest::newRow("dulo -1") << 0 << 0xFF << 0xFF << "OFF";
    QTest::newRow("dulo -32768") << 0 << 0 << 0x80 << "OFF";
    // Sarn: bytes 15-16, unsigned.
    QTest::newRow("sarn 0") << 2 << 0 << 0 << "OFF";
    QTest::newRow("sarn 1") << 2 << 1 << 0 << "1s";
    QTest::newRow("sarn 65535") << 2 << 0xFF << 0xFF << "65535s";
    // The same bytes that switch a dulo camera's auto-sleep off are a valid 32768 seconds on sarn.
    QTest::newRow("sarn 32768") << 2 << 0 << 0x80 << "32768s";
}

void TestTelemetry::autoSleep() {
    QFETCH(int, kind);
    QFETCH(int, low);
    QFETCH(int, high);
    QFETCH(QString, text);
    // The field's offset depends on the product, and the low byte comes first.
    const int at = kind == 0 ? 10 : 15;
    setStatus(kind, status60({{at, low}, {at + 1, high}}));
    const QJsonObject o = kind == 0 ? duloExtStateInfo(snOf(kind)) : sarnExtStateInfo(snOf(kind));
    QCOMPARE(o.value("auto_sleep").toString(), text);
}

void TestTelemetry::bootPosition() {
    // Four distinct boot values: pan is the third, tilt the second, zoom the fourth; the first is unused.
    cams_[0]->withLock([](SimCamera& c) {
        float* pos = c.ext<SimCommandState>().bootPos;
        pos[0] = 9.5f;
        pos[1] = -12.345f;
        pos[2] = 45.678f;
        pos[3] = 1.5f;
    });
    const QJsonObject o = duloExtStateInfo(snOf(0));
    // Boot positions are rounded to two decimals and keep trailing zeros, as 1.5 becoming "1.50"
    // shows; preset values below are written in their short form.
    QCOMPARE(o.value("init_pos_p").toString(), QString("45.68"));
    QCOMPARE(o.value("init_pos_t").toString(), QString("-12.35"));
    QCOMPARE(o.value("init_pos_z").toString(), QString("1.50"));
    // Back to zero, since later tests use the same camera.
    cams_[0]->withLock([](SimCamera& c) {
        float* pos = c.ext<SimCommandState>().bootPos;
        std::fill(pos, pos + 4, 0.0f);
    });
}

void TestTelemetry::presetsFallBack() {
    // Run for dulo and dulo 4K, as both have presets.
    for (int kind : {0, 1}) {
        UvcPreSetPosInfo first;
        first.id = 0;
        // Presets are stored in hundredths: 1250 is reported as "12.5", -300 as "-3" and zoom 150
        // as "1.5". Id 0 appears under the key preset_1.
        first.p = 1250;
        first.t = -300;
        first.z = 150;
        first.nameLen = 1;
        first.name[0] = 'a';
        QCOMPARE(dev(kind)->presetPositionAdd(&first), 0);
        // All three read: the camera's values.
        QJsonObject o = duloExtStateInfo(snOf(kind));
        QCOMPARE(o.value("preset_1_pos_p").toString(), QString("12.5"));
        QCOMPARE(o.value("preset_1_pos_t").toString(), QString("-3"));
        QCOMPARE(o.value("preset_1_pos_z").toString(), QString("1.5"));
        QCOMPARE(o.value("preset_1_used").toBool(), true);
        // The second read fails: every preset from the remembered ones, here none.
        SimTransferFault fail;
        fail.kind = SimTransferFault::Kind::Fail;
        fail.selector = 7;
        fail.direction = SimTransferFault::Direction::Set;
        // Lets the first matching request pass and fails the next, so preset 1 is read
        // successfully and preset 2 is not.
        fail.skip = 1;
        cams_[kind]->addTransferFault(fail);
        o = duloExtStateInfo(snOf(kind));
        for (int n = 1; n <= 3; ++n) {
            const QString key = QStringLiteral("preset_%1").arg(n);
            // Preset 1 shows the defaults too, although its own read worked: a record never mixes
            // values from the camera with remembered ones. The default zoom is 1, not 0.
            QCOMPARE(o.value(key + "_pos_p").toString(), QString("0"));
            QCOMPARE(o.value(key + "_pos_t").toString(), QString("0"));
            QCOMPARE(o.value(key + "_pos_z").toString(), QString("1"));
            QCOMPARE(o.value(key + "_used").toBool(), false);
        }
    }
}

void TestTelemetry::actionRecords_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QJsonValue>("data");  // undefined: no "data" key
    QTest::addColumn<QString>("comment");
    QTest::addColumn<int>("source");
    QTest::addColumn<QString>("trigger");
    // Indexed by the action source, 0 to 3; the fifth entry stands for a source without a name,
    // which yields an empty trigger.
    const char* const triggers[] = {"MOUSE", "KEY", "REMOTE", "DEVICE", ""};
    const QList<ActionCase> cases = actionCases();
    QSet<int> seen;
    for (int i = 0; i < cases.size(); ++i) {
        const ActionCase& c = cases[i];
        seen.insert(c.action);
        // The source is not part of a case but cycles with its position, so case 7 gets 7 % 5 = 2,
        // "REMOTE". Inserting a case shifts the sources of those after it.
        QTest::newRow(c.tag) << c.action << QString(c.text) << c.values << c.data << c.comment << i % 5
                             << QString(triggers[i % 5]);
    }
    // Counts distinct actions, so a new action without a case in the list fails here; ActionButt
    // itself needs one too, hence the + 1.
    QCOMPARE(seen.size(), int(ActionButt) + 1);
}

void TestTelemetry::actionRecords() {
    QFETCH(int, action);
    QFETCH(QString, text);
    QFETCH(QVariantList, values);
    QFETCH(QJsonValue, data);
    QFETCH(QString, comment);
    QFETCH(int, source);
    QFETCH(QString, trigger);
    // The gimbal stands where the gimbal-position rule can be told apart from other values.
    cams_[0]->withLock([](SimCamera& c) {
        // Two little-endian 32-bit numbers, pan 36000 and tilt -7200, the position the expected
        // records are written for. It is set again for every row because an earlier test may have
        // moved the gimbal.
        c.ext<SimCommandState>().controls[{int(zava::sim::SimUnit::CameraTerminal), 0x0D}].cur =
            QByteArray::fromHex("a08c0000e0e3ffff");
    });
    QJsonObject o;
    QVERIFY(actionEventRecord(snOf(0), ActionType(action), ActionSourceType(source), "c", values[0],
                              values[1], values[2], values[3], o));
    QCOMPARE(o.value("sn").toString(), snOf(0));
    QCOMPARE(o.value("platform"), dev(0)->devInfo().value("platform"));
    QCOMPARE(o.value("version").toString(), dev(0)->version());
    QCOMPARE(o.value("action").toString(), text);
    QCOMPARE(o.value("trigger").toString(), trigger);
    QCOMPARE(o.value("comment").toString(), comment);
    QCOMPARE(o.contains("data"), !data.isUndefined());
    if (!data.isUndefined()) {
        // Value and form: a text stays a text, the number rule gives a JSON number.
        QCOMPARE(o.value("data").type(), data.type());
        QCOMPARE(o.value("data"), data);
    }
    // The six keys checked above plus "data" where there is one; an additional key in the record
    // would fail here.
    QCOMPARE(o.size(), data.isUndefined() ? 6 : 7);
    // Below 21 a main event of the dulo camera, from 21 on an extended one.
    QCOMPARE(quint32(getActionType(snOf(0), ActionType(action))), action < 21 ? 2u : 3u);
}

void TestTelemetry::actionOutOfRange() {
    QJsonObject o;
    // An action outside the enum, above or below, is refused and the output object stays
    // untouched.
    QVERIFY(!actionEventRecord(snOf(0), ActionType(60), Mouse, "c", {}, {}, {}, {}, o));
    QVERIFY(!actionEventRecord(snOf(0), ActionType(-1), Mouse, "c", {}, {}, {}, {}, o));
    QVERIFY(o.isEmpty());
    // An unknown source, by contrast, is no reason to refuse the record; it just leaves the
    // trigger empty.
    QVERIFY(actionEventRecord(snOf(0), GimbalReset, ActionSourceType(9), "c", {}, {}, {}, {}, o));
    QCOMPARE(o.value("trigger").toString(), QString(""));
    QVERIFY(actionEventRecord(snOf(0), GimbalReset, SourceButt, "c", {}, {}, {}, {}, o));
    QCOMPARE(o.value("trigger").toString(), QString(""));
    QVERIFY(!actionEventRecord("NOSUCHCAMERA00", GimbalReset, Mouse, "c", {}, {}, {}, {}, o));
    devActionToServer(snOf(0), ActionType(60), Mouse, "c", {}, {}, {}, {}, {});
    // Waits for the pool first, as a job started by mistake could otherwise connect after the
    // check.
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 30000);
    QCOMPARE(peer_->connections(), 0);
}

void TestTelemetry::actionPosted() {
    // On a sarn 4K camera, HDR is an extended event and waking a main event, so the two calls
    // reach different paths. The jobs may run at the same time; their order is left unchecked.
    devActionToServer(snOf(3), SetHdrEnabled, Remote, "c", true, {}, {}, {}, {});
    devActionToServer(snOf(3), ToWake, Device, "c", 1, {}, {}, {}, {});
    // A camera without records: a job that posts nothing.
    devActionToServer(snOf(4), ToWake, Device, "c", 1, {}, {}, {}, {});
    QTRY_VERIFY_WITH_TIMEOUT(peer_->requests().size() == 2, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 30000);
    QCOMPARE(peer_->requestsTo("/dev/sarn4k/ext_event/submit"), 1);
    QCOMPARE(peer_->requestsTo("/dev/sarn4k/main_event/submit"), 1);
    // Checked again once the pool is idle, because the vo camera's job could still have been
    // running when the second request came in.
    QCOMPARE(peer_->requests().size(), 2);
}

void TestTelemetry::upgradingCameraHasNoRecord() {
    dev(2)->setDevMode(UvcDevice::DevModeUpgrading);
    QJsonObject out;
    // The type is still found while the camera is upgrading, but the record is empty, and an empty
    // record must not be posted.
    QCOMPARE(quint32(getMainStateInfo(snOf(2), out)), 100u);
    QVERIFY(out.isEmpty());
    QCOMPARE(quint32(getExtStateInfo(snOf(2), out)), 101u);
    QVERIFY(out.isEmpty());
    QVERIFY(sarnMainStateInfo(snOf(2)).isEmpty());
    runJob(new PushDevUsageState(snOf(2), 196608));
    // The mode is put back before the last check, as a failing QCOMPARE leaves the function at
    // once.
    dev(2)->setDevMode(UvcDevice::DevModeUvc);
    QCOMPARE(peer_->connections(), 0);
}

// Runs the tests with a QCoreApplication, which supplies the event loop the waits depend on and
// needs no display.
QTEST_GUILESS_MAIN(TestTelemetry)
#include "test_telemetry.moc"
