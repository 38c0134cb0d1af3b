/*
 * Declares a logger that does no writing of its own: log() and clear() are passed to two child
 * file loggers, which share the refresh interval but read separate settings.
 */
#pragma once

#include "logging/Logger.h"

class FileLogger;
class QSettings;

// Sends every message to two file loggers, each on its own settings.
class DualFileLogger : public Logger {
    Q_OBJECT

public:
    DualFileLogger(QSettings* firstSettings, QSettings* secondSettings, int refreshInterval = 10000,
                   QObject* parent = nullptr);
    ~DualFileLogger() override;

    void log(QtMsgType type, const QString& message, const QString& file = QString(),
             const QString& function = QString(), int line = 0) override;
    void clear(bool buffer = true, bool variables = true) override;

private:
    FileLogger* firstLogger;
    FileLogger* secondLogger;
};
