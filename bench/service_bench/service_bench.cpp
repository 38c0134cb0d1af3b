// Concurrent package downloads from the local firmware service on 127.0.0.1: peak resident memory of the
// service's process while N clients fetch a large package at once, and the same N clients on a package not
// verified yet (one check shared by all of them, off the service's thread). Every client checks its
// download with md5sum against the stored file.
//
//   service_bench [--mb SIZE] [--clients N] [--rate MB]      (defaults: 70 MB, 20 clients, no rate limit)
//
// --rate limits each client to that many MB/s, so that the downloads take long and the clients beyond the
// service's connection cap wait to be accepted meanwhile.
//
// Build it in a Release tree; a sanitizer build measures the sanitizer.

#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerReqHandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <sys/resource.h>

using namespace zava::pc;

namespace {

QTextStream report(stdout);
std::atomic<int> verifications{0};
std::atomic<int> remembered{0};
QtMessageHandler previousHandler = nullptr;

void countChecks(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("Verify package:"))) {
        ++verifications;
    } else if (message.startsWith(QLatin1String("Package unchanged since its check"))) {
        ++remembered;
    }
    if (type != QtDebugMsg && type != QtInfoMsg) {
        previousHandler(type, context, message);
    }
}

qint64 statusKiB(const char* field) {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

// Resets the peak resident size the kernel keeps for this process (VmHWM).
void resetPeak() {
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly)) {
        f.write("5");
    }
}

bool makePackage(const QString& path, const QString& version, qint64 bytes) {
    const QString name = QFileInfo(path).fileName();
    QProcess p;
    p.start("python3", {QStringLiteral(QUORIX_FIXTURES_DIR "/fwpkg.py"), "package", path, "--version",
                        version, "--mod-sizes", "2:" + QString::number(bytes)});
    return p.waitForFinished(300000) && p.exitCode() == 0;
}

QString md5sumOf(const QString& path) {
    QProcess p;
    p.start("md5sum", {path});
    p.waitForFinished(120000);
    return QString::fromLatin1(p.readAllStandardOutput().left(32));
}

struct Round {
    qint64 wallMs = 0;
    int matched = 0;
    int failed = 0;
    qint64 baselineKiB = 0;
    qint64 peakKiB = 0;
    QMap<QString, int> errors;  // what curl said about the failed downloads, by message
};

// N clients at once, each `curl | md5sum`; the event loop keeps serving while they run.
Round downloadAtOnce(quint16 port, const QString& version, int clients, const QString& md5, int rateMb = 0) {
    Round r;
    r.baselineKiB = statusKiB("VmRSS:");
    resetPeak();
    const QString url =
        QStringLiteral(
            "http://127.0.0.1:%1/download?cmd=1&product=P&branch=B&platform=Hi3516DV300&version=%2"
            "&status=release")
            .arg(port)
            .arg(version);
    QList<QProcess*> runs;
    QEventLoop loop;
    int left = clients;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < clients; ++i) {
        auto* p = new QProcess;
        QObject::connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, [&] {
            if (--left == 0) {
                loop.quit();
            }
        });
        // At most 16 clients per loopback address: the service takes 32 connections from one address.
        const QString from = QStringLiteral("127.0.0.%1").arg(1 + i / 16);
        const QString rate = rateMb > 0 ? QStringLiteral(" --limit-rate %1M").arg(rateMb) : QString();
        p->start("sh", {"-c", "curl -sS --noproxy '*' --max-time 1200" + rate + " --interface " + from +
                                  " '" + url + "' | md5sum"});
        runs << p;
    }
    loop.exec();
    r.wallMs = wall.elapsed();
    r.peakKiB = statusKiB("VmHWM:");
    for (QProcess* p : runs) {
        const QString got = QString::fromLatin1(p->readAllStandardOutput().left(32));
        if (got == md5) {
            ++r.matched;
        } else {
            ++r.failed;
            // Without the port and address that differ from one client to the next.
            QString error = QString::fromLocal8Bit(p->readAllStandardError()).trimmed();
            error.replace(QRegularExpression(QStringLiteral("\\d+")), QStringLiteral("N"));
            ++r.errors[error.isEmpty() ? QStringLiteral("(wrong body)") : error];
        }
        delete p;
    }
    return r;
}

void print(const char* title, const Round& r, int clients) {
    report << title << ": " << clients << " clients, " << r.matched << " downloads matching md5sum, "
           << r.failed << " failed; " << r.wallMs << " ms\n"
           << "  resident before " << r.baselineKiB / 1024 << " MiB, peak during the downloads "
           << r.peakKiB / 1024 << " MiB (goal below 100 MB)\n";
    for (auto it = r.errors.cbegin(); it != r.errors.cend(); ++it) {
        report << "  failed " << it.value() << ": " << it.key() << "\n";
    }
    report.flush();
}

}  // namespace

int main(int argc, char** argv) {
    // Each client's pipes are descriptors of this process: a thousand clients need more than 1024.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("service_bench");
    qint64 mb = 70;
    int clients = 20;
    int rateMb = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--mb") {
            mb = args[i + 1].toLongLong();
        } else if (args[i] == "--clients") {
            clients = args[i + 1].toInt();
        } else if (args[i] == "--rate") {
            rateMb = args[i + 1].toInt();
        }
    }
    previousHandler = qInstallMessageHandler(countChecks);
    QDir().mkpath(HttpServerReqHandler::storeFolder());
    const QString store = HttpServerReqHandler::storeFolder() + "/";
    const QString first = store + "P_B_Hi3516DV300_1.0.2.6_release.bin";
    const QString second = store + "P_B_Hi3516DV300_1.0.2.7_release.bin";
    if (!makePackage(first, "1.0.2.6", mb * 1000 * 1000) ||
        !makePackage(second, "1.0.2.7", mb * 1000 * 1000)) {
        report << "package generation failed\n";
        return 1;
    }
    report << "package of " << QFileInfo(first).size() << " bytes, " << clients << " clients";
    if (rateMb > 0) {
        report << " at most " << rateMb << " MB/s each";
    }
    report << "\n";

    TimeScale::setScale(1.0);
    GlobalParams::get().hostPort = 0;
    HttpServer service;
    service.setListenAddress(QHostAddress::LocalHost);
    service.initServer();
    if (!service.isListening()) {
        report << "service did not start\n";
        return 1;
    }

    // One download verifies the package; the round after it measures the sending alone.
    const Round warm = downloadAtOnce(service.serverPort(), "1.0.2.6", 1, md5sumOf(first));
    print("first download (verifies)", warm, 1);
    const Round sending = downloadAtOnce(service.serverPort(), "1.0.2.6", clients, md5sumOf(first), rateMb);
    print("verified package", sending, clients);

    verifications = 0;
    remembered = 0;
    const Round fresh = downloadAtOnce(service.serverPort(), "1.0.2.7", clients, md5sumOf(second), rateMb);
    print("package not verified yet", fresh, clients);
    report << "  verifications " << verifications << ", answers from a remembered check " << remembered
           << "\n";
    report.flush();
    return sending.failed == 0 && fresh.failed == 0 ? 0 : 1;
}
