#include "support/PackageFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtDebug>

QString PackageFixture::script() {
    return QStringLiteral(QUORIX_FIXTURES_DIR "/fwpkg.py");
}

bool PackageFixture::run(const QStringList& args, QByteArray* output) {
    QProcess proc;
    proc.start(QStringLiteral("python3"), QStringList{script()} + args);
    // A failed start, two minutes without an end, a crash and a non-zero exit code all count as
    // failure, and `output` then stays untouched.
    if (!proc.waitForFinished(120000) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        qWarning().noquote() << "fwpkg.py" << args.join(' ') << "failed:" << proc.readAllStandardError();
        return false;
    }
    if (output)
        *output = proc.readAllStandardOutput();
    return true;
}

QByteArray PackageFixture::readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool PackageFixture::writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QString PackageFixture::md5Hex(const QString& path) {
    // An unreadable file gives the MD5 of empty data, not an empty string.
    return QString::fromLatin1(QCryptographicHash::hash(readAll(path), QCryptographicHash::Md5).toHex());
}

QStringList PackageFixture::entries(const QString& folder) {
    QStringList out;
    const QDir dir(folder);
    for (const QFileInfo& e : dir.entryInfoList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        out.append(e.fileName() + (e.isSymLink() ? " -> " + e.symLinkTarget()
                                   : e.isFile()  ? ""
                                                 : " (other)"));
    }
    return out;
}
