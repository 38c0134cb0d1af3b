/*
 * Captures Qt log output and simulated camera traffic for tests to assert on. A LogCapture swaps
 * itself in as the Qt message handler for its lifetime and stores lines in static data behind one
 * mutex, which the static query methods read. AnswerReceiver records slot calls, and the free
 * functions filter a camera's trace by entry kind.
 */
#pragma once

#include "sim/SimCamera.h"
#include "sim/SimTraceEntry.h"

#include <QMutex>
#include <QObject>
#include <QStringList>

#include <functional>

// Collects log lines from every thread, so tests can wait for and count the link's messages.
class LogCapture {
public:
    LogCapture() {
        QMutexLocker lock(&mutex());
        lines().clear();
        // Installed with the mutex held, so a message from another thread waits in handler() until
        // previous() is stored. One capture may live at a time: a nested one would clear the lines
        // and store handler() as its own predecessor.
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

// Receiver of non-blocking answers.
class AnswerReceiver : public QObject {
    Q_OBJECT

public:
    // One inner list per slot call, so a comparison checks call count, argument count and order
    // together.
    QList<QList<int>> calls;

public slots:
    void onTwo(int a, int b) { calls.append({a, b}); }
    void onOne(int a) { calls.append({a}); }
};

// Trace helpers.
inline QList<zava::sim::SimTraceEntry> transfers(const zava::sim::SimCamera& camera,
                                                 zava::sim::SimTraceEntry::Kind kind) {
    QList<zava::sim::SimTraceEntry> out;
    for (const auto& e : camera.trace()) {
        if (e.kind == kind) {
            out.append(e);
        }
    }
    return out;
}

inline int countKind(const zava::sim::SimCamera& camera, zava::sim::SimTraceEntry::Kind kind) {
    return transfers(camera, kind).size();
}
