/*
 * Forwards each call to two FileLogger objects in turn, first then second. Both are children of
 * this logger, so QObject deletes them, and each applies its own file name, format and size limit
 * from the settings it was given.
 */
#include "logging/DualFileLogger.h"

#include "logging/FileLogger.h"

DualFileLogger::DualFileLogger(QSettings* firstSettings, QSettings* secondSettings, int refreshInterval,
                               QObject* parent)
    : Logger(parent),
      firstLogger(new FileLogger(firstSettings, refreshInterval, this)),
      secondLogger(new FileLogger(secondSettings, refreshInterval, this)) {}

DualFileLogger::~DualFileLogger() {
    // The children die after this destructor; nothing may forward to them by then.
    uninstall();
}

void DualFileLogger::log(QtMsgType type, const QString& message, const QString& file, const QString& function,
                         int line) {
    firstLogger->log(type, message, file, function, line);
    secondLogger->log(type, message, file, function, line);
}

void DualFileLogger::clear(bool buffer, bool variables) {
    firstLogger->clear(buffer, variables);
    secondLogger->clear(buffer, variables);
}
