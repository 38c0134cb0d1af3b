/*
 * Writes log messages to a file whose name, format and limits come from a QSettings object. Two
 * timers drive the upkeep: one rereads the settings, the other flushes each second and rotates a
 * file that has grown too large. While file is null, because the name is empty or opening or
 * writing failed, messages go to Logger::write() instead. The timers need an event loop in this
 * object's thread.
 */
#include "logging/FileLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTimerEvent>

#include <cstdio>

namespace {
constexpr int kFlushIntervalMs = 1000;
}

FileLogger::FileLogger(QSettings* source, int refreshInterval, QObject* parent)
    : Logger(parent), settings(source) {
    // An interval of 0 or less turns rereading off, and the settings are then loaded just once,
    // below.
    if (refreshInterval > 0) {
        refreshTimer.start(refreshInterval, this);
    }
    flushTimer.start(kFlushIntervalMs, this);
    refreshSettings();
}

FileLogger::~FileLogger() {
    // No message may reach write() once the file starts going away.
    uninstall();
    Lock lock;
    close();
    refreshTimer.stop();
    flushTimer.stop();
}

QString FileLogger::currentFileName() const {
    Lock lock;
    return fileName;
}

void FileLogger::refreshSettings() {
    Lock lock;
    const QString oldName = fileName;
    // Picks up changes made to the settings file from outside since the last read.
    settings->sync();

    fileName = settings->value(QStringLiteral("filename")).toString();
    maxSize = settings->value(QStringLiteral("max_size"), 0).toLongLong();
    maxBackups = settings->value(QStringLiteral("max_backups"), 0).toInt();
    msgFormat =
        settings->value(QStringLiteral("msg_format"), QStringLiteral("{timestamp} {type} {msg}")).toString();
    timestampFormat =
        settings->value(QStringLiteral("timestamp_format"), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
            .toString();
    minLevel = settings->value(QStringLiteral("min_level"), 0).toInt();
    bufferSize = settings->value(QStringLiteral("buffer_size"), 0).toInt();

    // An empty name stays empty, so open() can say so instead of trying the settings folder itself.
    if (!fileName.isEmpty() && QFileInfo(fileName).isRelative()) {
        // A relative name counts from the folder of the settings file, not the working directory:
        // "logs/a.log" with "/etc/x/a.ini" becomes "/etc/x/logs/a.log".
        const QDir base(QFileInfo(settings->fileName()).absolutePath());
        fileName = QDir::cleanPath(base.absoluteFilePath(fileName));
    }

    // The file is reopened only when its name changes; a new format or limit takes effect without
    // that. The first call always opens, so even an empty name reaches the warning in open().
    if (fileName != oldName || !refreshed) {
        if (fileName != oldName) {
            std::fprintf(stderr, "Logging to %s\n", fileName.toLocal8Bit().constData());
            std::fflush(stderr);
        }
        close();
        open();
    }
    refreshed = true;
}

void FileLogger::open() {
    if (fileName.isEmpty()) {
        qWarning("Name of logFile is empty");
        return;
    }
    file = new QFile(fileName);
    const QFileInfo info(fileName);
    if (!info.dir().exists()) {
        QDir().mkpath(info.absolutePath());
    }
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning("Cannot open log file %s: %s", qPrintable(fileName), qPrintable(file->errorString()));
        delete file;
        file = nullptr;
    }
}

void FileLogger::close() {
    if (file) {
        file->close();
        delete file;
        file = nullptr;
    }
}

void FileLogger::write(const LogMessage* logMessage) {
    if (!file) {
        Logger::write(logMessage);
        return;
    }
    file->write(logMessage->toString(msgFormat, timestampFormat).toLocal8Bit());
    if (logMessage->getType() >= QtCriticalMsg) {
        file->flush();
    }
    // After an error the file is given up and the same message is handed to Logger::write(), so
    // that it is not lost.
    if (file->error() != QFileDevice::NoError) {
        qWarning("Cannot write to log file %s: %s", qPrintable(fileName), qPrintable(file->errorString()));
        close();
        Logger::write(logMessage);
    }
}

void FileLogger::timerEvent(QTimerEvent* event) {
    if (event->timerId() == refreshTimer.timerId()) {
        refreshSettings();
    } else if (event->timerId() == flushTimer.timerId()) {
        flushAndCheck();
    } else {
        Logger::timerEvent(event);
    }
}

void FileLogger::flushAndCheck() {
    Lock lock;
    if (!file) {
        return;
    }
    // A full disk shows up here for lines that waited for the tick; say so once and fall back to stderr.
    if (!file->flush() || file->error() != QFileDevice::NoError) {
        qWarning("Cannot write to log file %s: %s", qPrintable(fileName), qPrintable(file->errorString()));
        close();
        return;
    }
    // Size is looked at only on this tick, so a file can pass max_size before it is rotated; 0
    // means no limit. It is closed before the renaming, and open() then starts a new one under the
    // old name.
    if (maxSize > 0 && file->size() >= maxSize) {
        close();
        rotate();
        open();
    }
}

// Shifts the numbered backups up by one and makes the current file number 1. With max_backups 3
// and .1 to .3 present, .3 is removed, .2 becomes .3, .1 becomes .2 and the log becomes .1. With
// max_backups 0 nothing is removed.
void FileLogger::rotate() {
    const auto backup = [this](int i) { return QStringLiteral("%1.%2").arg(fileName).arg(i); };
    int count = 0;
    while (QFile::exists(backup(count + 1))) {
        ++count;
    }
    if (maxBackups >= 1 && maxBackups <= count) {
        for (int i = count; i >= maxBackups; --i) {
            QFile::remove(backup(i));
        }
        count = maxBackups - 1;
    }
    // Goes from the highest number down, because QFile::rename() does not overwrite an existing
    // file; each target has just been freed.
    for (int i = count; i >= 1; --i) {
        QFile::rename(backup(i), backup(i + 1));
    }
    QFile::rename(fileName, backup(1));
}
