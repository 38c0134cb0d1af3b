#pragma once

#include "logging/LogMessage.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadStorage>

// Filters, optionally buffers per thread and writes log records; this base class writes to standard error.
//
// Three process-wide locks, always taken in this order: the handler's outer recursive lock (one message at a
// time), its re-entry guard (taken without waiting; held while a message is inside the logger, so a message
// raised from inside goes to standard error bare) and Logger::mutex_ (formats, buffers, file and settings).
class Logger : public QObject {
    Q_OBJECT

public:
    explicit Logger(QObject* parent = nullptr);
    Logger(const QString& msgFormat, const QString& timestampFormat, QtMsgType minLevel, int bufferSize,
           QObject* parent = nullptr);
    ~Logger() override;

    // Makes this the logger behind Qt's message output.
    void installMsgHandler();

    static void msgHandler5(QtMsgType type, const QMessageLogContext& context, const QString& message);
    static void msgHandler(QtMsgType type, const QString& message, const QString& file,
                           const QString& function, int line);

    // A log variable of the calling thread, usable as "{name}" in the message format.
    static void set(const QString& name, const QString& value);

    virtual void log(QtMsgType type, const QString& message, const QString& file = QString(),
                     const QString& function = QString(), int line = 0);
    virtual void clear(bool buffer = true, bool variables = true);

protected:
    virtual void write(const LogMessage* logMessage);

    // Holds all three locks for code outside the message handler, so that a message raised meanwhile goes to
    // standard error instead of waiting for mutex_ on the thread that holds it. Nests on one thread.
    class Lock {
    public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        bool ownsGuard_ = false;
        bool ownsMutex_ = false;
    };

    // Stops being the logger behind Qt's message output; waits for a message in progress. Derived
    // destructors call it before they tear down what write() uses.
    void uninstall();

    static int levelOf(QtMsgType type) { return type == QtInfoMsg ? 0 : static_cast<int>(type); }

    QString msgFormat;
    QString timestampFormat;
    int minLevel;
    int bufferSize;

    static QMutex mutex_;

private:
    QThreadStorage<QList<LogMessage>*> buffers;

    static Logger* default_logger_;
    static QThreadStorage<QHash<QString, QString>*> log_vars_;
};
