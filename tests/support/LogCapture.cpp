/*
 * Copies the process's log messages into each living LogCapture. The first capture swaps in one
 * static handler and the last one to go puts the earlier handler back; in between, the handler
 * walks the shared list of captures. Queries take the same lock, which is not recursive, so
 * nothing may log while holding it.
 */
#include "support/LogCapture.h"

#include <QMutex>

namespace {

// The active captures, innermost last, and the handler that was in place before the first of them; all
// under one lock because messages arrive from every thread.
QMutex& lock() {
    static QMutex m;
    return m;
}
QList<LogCapture*>& active() {
    static QList<LogCapture*> list;
    return list;
}
QtMessageHandler previousHandler = nullptr;

}  // namespace

LogCapture::LogCapture(Echo echo) : echo_(echo) {
    QMutexLocker locker(&lock());
    if (active().isEmpty()) {
        previousHandler = qInstallMessageHandler(&LogCapture::handler);
    }
    active().append(this);
}

LogCapture::~LogCapture() {
    QMutexLocker locker(&lock());
    // Removed by value and not from the end, so captures may also end out of order.
    active().removeAll(this);
    if (active().isEmpty()) {
        qInstallMessageHandler(previousHandler);
        previousHandler = nullptr;
    }
}

void LogCapture::clear() {
    QMutexLocker locker(&lock());
    entries_.clear();
}

int LogCapture::count(const QString& text) const {
    QMutexLocker locker(&lock());
    int n = 0;
    for (const auto& e : entries_) {
        n += e.second.contains(text) ? 1 : 0;
    }
    return n;
}

int LogCapture::count(QtMsgType type, const QString& text) const {
    QMutexLocker locker(&lock());
    int n = 0;
    for (const auto& e : entries_) {
        n += (e.first == type && e.second.contains(text)) ? 1 : 0;
    }
    return n;
}

QStringList LogCapture::all() const {
    QMutexLocker locker(&lock());
    QStringList out;
    for (const auto& e : entries_) {
        out.append(e.second);
    }
    return out;
}

QStringList LogCapture::messages(QtMsgType type) const {
    QMutexLocker locker(&lock());
    QStringList out;
    for (const auto& e : entries_) {
        if (e.first == type) {
            out.append(e.second);
        }
    }
    return out;
}

QString LogCapture::firstFailure() const {
    QMutexLocker locker(&lock());
    for (const auto& e : entries_) {
        if (e.first == QtCriticalMsg || e.first == QtWarningMsg || e.first == QtFatalMsg) {
            return e.second;
        }
    }
    return QString();
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    // The echo waits until the lock is released, so the previous handler does not run under it.
    QtMessageHandler echoTo = nullptr;
    {
        QMutexLocker locker(&lock());
        for (LogCapture* c : active()) {
            c->entries_.append(qMakePair(type, msg));
        }
        // Tested by name, because QtInfoMsg has the highest value in the enum and an ordered
        // comparison would count it as severe.
        const bool severe = type != QtDebugMsg && type != QtInfoMsg;
        // The innermost capture alone decides on the echo; an outer one set to None has no say
        // meanwhile.
        if (severe && !active().isEmpty() && active().last()->echo_ == Echo::Warnings) {
            echoTo = previousHandler;
        }
    }
    if (echoTo != nullptr) {
        echoTo(type, ctx, msg);
    }
}
