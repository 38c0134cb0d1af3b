/*
 * Records Qt log messages for as long as a LogCapture object lives, then puts the earlier handler
 * back. The lines are static and cleared by the next constructor, so count() and all() still work
 * after destruction.
 */
#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Collects log lines from every thread, so tests can wait for and count the link's messages.
class LogCapture {
public:
    LogCapture() {
        QMutexLocker lock(&mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous()); }

    static int count(const QString& text) {
        QMutexLocker lock(&mutex());
        int n = 0;
        for (const QString& line : lines()) {
            n += line.contains(text) ? 1 : 0;
        }
        return n;
    }
    static QStringList all() {
        QMutexLocker lock(&mutex());
        return lines();
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
        {
            QMutexLocker lock(&mutex());
            lines().append(msg);
        }
        // Debug and info lines are stored but not printed; warnings and worse also go to the
        // earlier handler. The mutex is released by then, so that handler may take its time
        // without holding up other threads.
        if (type != QtDebugMsg && type != QtInfoMsg && previous()) {
            previous()(type, ctx, msg);
        }
    }
    static QMutex& mutex() {
        static QMutex m;
        return m;
    }
    static QStringList& lines() {
        static QStringList l;
        return l;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler h = nullptr;
        return h;
    }
};
