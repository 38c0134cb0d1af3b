#include "ServiceFixture.h"

#include "comm/TimeScale.h"
#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerReqHandler.h"
#include "support/PackageFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtDebug>

#include <memory>

namespace {
// Returns false only when the process still runs after ms. A program that failed to start emits no
// finished signal, so the closing state check reports it as done.
bool waitFor(QProcess& p, int ms) {
    if (p.state() == QProcess::NotRunning) {
        return true;
    }
    QSignalSpy done(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    return done.wait(ms) || p.state() == QProcess::NotRunning;
}
}  // namespace

QByteArray CurlAnswer::header(const QByteArray& name) const {
    QByteArray value;
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        // The last match wins: after "100 Continue" and "200 OK" blocks, the value comes from the
        // final answer.
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) {
            value = line.mid(colon + 1).trimmed();
        }
    }
    return value;
}

struct CurlRun {
    QTemporaryDir dir;
    QProcess process;
    int maxTimeS = 20;
};

void* ServiceFixture::startCurl(quint16 port, const QStringList& args, const QString& path, int maxTimeS) {
    auto* run = new CurlRun;
    run->maxTimeS = maxTimeS;
    QProcess& p = run->process;
    p.setProgram("curl");
    p.setArguments(QStringList{"-sS", "--noproxy", "*", "--max-time", QString::number(maxTimeS), "-D",
                               run->dir.filePath("head"), "-o", run->dir.filePath("body"), "-w",
                               "%{http_code}"} +
                   args + QStringList{QStringLiteral("http://127.0.0.1:%1").arg(port) + path});
    p.start();
    return run;
}

bool ServiceFixture::curlRunning(void* handle) {
    return static_cast<CurlRun*>(handle)->process.state() != QProcess::NotRunning;
}

CurlAnswer ServiceFixture::finishCurl(void* handle) {
    std::unique_ptr<CurlRun> run(static_cast<CurlRun*>(handle));
    QProcess& p = run->process;
    CurlAnswer a;
    if (!waitFor(p, (run->maxTimeS + 10) * 1000)) {
        p.kill();
        p.waitForFinished();
        return a;
    }
    a.exitCode = p.exitCode();
    a.status = p.readAllStandardOutput().toInt();
    QFile h(run->dir.filePath("head"));
    if (h.open(QIODevice::ReadOnly)) {
        a.head = h.readAll();
    }
    QFile b(run->dir.filePath("body"));
    if (b.open(QIODevice::ReadOnly)) {
        a.body = b.readAll();
    }
    return a;
}

CurlAnswer ServiceFixture::curl(quint16 port, const QStringList& args, const QString& path, int maxTimeS) {
    return finishCurl(startCurl(port, args, path, maxTimeS));
}

void* ServiceFixture::startPython(const QString& command, quint16 port, const QStringList& args) {
    auto* p = new QProcess;
    p->setProgram("python3");
    p->setArguments(QStringList{QStringLiteral(QUORIX_PEERS_PY), command, QString::number(port)} + args);
    p->start();
    p->waitForStarted(10000);
    return p;
}

QJsonObject ServiceFixture::finish(void* handle, int waitMs) {
    auto* p = static_cast<QProcess*>(handle);
    QJsonObject out;
    if (!waitFor(*p, waitMs)) {
        p->kill();
        p->waitForFinished();
    } else if (p->exitCode() != 0) {
        qWarning().noquote() << "peers.py failed:" << p->readAllStandardError();
    } else {
        // A timeout, a non-zero exit or unreadable JSON leaves the object empty, which callers
        // test.
        out = QJsonDocument::fromJson(p->readAllStandardOutput()).object();
    }
    delete p;
    return out;
}

QByteArray ServiceFixture::readLine(void* handle, int waitMs) {
    auto* p = static_cast<QProcess*>(handle);
    const bool came =
        QTest::qWaitFor([p] { return p->canReadLine() || p->state() == QProcess::NotRunning; }, waitMs);
    return came && p->canReadLine() ? p->readLine() : QByteArray();
}

void ServiceFixture::writeLine(void* handle, const QByteArray& line) {
    auto* p = static_cast<QProcess*>(handle);
    p->write(line + '\n');
}

QJsonObject ServiceFixture::python(const QString& command, quint16 port, const QStringList& args,
                                   int waitMs) {
    return finish(startPython(command, port, args), waitMs);
}

int ServiceFixture::tcpConnections(quint16 port) {
    QFile f("/proc/net/tcp");
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray end = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    const QByteArray loopback = "0100007F" + end;
    int count = 0;
    for (const QByteArray& line : f.readAll().split('\n').mid(1)) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl local_address rem_address st ...; 0A is LISTEN, 06 TIME_WAIT.
        if (fields.size() > 3 && (fields[1] == loopback || fields[2] == loopback) && fields[3] != "0A" &&
            fields[3] != "06") {
            ++count;
        }
    }
    return count;
}

QString ServiceFixture::md5sum(const QByteArray& bytes) {
    QProcess p;
    p.start("md5sum", QStringList{"-"});
    p.waitForStarted();
    p.write(bytes);
    // md5sum prints its digest once its input ends.
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return QString::fromLatin1(p.readAllStandardOutput().left(32));
}

qint64 ServiceFixture::rssKiB() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // "VmRSS:   12345 kB" yields 12345.
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

namespace svc {
const char kPlatform[] = "Hi3516DV300";

QString storePath(const QString& name) {
    return zava::pc::HttpServerReqHandler::storeFolder() + "/" + name;
}

QString pkgName(const QString& version, const QString& status, const QString& product) {
    return QStringLiteral("%1_B_%2_%3_%4.bin").arg(product, kPlatform, version, status);
}

QString storePackage(const QString& version, const QString& status, const QString& product, int seed,
                     const QStringList& extra) {
    const QString path = storePath(pkgName(version, status, product));
    const bool ok = PackageFixture::run(QStringList{"package", path, "--product", product, "--branch", "B",
                                                    "--platform", kPlatform, "--version", version, "--status",
                                                    status, "--seed", QString::number(seed)} +
                                        extra);
    return ok ? path : QString();
}

void clearStore() {
    QDir store(zava::pc::HttpServerReqHandler::storeFolder());
    store.removeRecursively();
    QDir().mkpath(store.path());
}

void initAtScale(zava::pc::HttpServer& service, double scale) {
    const double testScale = zava::pc::TimeScale::scale();
    zava::pc::TimeScale::setScale(scale);
    service.setListenAddress(QHostAddress::LocalHost);
    service.initServer();
    zava::pc::TimeScale::setScale(testScale);
}

QJsonObject json(const CurlAnswer& a) {
    return QJsonDocument::fromJson(a.body).object();
}

QString query(const QString& cmd, const QString& status, const QString& product) {
    return QStringLiteral("/query?cmd=%1&product=%2&branch=B&platform=%3&status=%4")
        .arg(cmd, product, kPlatform, status);
}

QString download(const QString& cmd, const QString& version, const QString& status, const QString& product) {
    return QStringLiteral("/download?cmd=%1&product=%2&branch=B&platform=%3&version=%4&status=%5")
        .arg(cmd, product, kPlatform, version, status);
}
}  // namespace svc
