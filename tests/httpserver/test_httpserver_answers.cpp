#include "ServiceFixture.h"
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerReqHandler.h"
#include "httpserver/HttpServerReqMapper.h"
#include "platform/http/HttpServerConnection.h"
#include "support/LogCapture.h"
#include "support/PackageFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <linux/capability.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace zava::pc;
using namespace svc;

// The service's answers around its store and its package checks: who may ask, what the listing skips, files
// that cannot be opened, checks remembered and run off the service's thread, packages to slow readers.
namespace {

// Hands accepted connections to the service's router with the peer address they are to report.
class PeerAddressServer : public QTcpServer {
public:
    explicit PeerAddressServer(const QHostAddress& peer) : peer_(peer) {}

protected:
    void incomingConnection(qintptr fd) override {
        auto* socket = new Socket;
        socket->setSocketDescriptor(fd);
        socket->pretend(peer_);
        new http::HttpServerConnection(
            socket,
            [](http::HttpServerRequest* req, http::HttpServerResponse* resp) {
                new HttpServerReqMapper(req, resp);
            },
            http::HttpServerLimits(), this);
    }

private:
    struct Socket : QTcpSocket {
        void pretend(const QHostAddress& peer) { setPeerAddress(peer); }
    };
    QHostAddress peer_;
};

// While it lives the file cannot be opened from this thread: no read permission, and the thread gives up
// the capabilities that would pass over it (the tests may run as root). Processes started meanwhile get
// their own capabilities.
class Unreadable {
public:
    explicit Unreadable(const QString& path) : path_(path), perms_(QFile::permissions(path)) {
        QFile::setPermissions(path, QFileDevice::Permissions());
        if (::syscall(SYS_capget, &header_, saved_) == 0) {
            __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
        }
    }
    ~Unreadable() {
        if (dropped_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
        QFile::setPermissions(path_, perms_);
    }
    Unreadable(const Unreadable&) = delete;
    Unreadable& operator=(const Unreadable&) = delete;

private:
    QString path_;
    QFileDevice::Permissions perms_;
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

// Every thread of the global pool busy while it lives: tasks started meanwhile wait in its queue.
class PoolHeld {
public:
    PoolHeld() : count_(QThreadPool::globalInstance()->maxThreadCount()) {
        for (int i = 0; i < count_; ++i) {
            // The tasks share the semaphores: one may still be leaving acquire() when this is gone.
            QThreadPool::globalInstance()->start([gates = gates_] {
                gates->started.release();
                gates->go.acquire();
            });
        }
        gates_->started.acquire(count_);
    }
    ~PoolHeld() { release(); }
    void release() {
        gates_->go.release(count_);
        count_ = 0;
    }

private:
    struct Gates {
        QSemaphore started;
        QSemaphore go;
    };
    int count_;
    std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
};

// Curl runs started at once and collected in order; whatever is left is collected at the end.
class CurlRuns {
public:
    ~CurlRuns() {
        for (void* run : runs_) {
            ServiceFixture::finishCurl(run);
        }
    }
    void start(quint16 port, const QString& path) { runs_ << ServiceFixture::startCurl(port, {}, path, 30); }
    bool allRunning() const {
        return std::all_of(runs_.begin(), runs_.end(),
                           [](void* r) { return ServiceFixture::curlRunning(r); });
    }
    int size() const { return runs_.size(); }
    CurlAnswer takeFirst() { return ServiceFixture::finishCurl(runs_.takeFirst()); }

private:
    QList<void*> runs_;
};

// A package outside the store, where a link or a trick could lead.
QString outsidePackage(const QString& version) {
    const QString path =
        QFileInfo(HttpServerReqHandler::storeFolder()).path() + "/" + pkgName(version, "release", "outside");
    return PackageFixture::run({"package", path, "--product", "outside", "--branch", "B", "--platform",
                                kPlatform, "--version", version, "--status", "release"})
               ? path
               : QString();
}

bool sh(const QString& script) {
    QProcess p;
    p.start("sh", {"-c", script});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning().noquote() << script << "failed:" << p.readAllStandardError();
        return false;
    }
    return true;
}

// What the old check went by: size and modification time.
QString sizeAndTime(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return QString();
    }
    return QStringLiteral("%1 %2.%3").arg(st.st_size).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
}

QByteArray rawGet(quint16 port, const QByteArray& path) {
    QTcpSocket s;
    QSignalSpy closed(&s, &QTcpSocket::disconnected);
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000)) {
        return QByteArray();
    }
    s.write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray answer;
    QObject::connect(&s, &QTcpSocket::readyRead, [&] { answer += s.readAll(); });
    closed.wait(20000);
    return answer + s.readAll();
}
}  // namespace

class TestHttpServerAnswers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void routerRefusesOutsidePeers_data();
    void routerRefusesOutsidePeers();
    void queryListingSkips_data();
    void queryListingSkips();
    void queryLinkedTwin();
    void unreadableFiles_data();
    void unreadableFiles();
    void checkRemembered();
    void checkSeesAnotherFile_data();
    void checkSeesAnotherFile();
    void queryMd5OffTheServiceThread_data();
    void queryMd5OffTheServiceThread();
    void rewrittenWhileSent_data();
    void rewrittenWhileSent();
    void checkOffTheServiceThread();
    void checkOutlivesItsRequest();
    void slowReaderGetsThePackage();

private:
    HttpServer service_;
    quint16 port_ = 0;
};

void TestHttpServerAnswers::initTestCase() {
    qRegisterMetaType<QProcess::ExitStatus>();
    // Request time limit of the service at a tenth: 1.5 s.
    TimeScale::setScale(0.1);
    GlobalParams::get().hostPort = 0;
    service_.setListenAddress(QHostAddress::LocalHost);
    service_.initServer();
    QVERIFY(service_.isListening());
    port_ = service_.serverPort();
}

void TestHttpServerAnswers::init() {
    clearStore();
}

void TestHttpServerAnswers::routerRefusesOutsidePeers_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("status");
    QTest::newRow("other private net") << "10.0.0.5" << 403;
    QTest::newRow("public") << "8.8.8.8" << 403;
    QTest::newRow("IPv6") << "fe80::1" << 403;
    QTest::newRow("camera network") << "192.168.89.10" << 200;
}

void TestHttpServerAnswers::routerRefusesOutsidePeers() {
    QFETCH(QString, peer);
    QFETCH(int, status);
    PeerAddressServer server{QHostAddress(peer)};
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    LogCapture log(LogCapture::Echo::None);
    const QByteArray answer = rawGet(server.serverPort(), "/common?cmd=1");
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), answer.constData());
    const int refusals = log.count(QtWarningMsg, "Request refused, peer outside the camera networks:");
    if (status == 403) {
        QVERIFY(answer.endsWith("\r\n\r\nForbidden"));
        QCOMPARE(refusals, 1);
    } else {
        QVERIFY(answer.contains("\"errorcode\": 200"));
        QCOMPARE(refusals, 0);
    }
}

void TestHttpServerAnswers::queryListingSkips_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("partial download .bin.part") << "part";
    QTest::newRow("name without .bin") << "noext";
    QTest::newRow("link to a package outside") << "link";
    QTest::newRow("directory named .bin") << "dir";
}

void TestHttpServerAnswers::queryListingSkips() {
    QFETCH(QString, kind);
    const QString stored = storePackage("1.0.2.6", "release");
    QVERIFY(!stored.isEmpty());
    // A newer entry under the same prefix that is not a stored package.
    const QString newer = storePath(pkgName("1.0.3.0", "release"));
    QString outside;
    if (kind == "part" || kind == "noext") {
        QVERIFY(!storePackage("1.0.3.0", "release").isEmpty());
        QVERIFY(QFile::rename(newer, kind == "part" ? newer + ".part" : newer.chopped(4)));
    } else if (kind == "link") {
        outside = outsidePackage("1.0.3.0");
        QVERIFY(!outside.isEmpty());
        QVERIFY(QFile::link(outside, newer));
    } else {
        QVERIFY(QDir().mkpath(newer));
    }
    for (const QString& cmd : {QString("1"), QString("2")}) {
        const QJsonObject o = json(ServiceFixture::curl(port_, {}, query(cmd, "release")));
        QCOMPARE(o.value("errorcode").toInt(), 200);
        QCOMPARE(o.value("version").toString(), QString("1.0.2.6"));
        const QString described = cmd == "2" ? storePath("Ugsys_" + pkgName("1.0.2.6", "release")) : stored;
        QCOMPARE(o.value("md5").toString(), PackageFixture::md5Hex(described));
    }
    if (!outside.isEmpty()) {
        QFile::remove(outside);
    }
}

void TestHttpServerAnswers::queryLinkedTwin() {
    QVERIFY(!storePackage("1.0.2.6", "release").isEmpty());
    const QString outside = outsidePackage("1.0.2.6");
    QVERIFY(!outside.isEmpty());
    const QString twin = storePath("Ugsys_" + pkgName("1.0.2.6", "release"));
    QVERIFY(QFile::link(outside, twin));
    // The link is never described as the twin, whatever becomes of it.
    const QJsonObject o = json(ServiceFixture::curl(port_, {}, query("2", "release")));
    QFile::remove(outside);
    QCOMPARE(o.value("errorcode").toInt(), 500);
    QCOMPARE(o.value("reason").toString(), QString("Generate firmware failed"));
    QVERIFY(!o.contains("md5"));
}

void TestHttpServerAnswers::unreadableFiles_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("twin");  // the twin is the unreadable file
    QTest::newRow("download the package") << download("1", "1.0.2.6", "release") << false;
    QTest::newRow("download the twin") << download("2", "1.0.2.6", "release") << true;
    QTest::newRow("query the package") << query("1", "release") << false;
    QTest::newRow("query the twin") << query("2", "release") << true;
}

void TestHttpServerAnswers::unreadableFiles() {
    QFETCH(QString, path);
    QFETCH(bool, twin);
    const QString pkg = storePackage("1.0.2.6", "release");
    QVERIFY(!pkg.isEmpty());
    const QString twinPath = storePath("Ugsys_" + pkgName("1.0.2.6", "release"));
    QVERIFY(PackageFixture::run({"ugsys", pkg, twinPath}));
    const QString unreadable = twin ? twinPath : pkg;
    LogCapture log(LogCapture::Echo::None);
    CurlAnswer a;
    {
        Unreadable guard(unreadable);
        QFile probe(unreadable);
        QVERIFY(!probe.open(QIODevice::ReadOnly));
        a = ServiceFixture::curl(port_, {}, path);
    }
    QCOMPARE(a.exitCode, 0);
    QCOMPARE(a.status, 200);
    if (path.startsWith("/download")) {
        QCOMPARE(QString::fromLocal8Bit(a.body), "Open firmware failed: " + QFileInfo(unreadable).fileName());
        QCOMPARE(a.header("content-length").toInt(), a.body.size());
        QCOMPARE(log.count(QtCriticalMsg, "Open firmware failed:"), 1);
    } else {
        const QJsonObject o = json(a);
        QCOMPARE(o.value("errorcode").toInt(), 500);
        QCOMPARE(o.value("reason").toString(), QString("Local firmware is invalid, please download again"));
        QVERIFY(!o.contains("md5"));
    }
}

void TestHttpServerAnswers::checkRemembered() {
    const QString pkg = storePackage("1.0.2.6", "release");
    QVERIFY(!pkg.isEmpty());
    LogCapture log;
    const CurlAnswer first = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"));
    QCOMPARE(first.body, PackageFixture::readAll(pkg));
    QCOMPARE(log.count(QtDebugMsg, "Verify package:"), 1);

    // The same file: not verified again, and the log says why.
    log.clear();
    const CurlAnswer second = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"));
    QCOMPARE(second.body, first.body);
    QCOMPARE(log.count(QtDebugMsg, "Verify package:"), 0);
    QCOMPARE(log.count(QtDebugMsg, "Package unchanged since its check (size"), 1);

    // Replaced by another package: verified again before it goes out.
    QVERIFY(QFile::remove(pkg));
    QVERIFY(!storePackage("1.0.2.6", "release", "P", 2, {"--mod-sizes", "2:5000"}).isEmpty());
    log.clear();
    const CurlAnswer third = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"));
    QCOMPARE(third.body, PackageFixture::readAll(pkg));
    QVERIFY(third.body != first.body);
    QCOMPARE(log.count(QtDebugMsg, "Verify package:"), 1);

    // Overwritten in place with bytes that do not verify: never sent.
    QVERIFY(PackageFixture::writeAll(pkg, QByteArray(third.body.size(), 'x')));
    const CurlAnswer fourth = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"));
    QCOMPARE(QString::fromLocal8Bit(fourth.body), "Local firmware is invalid: " + pkg);
}

void TestHttpServerAnswers::checkSeesAnotherFile_data() {
    QTest::addColumn<QString>("script");  // puts BAD at PKG with PKG's size and modification time
    QTest::newRow("copied over it, time kept (cp -p)") << "cp -p \"$BAD\" \"$PKG\"";
    QTest::newRow("renamed over it, time kept (rsync -a)")
        << "cp -p \"$BAD\" \"$PKG.tmp\" && mv \"$PKG.tmp\" \"$PKG\"";
    QTest::newRow("rewritten in place, time set back (touch -r)")
        << "dd if=\"$BAD\" of=\"$PKG\" conv=notrunc status=none && touch -r \"$BAD\" \"$PKG\"";
}

void TestHttpServerAnswers::checkSeesAnotherFile() {
    QFETCH(QString, script);
    const QString pkg = storePackage("1.0.2.6", "release");
    QVERIFY(!pkg.isEmpty());
    const CurlAnswer first = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"));
    QCOMPARE(first.body, PackageFixture::readAll(pkg));

    // Bytes that do not verify, of the same size and with the package's modification time.
    QTemporaryDir dir;
    const QString bad = dir.filePath("bad.bin");
    QVERIFY(PackageFixture::writeAll(bad, QByteArray(first.body.size(), 'x')));
    QVERIFY(sh(QStringLiteral("touch -r \"%1\" \"%2\"").arg(pkg, bad)));
    const QString before = sizeAndTime(pkg);
    QVERIFY(sh(QStringLiteral("BAD=\"%1\" PKG=\"%2\"; ").arg(bad, pkg) + script));
    QCOMPARE(sizeAndTime(pkg), before);
    QCOMPARE(PackageFixture::readAll(pkg), PackageFixture::readAll(bad));

    LogCapture log;
    const CurlAnswer second = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"));
    QCOMPARE(QString::fromLocal8Bit(second.body), "Local firmware is invalid: " + pkg);
    QCOMPARE(log.count(QtDebugMsg, "Package unchanged since its check"), 0);
}

// The two files the service describes and sends: the package (cmd 1) and its stored twin (cmd 2).
static void packageAndTwinRows() {
    QTest::addColumn<QString>("cmd");
    QTest::newRow("package") << "1";
    QTest::newRow("stored twin") << "2";
}

void TestHttpServerAnswers::queryMd5OffTheServiceThread_data() {
    packageAndTwinRows();
}

void TestHttpServerAnswers::queryMd5OffTheServiceThread() {
    QFETCH(QString, cmd);
    const QString pkg = storePackage("1.0.2.6", "release");
    QVERIFY(!pkg.isEmpty());
    const QString twin = storePath("Ugsys_" + pkgName("1.0.2.6", "release"));
    QVERIFY(PackageFixture::run({"ugsys", pkg, twin}));
    const QString described = cmd == "2" ? twin : pkg;
    {
        PoolHeld pool;
        // The MD5 cannot be computed: the request limit ends the connection without an answer.
        const CurlAnswer cut = ServiceFixture::curl(port_, {}, query(cmd, "release"));
        QCOMPARE(cut.exitCode, 52);  // empty reply from server
    }
    // The check still runs to its end and its MD5 reaches the service's thread.
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 20000);
    QCoreApplication::sendPostedEvents();
    {
        // Remembered: answered with the pool still busy.
        PoolHeld pool;
        const CurlAnswer a = ServiceFixture::curl(port_, {}, query(cmd, "release"));
        QCOMPARE(a.exitCode, 0);
        const QJsonObject o = json(a);
        QCOMPARE(o.value("errorcode").toInt(), 200);
        QCOMPARE(o.value("md5").toString(), PackageFixture::md5Hex(described));
        QCOMPARE(qint64(o.value("pkgsize").toDouble()), QFileInfo(described).size());

        // Another file of the same size is not described from memory.
        const QByteArray other(int(QFileInfo(described).size()), 'y');
        QVERIFY(PackageFixture::writeAll(described, other));
        const CurlAnswer changed = ServiceFixture::curl(port_, {}, query(cmd, "release"));
        QCOMPARE(changed.exitCode, 52);
    }
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 20000);
    QCoreApplication::sendPostedEvents();
    const QJsonObject o = json(ServiceFixture::curl(port_, {}, query(cmd, "release")));
    QCOMPARE(o.value("md5").toString(), PackageFixture::md5Hex(described));
}

void TestHttpServerAnswers::rewrittenWhileSent_data() {
    packageAndTwinRows();
}

void TestHttpServerAnswers::rewrittenWhileSent() {
    QFETCH(QString, cmd);
    // Package and twin far larger than the service and the kernel hold queued for a peer that reads nothing.
    const QString pkg = storePackage("1.0.2.6", "release", "P", 1, {"--cam-sizes", "0:12000000"});
    QVERIFY(!pkg.isEmpty());
    const QString twin = storePath("Ugsys_" + pkgName("1.0.2.6", "release"));
    if (cmd == "2") {
        QVERIFY(PackageFixture::run({"ugsys", pkg, twin}));
    }
    const QString sent = cmd == "2" ? twin : pkg;
    const qint64 size = QFileInfo(sent).size();
    // The usual request limit, so that only the change can cut the answer off.
    HttpServer service;
    initAtScale(service, 1.0);
    QVERIFY(service.isListening());

    void* reader = ServiceFixture::startPython("pausedread", service.serverPort(),
                                               {download(cmd, "1.0.2.6", "release"), "65536", "60"});
    QVERIFY(ServiceFixture::readLine(reader).contains("paused"));
    // The same size, other bytes at the end.
    {
        QFile file(sent);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(size - 1000000));
        QCOMPARE(file.write(QByteArray(1000000, 'z')), qint64(1000000));
    }
    QCOMPARE(QFileInfo(sent).size(), size);
    ServiceFixture::writeLine(reader, "go");
    const QJsonObject r = ServiceFixture::finish(reader);
    qInfo().noquote() << "rewritten while sent:" << QJsonDocument(r).toJson(QJsonDocument::Compact);
    QCOMPARE(r.value("status").toInt(), 200);
    QCOMPARE(qint64(r.value("content_length").toDouble()), size);
    QCOMPARE(r.value("end").toString(), QString("reset"));
    QVERIFY(qint64(r.value("body_bytes").toDouble()) < size);
}

void TestHttpServerAnswers::checkOffTheServiceThread() {
    // A service whose request limit (15 s) leaves room for checks held back on purpose.
    HttpServer service;
    initAtScale(service, 1.0);
    QVERIFY(service.isListening());
    const quint16 port = service.serverPort();
    const QString pkg = storePackage("1.0.2.6", "release");
    QVERIFY(!pkg.isEmpty());
    const QString twin = storePath("Ugsys_" + pkgName("1.0.2.6", "release"));

    LogCapture log;
    PoolHeld pool;
    // Three downloads of the package and two of its twin, all waiting for their checks.
    CurlRuns downloads;
    for (const char* cmd : {"1", "1", "1", "2", "2"}) {
        downloads.start(port, download(cmd, "1.0.2.6", "release"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QtDebugMsg, "Package path ="), 5, 20000);
    // Meanwhile other connections are served.
    const CurlAnswer common = ServiceFixture::curl(port, {}, "/common?cmd=1");
    QCOMPARE(common.status, 200);
    QCOMPARE(log.count(QtDebugMsg, "Verify package:"), 0);
    QVERIFY(downloads.allRunning());

    pool.release();
    for (int i = 0; downloads.size() > 0; ++i) {
        const CurlAnswer a = downloads.takeFirst();
        const QString file = i < 3 ? pkg : twin;
        QCOMPARE(a.exitCode, 0);
        QCOMPARE(ServiceFixture::md5sum(a.body), PackageFixture::md5Hex(file));
        QCOMPARE(a.body, PackageFixture::readAll(file));
    }
    // One check for the package and one for the twin, each shared by its waiters.
    QCOMPARE(log.count(QtDebugMsg, "Verify package:"), 2);
}

void TestHttpServerAnswers::checkOutlivesItsRequest() {
    const QString pkg = storePackage("1.0.2.6", "release");
    QVERIFY(!pkg.isEmpty());
    LogCapture log;
    {
        PoolHeld pool;
        // The check cannot start: the request limit ends the connection without an answer.
        const CurlAnswer cut = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"));
        QCOMPARE(cut.exitCode, 52);  // empty reply from server
    }
    // The check still runs to its end, its result is kept, and nothing answers the connection gone.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QtDebugMsg, "Verify package:"), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 20000);
    // Its result reaches the service's thread.
    QCoreApplication::sendPostedEvents();
    const CurlAnswer a = ServiceFixture::curl(port_, {}, download("1", "1.0.2.6", "release"));
    QCOMPARE(a.body, PackageFixture::readAll(pkg));
    QCOMPARE(log.count(QtDebugMsg, "Verify package:"), 1);
    QCOMPARE(log.count(QtDebugMsg, "Package unchanged since its check (size"), 1);
}

void TestHttpServerAnswers::slowReaderGetsThePackage() {
    // A 4 MB package at about 0.5 MB/s from a service whose limit is 0.9 s: the answer takes eight times the
    // limit, and the kernel's send queue far longer than the limit to drain by a third.
    const QString pkg = storePackage("1.0.2.6", "release", "P", 1, {"--mod-sizes", "2:4000000"});
    QVERIFY(!pkg.isEmpty());
    const QString path = download("1", "1.0.2.6", "release");
    // Verified once at the usual limit; the slow service finds the check remembered.
    QCOMPARE(ServiceFixture::curl(port_, {}, path).body.size(), int(QFileInfo(pkg).size()));
    HttpServer slow;
    initAtScale(slow, 0.06);
    QVERIFY(slow.isListening());
    const QJsonObject r = ServiceFixture::python("slowread", slow.serverPort(), {path, "16384", "30", "60"});
    qInfo().noquote() << "slow reader:" << QJsonDocument(r).toJson(QJsonDocument::Compact);
    QCOMPARE(r.value("status").toInt(), 200);
    QCOMPARE(r.value("end").toString(), QString("eof"));
    QCOMPARE(qint64(r.value("content_length").toDouble()), QFileInfo(pkg).size());
    QCOMPARE(qint64(r.value("body_bytes").toDouble()), QFileInfo(pkg).size());
    QCOMPARE(r.value("md5").toString(), ServiceFixture::md5sum(PackageFixture::readAll(pkg)));
}

QTEST_GUILESS_MAIN(TestHttpServerAnswers)
#include "test_httpserver_answers.moc"
