/*
 * Routes Qt's messages to the installed logger, which filters them by level and hands finished
 * records to the virtual write. msgHandler takes the outer lock and the re-entry guard, then log
 * adds mutex_ through Lock; a direct call of log, set or clear gets all three from Lock alone.
 * Buffers and log variables are kept per thread, while the installed logger and the locks are
 * shared by the process.
 */
#include "logging/Logger.h"

#include <QRecursiveMutex>

#include <cstdio>
#include <cstdlib>

QMutex Logger::mutex_;
Logger* Logger::default_logger_ = nullptr;
QThreadStorage<QHash<QString, QString>*> Logger::log_vars_;

namespace {

// Created on first use and never freed: messages still arrive while other statics are destroyed.
QRecursiveMutex& outerLock() {
    static QRecursiveMutex* lock = new QRecursiveMutex;
    return *lock;
}

QMutex& reentryGuard() {
    static QMutex* guard = new QMutex;
    return *guard;
}

// Counts the Lock objects alive on this thread, so that only the outermost one takes mutex_.
thread_local int mutexDepth = 0;

void writeStderr(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

}  // namespace

Logger::Lock::Lock() {
    outerLock().lock();
    // Fails only when this thread is already inside the handler, which then holds the guard for us.
    ownsGuard_ = reentryGuard().tryLock();
    // mutex_ is not recursive: a nested Lock that locked it again would block its own thread
    // forever.
    if (mutexDepth++ == 0) {
        mutex_.lock();
        ownsMutex_ = true;
    }
}

Logger::Lock::~Lock() {
    --mutexDepth;
    // Gives back only what this object took, in reverse order; under msgHandler the guard stays
    // held until the handler itself releases it.
    if (ownsMutex_) {
        mutex_.unlock();
    }
    if (ownsGuard_) {
        reentryGuard().unlock();
    }
    outerLock().unlock();
}

Logger::Logger(QObject* parent)
    : Logger(QStringLiteral("{timestamp} {type} {msg}"), QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"),
             QtDebugMsg, 0, parent) {}

Logger::Logger(const QString& messageFormat, const QString& stampFormat, QtMsgType lowestLevel,
               int bufferLines, QObject* parent)
    : QObject(parent),
      msgFormat(messageFormat),
      timestampFormat(stampFormat),
      minLevel(lowestLevel),
      bufferSize(bufferLines) {}

Logger::~Logger() {
    uninstall();
    // Buffered records are dropped unwritten; other threads' buffers go when those threads end.
    if (buffers.hasLocalData()) {
        buffers.setLocalData(nullptr);
    }
}

void Logger::installMsgHandler() {
    QMutexLocker locker(&outerLock());
    default_logger_ = this;
    qInstallMessageHandler(msgHandler5);
}

void Logger::uninstall() {
    QMutexLocker locker(&outerLock());
    // A logger that another one has replaced must not remove its successor's handler.
    if (default_logger_ == this) {
        qInstallMessageHandler(nullptr);
        default_logger_ = nullptr;
    }
}

void Logger::msgHandler5(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QString file = context.file ? QString::fromUtf8(context.file) : QString();
    const QString function = context.function ? QString::fromUtf8(context.function) : QString();
    msgHandler(type, message, file, function, context.line);
}

void Logger::msgHandler(QtMsgType type, const QString& message, const QString& file, const QString& function,
                        int line) {
    QRecursiveMutex& outer = outerLock();
    outer.lock();
    // The outer lock keeps other threads out, so tryLock fails only for a message raised by this
    // same thread inside the logger, for example by a write in progress. Waiting here would
    // deadlock.
    if (default_logger_ && reentryGuard().tryLock()) {
        default_logger_->log(type, message, file, function, line);
        reentryGuard().unlock();
    } else {
        writeStderr(message.toLocal8Bit());
    }
    // Comes after the output, so the fatal message is written before the process ends, with or
    // without an installed logger.
    if (type == QtFatalMsg) {
        std::abort();
    }
    outer.unlock();
}

void Logger::set(const QString& name, const QString& value) {
    Lock lock;
    if (!log_vars_.hasLocalData()) {
        log_vars_.setLocalData(new QHash<QString, QString>);
    }
    log_vars_.localData()->insert(name, value);
}

void Logger::log(QtMsgType type, const QString& message, const QString& file, const QString& function,
                 int line) {
    Lock lock;
    // A fatal message is about to abort the process: no setting may hide it.
    const bool due = type == QtFatalMsg || levelOf(type) >= minLevel;
    const QHash<QString, QString>* vars = log_vars_.hasLocalData() ? log_vars_.localData() : nullptr;

    if (bufferSize < 1) {
        if (due) {
            const LogMessage record(type, message, vars, file, function, line);
            write(&record);
        }
        return;
    }

    if (!buffers.hasLocalData()) {
        buffers.setLocalData(new QList<LogMessage>);
    }
    QList<LogMessage>* buffer = buffers.localData();
    buffer->append(LogMessage(type, message, vars, file, function, line));
    // Drops the oldest records first: with bufferSize 3, a fourth record pushes out the first.
    while (buffer->size() > bufferSize) {
        buffer->removeFirst();
    }
    if (due) {
        // A due record brings out the lower-level ones kept before it, oldest first, as its
        // context. Each leaves the buffer before it is written, so none is written twice.
        while (!buffer->isEmpty()) {
            const LogMessage record = buffer->takeFirst();
            write(&record);
        }
    }
}

// Reaches only the calling thread's buffer and variables; those of other threads stay.
void Logger::clear(bool buffer, bool variables) {
    Lock lock;
    if (buffer && buffers.hasLocalData()) {
        buffers.localData()->clear();
    }
    if (variables && log_vars_.hasLocalData()) {
        log_vars_.localData()->clear();
    }
}

void Logger::write(const LogMessage* logMessage) {
    writeStderr(logMessage->toString(msgFormat, timestampFormat).toLocal8Bit());
}
