/*
 * Runs curl, python3 and md5sum as child processes and turns their output into values a test can
 * compare. curl() and finish() wait in a nested event loop, so a server living in the calling
 * thread can answer meanwhile. startPython() hands out its QProcess as an opaque pointer, which
 * has to go to finish() exactly once.
 */
#include "ServiceFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtDebug>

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

CurlAnswer ServiceFixture::curl(quint16 port, const QStringList& args, const QString& path, int maxTimeS) {
    QTemporaryDir dir;
    const QString headFile = dir.filePath("head");
    const QString bodyFile = dir.filePath("body");
    QProcess p;
    p.setProgram("curl");
    // Head and body go to files, which leaves standard output to the status code alone.
    p.setArguments(QStringList{"-sS", "--noproxy", "*", "--max-time", QString::number(maxTimeS), "-D",
                               headFile, "-o", bodyFile, "-w", "%{http_code}"} +
                   args + QStringList{QStringLiteral("http://127.0.0.1:%1").arg(port) + path});
    p.start();
    CurlAnswer a;
    // curl gets ten seconds beyond its own limit: 20 gives 30000 ms.
    if (!waitFor(p, (maxTimeS + 10) * 1000)) {
        p.kill();
        p.waitForFinished();
        return a;
    }
    a.exitCode = p.exitCode();
    a.status = p.readAllStandardOutput().toInt();
    QFile h(headFile);
    if (h.open(QIODevice::ReadOnly)) {
        a.head = h.readAll();
    }
    QFile b(bodyFile);
    if (b.open(QIODevice::ReadOnly)) {
        a.body = b.readAll();
    }
    return a;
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

QJsonObject ServiceFixture::python(const QString& command, quint16 port, const QStringList& args,
                                   int waitMs) {
    return finish(startPython(command, port, args), waitMs);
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
