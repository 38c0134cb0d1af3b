#pragma once

#include "logging/Logger.h"

#include <QBasicTimer>
#include <QString>

class QFile;
class QSettings;
class QTimerEvent;

// Writes log lines to the file the logging settings name, re-reads the settings periodically, flushes every
// second and rotates the file into numbered backups (name.1 newest) when it reaches the configured size.
class FileLogger : public Logger {
    Q_OBJECT

public:
    // settings: positioned in its group by the caller, not owned. refreshInterval in ms, 0 = never re-read.
    FileLogger(QSettings* settings, int refreshInterval = 10000, QObject* parent = nullptr);
    ~FileLogger() override;

    // The absolute log file name of the last refresh; empty when the settings name none.
    QString currentFileName() const;

protected:
    void write(const LogMessage* logMessage) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void refreshSettings();
    void open();
    void close();
    void rotate();
    void flushAndCheck();

    QString fileName;
    qint64 maxSize = 0;
    int maxBackups = 0;
    QSettings* settings;
    QFile* file = nullptr;
    QBasicTimer refreshTimer;
    QBasicTimer flushTimer;
    bool refreshed = false;
};
