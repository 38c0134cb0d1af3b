#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "download/PkgDownloader.h"
#include "package/FirmwarePackage.h"
#include "support/FakeHttpPeer.h"
#include "support/LogCapture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace zava::pc;
using Reply = FakeHttpPeer::Reply;
// Lets a Reply be held in a QVariant, which the data columns of that type and QFETCH rely on.
Q_DECLARE_METATYPE(FakeHttpPeer::Reply)

namespace {
// One notifyInfo signal as it arrived. For kind 0 the value is the announced size, or 0 if that
// size was unusable; for kind 1 it is the number of bytes since the previous progress report.
struct Report {
    int type;
    int value;
    QString info;
};

// The offer's product, branch, platform, version and status joined by underscores. It has no
// ending, because the tests add .bin for firmware and .dmg for a tool image.
const QString kName = "QX_CAM_PX_E_Hi3516DV300_1.0.3.0_release";
// Written by init into each test's folder, where it stands for a file the downloader must leave
// alone.
const QString kOlder = "QX_CAM_PX_E_Hi3516DV300_1.0.2.9_release.bin";

QByteArray md5Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// A file that cannot be opened gives empty bytes, so comparing with an empty array also covers a
// missing file.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    // A failed check leaves this helper only: the test is marked as failed but carries on after
    // the call.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// False if the script cannot start, runs past 60 s, crashes or exits with a non-zero code.
bool runFixtureTool(const QStringList& args) {
    QProcess p;
    p.start("python3", QStringList{QStringLiteral(QUORIX_FIXTURES_DIR "/fwpkg.py")} + args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
}  // namespace

// Keeps the reports in order of arrival across all runs of one test. The counts therefore cover
// the whole test, and a check on a single run has to compare with the numbers from before it.
class Recorder : public QObject {
    Q_OBJECT
public:
    QList<Report> reports;
    // Kinds 2, 3 and 4 each end a run, so this is also the number of runs that have finished.
    int terminals() const {
        int n = 0;
        for (const Report& r : reports) {
            n += r.type >= 2 ? 1 : 0;
        }
        return n;
    }
    // Progress values are increments, not running totals: reports of 1000 and 69000 add up to a
    // body of 70000 bytes.
    int progressSum() const {
        int sum = 0;
        for (const Report& r : reports) {
            sum += r.type == 1 ? r.value : 0;
        }
        return sum;
    }
    int count(int type) const {
        int n = 0;
        for (const Report& r : reports) {
            n += r.type == type ? 1 : 0;
        }
        return n;
    }
public slots:
    // Runs in the test thread, where the recorder lives, so the list needs no lock. The enum
    // becomes an int to be compared with the plain numbers in the data tables.
    void onInfo(PkgDownloader::InfoType type, int value, QString info) {
        reports.append({int(type), value, info});
    }
};

class TestPkgDownloader : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void happyFirmwareDownload();
    void localCopy_data();
    void localCopy();
    void downloadFaults_data();
    void downloadFaults();
    void badOffers_data();
    void badOffers();
    void queryFailures_data();
    void queryFailures();
    void downloadConnectFailures_data();
    void downloadConnectFailures();
    void twinFailureKeepsThePackage();
    void linksAreNotFollowed_data();
    void linksAreNotFollowed();
    void currentPackageGetsItsTwin_data();
    void currentPackageGetsItsTwin();
    void dripIsCutOff();
    void emptyQueryUrl();
    void versionOnly();
    void invalidPackageIsRemoved();
    void toolImage_data();
    void toolImage();
    void steadyTrickleSucceeds();
    void progressIsAggregated();
    void twoRunsOnOneObject();
    void cancelEndsAStalledDownload();
    void destroyingARunningDownloaderEndsIt();
    void downloadFromPythonHttpServer();
    void sizeRefusedAtItsStep_data();
    void sizeRefusedAtItsStep();

private:
    QJsonObject offer(const QByteArray& data) const;
    void serve(const QJsonObject& pkg, const Reply& file);
    // One run to its end: the thread has finished and exactly one final report was the last one.
    void runOnce();
    QStringList dirEntries() const;

    // Filled once by initTestCase, which Qt Test runs before the data functions, so those can
    // build their replies from these bytes.
    QByteArray package_;
    QByteArray corrupt_;
    // Lives as long as the test object, unlike dir_, which is new for each data row.
    QTemporaryDir fixtures_;
    QTemporaryDir* dir_ = nullptr;
    FakeHttpPeer* peer_ = nullptr;
    PkgDownloader* dl_ = nullptr;
    Recorder* rec_ = nullptr;
    LogCapture* log_ = nullptr;
};

void TestPkgDownloader::initTestCase() {
    // The signal crosses threads, and a queued delivery can copy its enum argument only if the
    // type is known to the meta-type system.
    qRegisterMetaType<PkgDownloader::InfoType>("PkgDownloader::InfoType");
    QVERIFY(fixtures_.isValid());
    const QString good = fixtures_.filePath("good.bin");
    const QString bad = fixtures_.filePath("bad.bin");
    QVERIFY(runFixtureTool({"package", good, "--product", "QX_CAM", "--branch", "PX_E", "--platform",
                            "Hi3516DV300", "--version", "1.0.3.0", "--status", "release"}));
    // A flipped payload byte: the file is whole, but the package's own checks must refuse it.
    QVERIFY(runFixtureTool({"mutate", good, bad, "file.byte600", "flip"}));
    package_ = readFile(good);
    corrupt_ = readFile(bad);
    // Several replies cut the package at byte 1000, and the part after the cut must not be empty.
    QVERIFY(package_.size() > 1000);
    // Guards the fixture: if the mutation had changed nothing, invalidPackageIsRemoved would be
    // working with a good package.
    QVERIFY(corrupt_.size() == package_.size() && corrupt_ != package_);
}

void TestPkgDownloader::init() {
    // Shortens the time limits to a tenth, for example 5 s without data to 500 ms. It is set for
    // each row because some tests change this process-wide scale.
    TimeScale::setScale(0.1);
    dir_ = new QTemporaryDir;
    QVERIFY(dir_->isValid());
    peer_ = new FakeHttpPeer;
    QVERIFY(peer_->start());
    GlobalParams::get().fwQueryUrl = peer_->url("/firmware/dev_query/");
    dl_ = new PkgDownloader;
    rec_ = new Recorder;
    connect(dl_, &PkgDownloader::notifyInfo, rec_, &Recorder::onInfo);
    // pkg_type 1 picks the firmware path with its checks and its twin, while 0 or no pkg_type
    // picks the plain tool image. The key is not among the top-level ones that get posted.
    dl_->query = QJsonObject{{"product", "QX_CAM"}, {"branch", "PX_E"},     {"platform", "Hi3516DV300"},
                             {"status", "release"}, {"version", "1.0.2.1"}, {"seqid", QString(48, 'c')},
                             {"pkg_type", 1},       {"devsn", "SN0001"}};
    dl_->downloadDir = dir_->path() + "/";
    writeFile(dir_->filePath(kOlder), "older package");
    // Created last, so nothing logged while setting up enters the counts.
    log_ = new LogCapture;
}

// The downloader goes first: its destructor ends a run that is still going, and the recorder, log
// capture, peer and folder must outlive that.
void TestPkgDownloader::cleanup() {
    delete dl_;
    delete rec_;
    delete log_;
    delete peer_;
    delete dir_;
    dl_ = nullptr;
}

// Size and md5 are computed from the given bytes, so the offer is consistent in itself and a test
// can spoil a single key to see that one refused.
QJsonObject TestPkgDownloader::offer(const QByteArray& data) const {
    return QJsonObject{{"product", "QX_CAM"},       {"branch", "PX_E"},
                       {"platform", "Hi3516DV300"}, {"url", peer_->url("/files/" + kName + ".bin")},
                       {"pkgsize", data.size()},    {"md5", QString::fromLatin1(md5Hex(data))},
                       {"version", "1.0.3.0"},      {"status", "release"}};
}

// Wraps the package in the answer format of the query service and sets the reply for the file. The
// file route names a folder, and requests below it such as /files/NAME.bin get that reply. A later
// call in the same test replaces both.
void TestPkgDownloader::serve(const QJsonObject& pkg, const Reply& file) {
    const QJsonObject answer{{"errorcode", 200}, {"reason", "OK"}, {"packages", QJsonArray{pkg}}};
    peer_->route("/firmware/dev_query/",
                 Reply::fixed(200, QJsonDocument(answer).toJson(QJsonDocument::Compact)));
    peer_->route("/files/", file);
}

// A check that fails in here returns from this helper only; the calling test goes on to its own
// checks.
void TestPkgDownloader::runOnce() {
    // Taken before the start, so that a second or third run in the same test is judged by its own
    // reports.
    const int before = rec_->reports.size();
    const int terminalsBefore = rec_->terminals();
    dl_->start();
    // This macro turns the event loop while it waits, which the queued reports need to arrive at
    // all.
    QTRY_VERIFY_WITH_TIMEOUT(rec_->terminals() > terminalsBefore, 30000);
    QVERIFY(dl_->wait(10000));
    // Delivers what was still queued when the thread finished, so a surplus final report would be
    // seen by the next check.
    QCoreApplication::processEvents();
    QCOMPARE(rec_->terminals(), terminalsBefore + 1);
    QVERIFY(rec_->reports.last().type >= 2);
    // Kind 0 comes first, before any progress.
    if (rec_->reports.size() - before > 1) {
        // A run that fails at the query has the final report as its only one, so kind 0 is
        // expected just when there are more.
        QCOMPARE(rec_->reports.at(before).type, 0);
    }
}

// Hidden entries are listed because the partial file's name starts with a dot; without them a
// leftover would go unnoticed. The result is sorted by name, and the expected lists follow that
// order.
QStringList TestPkgDownloader::dirEntries() const {
    return QDir(dir_->path())
        .entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

void TestPkgDownloader::happyFirmwareDownload() {
    // The body comes in two pieces 80 ms apart, so the download has to put the file together from
    // more than one read.
    serve(offer(package_), Reply::paced(200, package_.size(), {package_.left(1000), package_.mid(1000)}, 80));
    runOnce();
    const QList<Report>& r = rec_->reports;
    QCOMPARE(r.first().type, 0);
    QCOMPARE(r.first().value, package_.size());
    QCOMPARE(r.first().info, kName + ".bin");
    QCOMPARE(r.last().type, 4);
    QCOMPARE(r.last().info, QString("Download successfully"));
    QVERIFY(rec_->count(1) >= 1);
    QCOMPARE(rec_->progressSum(), package_.size());
    QCOMPARE(readFile(dir_->filePath(kName + ".bin")), package_);
    // The complete list also shows that no partial file is left beside the package and its twin.
    QCOMPARE(dirEntries(), (QStringList{kOlder, kName + ".bin", "Ugsys_" + kName + ".bin"}));
    FirmwarePackage twin(dir_->filePath("Ugsys_" + kName + ".bin"), FirmwarePackage::PKG_TYPE_UGSYS);
    QVERIFY(twin.verifyFirmware());
    // The twin as the independent fixture writer makes it.
    const QString expectedTwin = fixtures_.filePath("expected_ugsys.bin");
    QVERIFY(runFixtureTool({"ugsys", fixtures_.filePath("good.bin"), expectedTwin}));
    QCOMPARE(readFile(dir_->filePath("Ugsys_" + kName + ".bin")), readFile(expectedTwin));

    // The first request of a run is the query and the second fetches the file.
    const FakeHttpPeer::Recorded query = peer_->requests().first();
    QCOMPARE(query.method, QByteArray("POST"));
    QCOMPARE(query.target, QByteArray("/firmware/dev_query/"));
    const QJsonObject posted = QJsonDocument::fromJson(query.body).object();
    // QJsonObject returns its keys sorted, hence the alphabetical list. device_info and latest
    // were not in the query set by init; the downloader adds them.
    QCOMPARE(posted.keys(), (QStringList{"branch", "device_info", "latest", "platform", "product", "seqid",
                                         "status", "version"}));
    // The value is the text "true", not a JSON boolean.
    QCOMPARE(posted.value("latest").toString(), QString("true"));
    QCOMPARE(query.headers.value("content-length"), QByteArray::number(query.body.size()));
    QCOMPARE(peer_->requests().at(1).method, QByteArray("GET"));
    QCOMPARE(peer_->requests().at(1).target, ("/files/" + kName + ".bin").toUtf8());
    QCOMPARE(peer_->requests().at(1).body, QByteArray());

    for (const char* line : {"queryLatestFwInfo successfully", "downloadFirmware successfully",
                             "url =", "File length =", "File path =", "File size received ="}) {
        // Each of these lines is logged once per run; on a failure the message names the line
        // concerned.
        QVERIFY2(log_->count(QtDebugMsg, line) == 1, line);
    }
    // Two of each, as both the query and the file download log their response.
    QCOMPARE(log_->count(QtDebugMsg, "Http resp status  ="), 2);
    QCOMPARE(log_->count(QtDebugMsg, "Http resp version ="), 2);
    QCOMPARE(log_->count(QtCriticalMsg) + log_->count(QtWarningMsg), 0);
}

void TestPkgDownloader::localCopy_data() {
    QTest::addColumn<int>("kind");  // 0: same bytes, 1: other bytes, 2: a folder of that name
    QTest::addColumn<int>("terminal");
    QTest::addColumn<int>("gets");
    QTest::newRow("same bytes, md5 in upper case") << 0 << 3 << 0;
    QTest::newRow("other bytes are replaced") << 1 << 4 << 1;
    QTest::newRow("unreadable local copy") << 2 << 2 << 0;
}

void TestPkgDownloader::localCopy() {
    QFETCH(int, kind);
    QFETCH(int, terminal);
    QFETCH(int, gets);
    QJsonObject pkg = offer(package_);
    // Applies to all rows, so case must not matter when a local copy is compared, nor when the
    // downloaded bytes are checked.
    pkg.insert("md5", pkg.value("md5").toString().toUpper());
    serve(pkg, Reply::fixed(200, package_));
    const QString path = dir_->filePath(kName + ".bin");
    if (kind == 2) {
        // A folder under the package's name exists but cannot be opened as a file, which ends the
        // run with kind 2 and without a file request.
        QVERIFY(QDir().mkpath(path));
    } else {
        writeFile(path, kind == 0 ? package_ : QByteArray("stale"));
    }
    runOnce();
    // Leaving out progress, there are two reports in each row: kind 0 and the final one. Kind 0 is
    // thus sent even if nothing gets downloaded.
    QCOMPARE(rec_->reports.size() - rec_->count(1), 2);
    QCOMPARE(rec_->reports.last().type, terminal);
    QCOMPARE(peer_->requestsTo("/files/"), gets);
    // Indexed by the final kind; 0 and 1 do not end a run, so their places are empty.
    const QStringList expectedInfo{"", "", "Failed to open package file", "Local package is up to update",
                                   "Download successfully"};
    QCOMPARE(rec_->reports.last().info, expectedInfo.at(terminal));
    // A current copy without its twin gets one, without a download.
    QCOMPARE(QFile::exists(dir_->filePath("Ugsys_" + kName + ".bin")), kind != 2);
    if (kind != 2) {
        QCOMPARE(readFile(path), package_);
    }
}

// Each row spoils one thing about an otherwise good download, and all must end with the same
// report. The critical column names a log line that has to appear; if it is empty, only the md5
// message is ruled out.
void TestPkgDownloader::downloadFaults_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QJsonValue>("pkgsize");  // Undefined: the true size
    QTest::addColumn<bool>("missingDir");
    QTest::addColumn<QString>("critical");
    const QByteArray p = package_;
    QByteArray flipped = p;
    // Changing a byte in place keeps the size right, so only the md5 check can refuse this body.
    flipped[100] = char(flipped[100] ^ 0x55);
    const QJsonValue same = QJsonValue::Undefined;
    // Announces the full length but sends 100 bytes fewer.
    QTest::newRow("truncated") << Reply::paced(200, p.size(), {p.left(p.size() - 100)}, 0) << same << false
                               << "";
    // The last argument keeps the connection open after the first 1000 bytes, so the run is ended
    // by the inactivity limit and not by a close.
    QTest::newRow("stall mid-body") << Reply::paced(200, p.size(), {p.left(1000)}, 0, true) << same << false
                                    << "";
    // Size and md5 both match here, so the status code alone must be enough to refuse the body.
    QTest::newRow("404 of exactly the size") << Reply::fixed(404, p) << same << false << "";
    QTest::newRow("wrong md5") << Reply::fixed(200, flipped) << same << false << "File md5 check error";
    QTest::newRow("more than announced")
        << Reply::fixed(200, p + QByteArray(5000, 'x')) << same << false << "";
    // The three pkgsize rows hold values that are not whole numbers in range. Each is reported as
    // 0 in kind 0 and makes the download fail, although the body itself is right.
    QTest::newRow("pkgsize as text") << Reply::fixed(200, p) << QJsonValue(QString::number(p.size())) << false
                                     << "";
    QTest::newRow("pkgsize beyond 64 bits") << Reply::fixed(200, p) << QJsonValue(1e30) << false << "";
    QTest::newRow("pkgsize of a fraction")
        << Reply::fixed(200, p) << QJsonValue(p.size() + 0.5) << false << "";
    QTest::newRow("closed before the head") << Reply::raw("") << same << false << "";
    QTest::newRow("folder missing") << Reply::fixed(200, p) << same << true << "Open file failed";
}

void TestPkgDownloader::downloadFaults() {
    QFETCH(Reply, reply);
    QFETCH(QJsonValue, pkgsize);
    QFETCH(bool, missingDir);
    QFETCH(QString, critical);
    QJsonObject pkg = offer(package_);
    // Undefined means that the true size from offer() stays in place.
    if (!pkgsize.isUndefined()) {
        pkg.insert("pkgsize", pkgsize);
    }
    serve(pkg, reply);
    if (missingDir) {
        dl_->downloadDir = dir_->path() + "/missing/";
    }
    // This is the name used for a file while it is being downloaded. A leftover from an earlier
    // run must be gone afterwards, even though this run fails as well.
    writeFile(dir_->filePath("." + kName + ".bin.part"), "left over from a crash");
    runOnce();
    QCOMPARE(rec_->reports.first().type, 0);
    QCOMPARE(rec_->reports.first().value, pkgsize.isUndefined() ? package_.size() : 0);
    QCOMPARE(rec_->reports.last().type, 2);
    QCOMPARE(rec_->reports.last().info, QString("Download error and failed to get package"));
    // The md5 message comes once in its own row and in no other, so the other faults are caught
    // before or without that check.
    QCOMPARE(log_->count(QtCriticalMsg, "File md5 check error"), critical == "File md5 check error" ? 1 : 0);
    if (!critical.isEmpty()) {
        QVERIFY(log_->count(QtCriticalMsg, critical) >= 1);
    }
    // Nothing under the final name, no partial file, the older package untouched.
    if (!missingDir) {
        // In the row with the missing folder, the leftover lies outside the download folder and
        // stays there, so the list is not compared.
        QCOMPARE(dirEntries(), QStringList{kOlder});
    }
    QCOMPARE(readFile(dir_->filePath(kOlder)), QByteArray("older package"));
}

// Each row replaces one value of a good offer. All must be refused while the offer is examined,
// before kind 0 is reported and before the file is requested.
void TestPkgDownloader::badOffers_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("version leaves the folder") << "version"
                                               << "1.0.0.1/../../x";
    QTest::newRow("version of three parts") << "version"
                                            << "1.0.0";
    // In a regular expression, $ also matches before a final line break, so this row demands a
    // match of the whole text.
    QTest::newRow("version followed by a line break") << "version"
                                                      << "1.0.3.0\n";
    // U+0661 counts as a digit in Unicode but is not one of 0 to 9, so a test for any kind of
    // digit would let it through.
    QTest::newRow("version in other digits") << "version" << QString::fromUtf8("\u0661.0.3.0");
    QTest::newRow("status with a path") << "status"
                                        << "release/..";
    QTest::newRow("url of another scheme") << "url"
                                           << "file:///etc/passwd";
    QTest::newRow("product with a separator") << "product"
                                              << "QX/../../CAM";
}

void TestPkgDownloader::badOffers() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QJsonObject pkg = offer(package_);
    pkg.insert(key, value);
    // The query asks for the same product, so the refusal cannot come from a difference between
    // question and offer.
    if (key == "product") {
        dl_->query.insert("product", value);
    }
    serve(pkg, Reply::fixed(200, package_));
    // The download folder is one level below the test's folder, so a file written one level too
    // high would show up in dirEntries.
    QVERIFY(QDir().mkpath(dir_->filePath("store")));
    dl_->downloadDir = dir_->filePath("store") + "/";
    runOnce();
    QCOMPARE(rec_->reports.size(), 1);
    QCOMPARE(rec_->reports.last().type, 2);
    QCOMPARE(rec_->reports.last().info, QString("Failed to get package info!"));
    QCOMPARE(log_->count(QtCriticalMsg, "Firmware info error"), 1);
    QCOMPARE(peer_->requestsTo("/files/"), 0);
    QCOMPARE(dirEntries(), (QStringList{kOlder, "store"}));
    QVERIFY(QDir(dir_->filePath("store")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// Four rows carry an empty Reply, and queryFailures prepares them by row name: two packages, md5
// missing, refused and no connection in time.
void TestPkgDownloader::queryFailures_data() {
    QTest::addColumn<Reply>("reply");  // the query's answer; an empty list of steps: nobody listens
    QTest::addColumn<int>("logType");
    QTest::addColumn<QString>("logText");  // empty: no warning or critical at all
    const auto body = [](const QJsonObject& answer) {
        return QJsonDocument(answer).toJson(QJsonDocument::Compact);
    };
    // With an empty text the type column is not used: the run must log no warning and no critical
    // message.
    QTest::newRow("answer never comes") << Reply::silent() << int(QtWarningMsg) << QString();
    QTest::newRow("errorcode 500 with its reason")
        << Reply::fixed(200,
                        body({{"errorcode", 500}, {"reason", "No such product"}, {"packages", QJsonArray{}}}))
        << int(QtDebugMsg) << "Error reason = \"No such product\"";
    QTest::newRow("http 503") << Reply::fixed(503, "busy") << int(QtDebugMsg) << "Http resp status  =";
    QTest::newRow("invalid json") << Reply::fixed(200, "{") << int(QtCriticalMsg)
                                  << "The response is an invalid json";
    QTest::newRow("two packages") << Reply() << int(QtCriticalMsg)
                                  << "response json error in key word: packages";
    QTest::newRow("md5 missing") << Reply() << int(QtCriticalMsg) << "Firmware info error";
    // The head promises 50 bytes, one arrives and the connection stays open, so the time limit has
    // to end the wait.
    QTest::newRow("head, then a stall") << Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", true)
                                        << int(QtWarningMsg) << QString();
    QTest::newRow("refused") << Reply() << int(QtWarningMsg) << "Connecting timeout";
    QTest::newRow("no connection in time") << Reply() << int(QtWarningMsg) << "Connecting timeout";
}

void TestPkgDownloader::queryFailures() {
    QFETCH(Reply, reply);
    QFETCH(int, logType);
    QFETCH(QString, logText);
    // The row name selects the setup below, so renaming a row in the data function means changing
    // it here too.
    const QString row = QTest::currentDataTag();
    QJsonObject pkg = offer(package_);
    serve(pkg, Reply::fixed(200, package_));
    if (row == "two packages" || row == "md5 missing") {
        QJsonArray packages{pkg};
        if (row == "two packages") {
            packages.append(pkg);
        } else {
            packages = QJsonArray{QJsonObject(pkg)};
            // Taking an object out of a QJsonArray yields a copy, so the array is built anew after
            // the key is removed.
            QJsonObject first = packages.at(0).toObject();
            first.remove("md5");
            packages = QJsonArray{first};
        }
        const QJsonObject answer{{"errorcode", 200}, {"reason", "OK"}, {"packages", packages}};
        reply = Reply::fixed(200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }
    // Lives until the test returns, which keeps the port taken while the run tries to connect to
    // it.
    BlackHolePort hole;
    QVERIFY(hole.isValid());
    if (row == "refused" || row == "no connection in time") {
        // A closed port refuses at once, while the other one leaves the attempt pending until the
        // limit. Both end in the same log line.
        const quint16 port = row == "refused" ? closedLoopbackPort() : hole.port();
        GlobalParams::get().fwQueryUrl = QStringLiteral("http://127.0.0.1:%1/firmware/dev_query/").arg(port);
    } else {
        peer_->route("/firmware/dev_query/", reply);
    }
    runOnce();
    // A failed query gives no kind 0, just the one final report.
    QCOMPARE(rec_->reports.size(), 1);
    QCOMPARE(rec_->reports.first().type, 2);
    QCOMPARE(rec_->reports.first().info, QString("Failed to get package info!"));
    QCOMPARE(peer_->requestsTo("/files/"), 0);
    QCOMPARE(dirEntries(), QStringList{kOlder});
    if (logText.isEmpty()) {
        QCOMPARE(log_->count(QtWarningMsg) + log_->count(QtCriticalMsg), 0);
    } else {
        QCOMPARE(log_->count(QtMsgType(logType), logText), 1);
    }
    if (row == "md5 missing") {
        // The offer is kept as it was taken, before its keys were tested.
        QCOMPARE(dl_->pkgInfo.value("version").toString(), QString("1.0.3.0"));
        QVERIFY(!dl_->pkgInfo.contains("md5"));
    }
}

void TestPkgDownloader::downloadConnectFailures_data() {
    QTest::addColumn<bool>("refused");  // else the connection never comes up
    QTest::newRow("refused") << true;
    QTest::newRow("no connection in time") << false;
}

// Here the query succeeds and only the file's host cannot be reached. That is why there are two
// reports, unlike in queryFailures, and why the final text is the one for a failed download.
void TestPkgDownloader::downloadConnectFailures() {
    QFETCH(bool, refused);
    BlackHolePort hole;
    QVERIFY(hole.isValid());
    const quint16 port = refused ? closedLoopbackPort() : hole.port();
    QJsonObject pkg = offer(package_);
    // The url points away from the peer, so the 404 route set by serve is never asked.
    pkg.insert("url", QStringLiteral("http://127.0.0.1:%1/files/%2.bin").arg(port).arg(kName));
    serve(pkg, Reply::fixed(404, "unused"));
    runOnce();
    QCOMPARE(rec_->reports.size(), 2);
    QCOMPARE(rec_->reports.first().type, 0);
    QCOMPARE(rec_->reports.last().type, 2);
    QCOMPARE(rec_->reports.last().info, QString("Download error and failed to get package"));
    QCOMPARE(log_->count(QtWarningMsg, "Connecting timeout"), 1);
    QCOMPARE(dirEntries(), QStringList{kOlder});
}

// Three runs share one folder. The first downloads the package and fails at the twin, the second
// finds the package current and fails at the twin again, and the third makes the twin once the
// folder in its place is gone.
void TestPkgDownloader::twinFailureKeepsThePackage() {
    serve(offer(package_), Reply::fixed(200, package_));
    // A folder where the twin should go: it cannot be written.
    const QString twinPath = dir_->filePath("Ugsys_" + kName + ".bin");
    QVERIFY(QDir().mkpath(twinPath));
    runOnce();
    QCOMPARE(rec_->reports.last().type, 2);
    QCOMPARE(rec_->reports.last().info, QString("Generate ugsys failed"));
    QCOMPARE(log_->count(QtDebugMsg, "Generate ugsys package failed:"), 1);
    // The package itself verified: it stays, and the twin is made from it by a later run.
    QCOMPARE(readFile(dir_->filePath(kName + ".bin")), package_);
    // While the twin still cannot be written, a later run says so again instead of taking the package as
    // current.
    runOnce();
    QCOMPARE(rec_->reports.last().type, 2);
    QCOMPARE(rec_->reports.last().info, QString("Generate ugsys failed"));
    QVERIFY(QDir(twinPath).removeRecursively());
    runOnce();
    QCOMPARE(rec_->reports.last().type, 3);
    // One file request over all three runs: the later ones work from the package kept by the
    // first.
    QCOMPARE(peer_->requestsTo("/files/"), 1);
    FirmwarePackage twin(twinPath, FirmwarePackage::PKG_TYPE_UGSYS);
    QVERIFY(twin.verifyFirmware());
}

// A link where the package or its twin goes, leading out of the folder or nowhere: refused, never followed.
void TestPkgDownloader::linksAreNotFollowed_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("dangling");
    QTest::addColumn<QString>("failure");
    QTest::newRow("twin, link out") << "Ugsys_" + kName + ".bin" << false << "Generate ugsys failed";
    QTest::newRow("twin, dangling") << "Ugsys_" + kName + ".bin" << true << "Generate ugsys failed";
    QTest::newRow("package, dangling")
        << kName + ".bin" << true << "Download error and failed to get package";
}

void TestPkgDownloader::linksAreNotFollowed() {
    QFETCH(QString, name);
    QFETCH(bool, dangling);
    QFETCH(QString, failure);
    serve(offer(package_), Reply::fixed(200, package_));
    QTemporaryDir outside;
    const QString victim = outside.filePath("victim");
    writeFile(victim, "not to be overwritten");
    const QString target = dangling ? outside.filePath("absent") : victim;
    QVERIFY(QFile::link(target, dir_->filePath(name)));
    runOnce();
    QCOMPARE(rec_->reports.last().type, 2);
    QCOMPARE(rec_->reports.last().info, failure);
    QCOMPARE(readFile(victim), QByteArray("not to be overwritten"));
    QVERIFY(!QFileInfo::exists(outside.filePath("absent")));
    QCOMPARE(QFileInfo(dir_->filePath(name)).symLinkTarget(), target);
    QCOMPARE(log_->count(QtCriticalMsg, "not a regular file"), 1);
}

// A current package whose twin is missing or damaged gets a sound twin again, without a download; a sound
// twin is left as it is.
void TestPkgDownloader::currentPackageGetsItsTwin_data() {
    QTest::addColumn<int>("twinState");  // 0 missing, 1 damaged, 2 sound
    QTest::newRow("twin missing") << 0;
    QTest::newRow("twin damaged") << 1;
    QTest::newRow("twin sound") << 2;
}

void TestPkgDownloader::currentPackageGetsItsTwin() {
    QFETCH(int, twinState);
    serve(offer(package_), Reply::fixed(200, package_));
    const QString path = dir_->filePath(kName + ".bin");
    const QString twinPath = dir_->filePath("Ugsys_" + kName + ".bin");
    writeFile(path, package_);
    const QString expectedTwin = fixtures_.filePath("expected_ugsys.bin");
    QVERIFY(runFixtureTool({"ugsys", fixtures_.filePath("good.bin"), expectedTwin}));
    QByteArray twinBytes = readFile(expectedTwin);
    if (twinState == 1) {
        // The last byte changes but the size does not, so the twin's content has to be checked,
        // not just its presence or length.
        twinBytes[twinBytes.size() - 1] = char(twinBytes[twinBytes.size() - 1] ^ 0x33);
    }
    if (twinState > 0) {
        writeFile(twinPath, twinBytes);
    }
    // Only the row with the sound twin uses this; for a missing file the time is invalid.
    const QDateTime before = QFileInfo(twinPath).lastModified();
    runOnce();
    QCOMPARE(rec_->reports.last().type, 3);
    QCOMPARE(peer_->requestsTo("/files/"), 0);
    QCOMPARE(readFile(twinPath), readFile(expectedTwin));
    if (twinState == 2) {
        // Equal bytes would also result from writing the twin anew, so the time of change is what
        // shows it was left alone.
        QCOMPARE(QFileInfo(twinPath).lastModified(), before);
    }
}

// A service that drips a few bytes now and then, never long enough apart for the inactivity limit, is cut
// off by the limit on the whole download: 30 s plus 1 s for each 16 KiB announced.
void TestPkgDownloader::dripIsCutOff() {
    TimeScale::setScale(0.05);  // inactivity 250 ms, the whole download 1.5 s
    // As a tool image the body can be arbitrary bytes; a firmware run would need a valid package.
    dl_->query.insert("pkg_type", 0);
    const QByteArray image(4000, 'd');
    QList<QByteArray> pieces;
    for (int i = 0; i < 400; ++i) {
        pieces << image.mid(i * 10, 10);
    }
    // 400 pieces of 10 bytes, 100 ms apart, would take about 40 s. Each gap stays below the 250 ms
    // inactivity limit, so only the limit on the whole download can stop this, after about 1.5 s
    // or some 15 pieces.
    serve(offer(image), Reply::paced(200, image.size(), pieces, 100));
    QElapsedTimer clock;
    clock.start();
    runOnce();
    QCOMPARE(rec_->reports.last().type, 2);
    QCOMPARE(rec_->reports.last().info, QString("Download error and failed to get package"));
    QCOMPARE(log_->count(QtWarningMsg, "Download too slow"), 1);
    // Far above the expected 1.5 s to allow for a slow machine, yet only half of what the full
    // body would take.
    QVERIFY(clock.elapsed() < 20000);
    QCOMPARE(dirEntries(), QStringList{kOlder});
}

void TestPkgDownloader::versionOnly() {
    serve(offer(package_), Reply::fixed(200, package_));
    // Copied first, because a successful getPkgVer leaves dl_->query empty and the second call
    // needs the values again.
    const QJsonObject query = dl_->query;
    QCOMPARE(dl_->getPkgVer(query), QString("1.0.3.0"));
    QVERIFY(dl_->pkgInfo.isEmpty());
    QVERIFY(dl_->query.isEmpty());
    QCOMPARE(peer_->requestsTo("/files/"), 0);
    // A failed query leaves both as they are.
    peer_->route("/firmware/dev_query/", Reply::fixed(500, "down"));
    QJsonObject other = query;
    other.insert("version", "1.0.0.1");
    QCOMPARE(dl_->getPkgVer(other), QString());
    // After a failure the downloader still holds the query it was given, whereas a success clears
    // it.
    QCOMPARE(dl_->query, other);
    // Neither call sends a report: the version, or an empty string on failure, comes back as the
    // return value.
    QVERIFY(rec_->reports.isEmpty());
}

void TestPkgDownloader::emptyQueryUrl() {
    GlobalParams::get().fwQueryUrl.clear();
    runOnce();
    QCOMPARE(rec_->reports.size(), 1);
    QCOMPARE(rec_->reports.first().type, 2);
    QCOMPARE(rec_->reports.first().info, QString("Failed to get package info!"));
    QCOMPARE(log_->count(QtCriticalMsg, "Cloud server url is not provided in config file"), 1);
    // The missing address is noticed before any connection is opened.
    QCOMPARE(peer_->connections(), 0);
}

void TestPkgDownloader::invalidPackageIsRemoved() {
    // Size and md5 in the offer belong to the corrupt bytes, so the download itself succeeds and
    // only the package's own verification can refuse it.
    serve(offer(corrupt_), Reply::fixed(200, corrupt_));
    for (int run = 1; run <= 2; ++run) {
        runOnce();
        QCOMPARE(rec_->reports.last().type, 2);
        QCOMPARE(rec_->reports.last().info, QString("Firmware verify failed"));
        // The log capture spans both runs, so the expected number grows with the run: 1, then 2.
        QCOMPARE(log_->count(QtDebugMsg, "Local package is invalid: "), run);
        QCOMPARE(dirEntries(), QStringList{kOlder});
        // The second run downloads again instead of taking the bad copy as current.
        QCOMPARE(peer_->requestsTo("/files/"), run);
    }
}

// The same 70000 bytes come with a known length, in chunks and ended by the close of the
// connection, so each way of marking the end of a body is covered. One row also leaves out
// pkg_type, which must act like 0.
void TestPkgDownloader::toolImage_data() {
    QTest::addColumn<QJsonValue>("pkgType");
    QTest::addColumn<Reply>("reply");
    const QByteArray image(70000, 'i');
    QList<QByteArray> pieces;
    for (int i = 0; i < 7; ++i) {
        pieces << image.mid(i * 10000, 10000);
    }
    QTest::newRow("pkg_type 0, length") << QJsonValue(0) << Reply::fixed(200, image);
    QTest::newRow("no pkg_type, chunked")
        << QJsonValue(QJsonValue::Undefined) << Reply::chunked(200, pieces, 5);
    QTest::newRow("pkg_type 0, close-delimited") << QJsonValue(0) << Reply::closeDelimited(200, image);
}

void TestPkgDownloader::toolImage() {
    QFETCH(QJsonValue, pkgType);
    QFETCH(Reply, reply);
    const QByteArray image(70000, 'i');
    if (pkgType.isUndefined()) {
        dl_->query.remove("pkg_type");
    } else {
        dl_->query.insert("pkg_type", pkgType);
    }
    serve(offer(image), reply);
    runOnce();
    QCOMPARE(rec_->reports.last().type, 4);
    QCOMPARE(rec_->progressSum(), image.size());
    // A tool image is stored with the ending .dmg although its url ends in .bin, so the local name
    // is not taken from the url.
    QCOMPARE(dl_->getPkgName(), kName + ".dmg");
    QCOMPARE(rec_->reports.first().info, kName + ".dmg");
    QCOMPARE(readFile(dir_->filePath(kName + ".dmg")), image);
    // No twin appears, as that belongs to the firmware path alone.
    QCOMPARE(dirEntries(), (QStringList{kOlder, kName + ".dmg"}));
}

// The counterpart of dripIsCutOff: the inactivity limit must start again with each piece. The
// limit on the whole download is 6 s at this scale and stays out of reach.
void TestPkgDownloader::steadyTrickleSucceeds() {
    TimeScale::setScale(0.2);  // 1000 ms without data ends a download
    dl_->query.insert("pkg_type", 0);
    const QByteArray image(6000, 's');
    QList<QByteArray> pieces;
    for (int i = 0; i < 6; ++i) {
        pieces << image.mid(i * 1000, 1000);
    }
    // 2.4 s in all, well past the inactivity limit, but never 1 s without a piece.
    serve(offer(image), Reply::paced(200, image.size(), pieces, 400));
    runOnce();
    QCOMPARE(rec_->reports.last().type, 4);
    QCOMPARE(rec_->progressSum(), image.size());
}

void TestPkgDownloader::progressIsAggregated() {
    dl_->query.insert("pkg_type", 0);
    QByteArray image;
    QList<QByteArray> pieces;
    for (int i = 0; i < 400; ++i) {
        pieces << QByteArray(50, char('a' + i % 26));
        image += pieces.last();
    }
    // 400 chunks of 50 bytes make 20000 bytes, sent without a pause. One report per chunk would be
    // 400, and the check below allows 20.
    serve(offer(image), Reply::chunked(200, pieces, 0));
    runOnce();
    QCOMPARE(rec_->reports.last().type, 4);
    QCOMPARE(rec_->progressSum(), image.size());
    QVERIFY2(rec_->count(1) <= 20, qPrintable(QString::number(rec_->count(1))));
    // The report just before the final one is progress, so bytes still held back are reported
    // before the run ends and the sum comes out right.
    QCOMPARE(rec_->reports.at(rec_->reports.size() - 2).type, 1);
}

// A failed run must leave nothing behind that disturbs the next one on the same object: after the
// 404, the second run downloads the package and makes its twin.
void TestPkgDownloader::twoRunsOnOneObject() {
    serve(offer(package_), Reply::fixed(404, "gone"));
    runOnce();
    QCOMPARE(rec_->reports.last().type, 2);
    serve(offer(package_), Reply::fixed(200, package_));
    runOnce();
    QCOMPARE(rec_->reports.last().type, 4);
    QCOMPARE(rec_->terminals(), 2);
    QVERIFY(QFile::exists(dir_->filePath("Ugsys_" + kName + ".bin")));
}

void TestPkgDownloader::cancelEndsAStalledDownload() {
    // The limit of 5 s without data becomes 500 s, far beyond the 20 s this test waits.
    TimeScale::setScale(100);  // only the cancel can end this run
    serve(offer(package_), Reply::paced(200, package_.size(), {package_.left(500)}, 0, true));
    dl_->start();
    // Waits until the file request has reached the peer, so the cancel meets a download in
    // progress and not the query.
    QTRY_VERIFY_WITH_TIMEOUT(rec_->count(0) == 1 && peer_->requestsTo("/files/") == 1, 20000);
    dl_->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(rec_->terminals() == 1, 20000);
    QVERIFY(dl_->wait(10000));
    QCOMPARE(rec_->reports.last().type, 2);
    // A cancelled run also removes its partial file.
    QCOMPARE(dirEntries(), QStringList{kOlder});
}

void TestPkgDownloader::destroyingARunningDownloaderEndsIt() {
    TimeScale::setScale(100);
    serve(offer(package_), Reply::paced(200, package_.size(), {package_.left(500)}, 0, true));
    dl_->start();
    // The run must be in the middle of its download when the object is deleted, or the test would
    // show nothing about ending it.
    QTRY_VERIFY_WITH_TIMEOUT(peer_->requestsTo("/files/") == 1, 20000);
    delete dl_;  // returns once the run has ended, long before its 500 s time-outs
    dl_ = nullptr;
    // Handles events still queued from the run, with the recorder in place and the downloader
    // already gone.
    QCoreApplication::processEvents();
    QCOMPARE(dirEntries(), QStringList{kOlder});
}

void TestPkgDownloader::downloadFromPythonHttpServer() {
    // A real server implementation as the file host: Python's http.server, on loopback only.
    QTemporaryDir served;
    QVERIFY(served.isValid());
    writeFile(served.filePath(kName + ".bin"), package_);
    QProcess python;
    python.setWorkingDirectory(served.path());
    // Port 0 lets the system pick a free port, and -u turns off output buffering so that the line
    // naming the port comes through the pipe at once.
    python.start("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1"});
    QVERIFY(python.waitForStarted(10000));
    QByteArray banner;
    const QRegularExpression portText("port (\\d+)");
    // The condition is evaluated repeatedly and appends new output each time, so the banner may
    // arrive in parts.
    QTRY_VERIFY_WITH_TIMEOUT(portText.match(banner += python.readAllStandardOutput()).hasMatch(), 20000);
    const QRegularExpressionMatch m = portText.match(banner);
    QJsonObject pkg = offer(package_);
    pkg.insert("url", QStringLiteral("http://127.0.0.1:%1/%2.bin").arg(m.captured(1), kName));
    // The fake peer still answers the query; only the file comes from the Python server.
    serve(pkg, Reply::fixed(404, "unused"));
    runOnce();
    // Stopped before the checks, so a failing one does not leave the test with the server still
    // running.
    python.kill();
    python.waitForFinished();
    QCOMPARE(rec_->reports.last().type, 4);
    QCOMPARE(readFile(dir_->filePath(kName + ".bin")), package_);
    QVERIFY(QFile::exists(dir_->filePath("Ugsys_" + kName + ".bin")));
}

// The size a body may have is the announced one. One byte more is refused as it arrives (also while the
// service holds the connection open, so the end never comes); one byte fewer at the end; exactly the size
// is taken.
void TestPkgDownloader::sizeRefusedAtItsStep_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<int>("larger");   // "File larger than announced"
    QTest::addColumn<int>("differs");  // "File size differs from the announced"
    QTest::addColumn<bool>("ok");
    const QByteArray p = package_;
    QTest::newRow("exactly the announced size") << Reply::fixed(200, p) << 0 << 0 << true;
    QTest::newRow("one byte more") << Reply::fixed(200, p + "x") << 1 << 0 << false;
    // The head allows for 1000 bytes more than offered, but just one of them is sent and the
    // connection stays open. The refusal must come from counting the bytes as they arrive.
    QTest::newRow("one byte more, connection held open")
        << Reply::paced(200, p.size() + 1000, {p, QByteArray("x")}, 0, true) << 1 << 0 << false;
    QTest::newRow("one byte fewer") << Reply::fixed(200, p.left(p.size() - 1)) << 0 << 1 << false;
}

void TestPkgDownloader::sizeRefusedAtItsStep() {
    QFETCH(Reply, reply);
    QFETCH(int, larger);
    QFETCH(int, differs);
    QFETCH(bool, ok);
    serve(offer(package_), reply);
    runOnce();
    QCOMPARE(rec_->reports.last().type, ok ? 4 : 2);
    // Each refusal has its own message, logged once, which shows at which step the body was turned
    // down.
    QCOMPARE(log_->count(QtWarningMsg, "File larger than announced"), larger);
    QCOMPARE(log_->count(QtWarningMsg, "File size differs from the announced"), differs);
    // When refused, the file must be missing; readFile returns empty bytes for that.
    QCOMPARE(readFile(dir_->filePath(kName + ".bin")), ok ? package_ : QByteArray());
    QVERIFY(!QFile::exists(dir_->filePath("." + kName + ".bin.part")));
}

// Starts a QCoreApplication, so no display is needed, but there is an event loop for the queued
// reports.
QTEST_GUILESS_MAIN(TestPkgDownloader)
#include "test_pkg_downloader.moc"
