#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Outside peers of the local firmware service: curl and the Python peers, run while the caller's event loop
// keeps serving.
struct CurlAnswer {
    int exitCode = -1;
    int status = 0;
    QByteArray head;  // every header block curl saw, interim answers included
    QByteArray body;
    QByteArray header(const QByteArray& name) const;
};

class ServiceFixture {
public:
    // curl with the given arguments against http://127.0.0.1:port + path (the last argument).
    static CurlAnswer curl(quint16 port, const QStringList& args, const QString& path, int maxTimeS = 20);
    // The same, started and returning at once; finishCurl() waits for it and collects the answer.
    static void* startCurl(quint16 port, const QStringList& args, const QString& path, int maxTimeS = 20);
    static bool curlRunning(void* handle);
    static CurlAnswer finishCurl(void* handle);
    // python3 peers.py COMMAND PORT ARGS...; its one JSON line.
    static QJsonObject python(const QString& command, quint16 port, const QStringList& args,
                              int waitMs = 90000);
    // Starts a Python peer and returns at once; finish() collects its JSON line.
    static void* startPython(const QString& command, quint16 port, const QStringList& args);
    static QJsonObject finish(void* handle, int waitMs = 90000);
    // One line of a running Python peer's output, once it is there (empty when none came); a line to its
    // input.
    static QByteArray readLine(void* handle, int waitMs = 30000);
    static void writeLine(void* handle, const QByteArray& line);
    // TCP connections on 127.0.0.1 to or from `port` that the kernel holds now, listening sockets and those
    // in TIME_WAIT left out: connections waiting to be accepted, open or closing.
    static int tcpConnections(quint16 port);
    static QString md5sum(const QByteArray& bytes);
    // Resident memory of this process in KiB.
    static qint64 rssKiB();
};

namespace zava {
namespace pc {
class HttpServer;
}  // namespace pc
}  // namespace zava

// The service's store as the tests fill it, and the paths they ask for.
namespace svc {
extern const char kPlatform[];
QString storePath(const QString& name);
QString pkgName(const QString& version, const QString& status, const QString& product = "P");
// A valid package under its store name, made by the independent generator; `extra` goes to it as well.
QString storePackage(const QString& version, const QString& status, const QString& product = "P",
                     int seed = 1, const QStringList& extra = {});
void clearStore();
// Starts `service` on 127.0.0.1 with its time limits fixed at `scale` (1: the program's own, a 15 s request
// limit), then puts back the tests' time scale.
void initAtScale(zava::pc::HttpServer& service, double scale);
QJsonObject json(const CurlAnswer& a);
QString query(const QString& cmd, const QString& status, const QString& product = "P");
QString download(const QString& cmd, const QString& version, const QString& status,
                 const QString& product = "P");
}  // namespace svc
