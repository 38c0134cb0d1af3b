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
    // python3 peers.py COMMAND PORT ARGS...; its one JSON line.
    static QJsonObject python(const QString& command, quint16 port, const QStringList& args,
                              int waitMs = 90000);
    // Starts a Python peer and returns at once; finish() collects its JSON line.
    static void* startPython(const QString& command, quint16 port, const QStringList& args);
    static QJsonObject finish(void* handle, int waitMs = 90000);
    static QString md5sum(const QByteArray& bytes);
    // Resident memory of this process in KiB.
    static qint64 rssKiB();
};
