/*
 * Takes over Qt's process-wide message handler and stores each message with its type, under a
 * mutex as any thread may log. The static handler finds its object through one global pointer, so
 * only one capture may exist at a time.
 */
#include "LogCapture.h"

namespace {
LogCapture* g_active = nullptr;
}

LogCapture::LogCapture() {
    g_active = this;
    previous_ = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(previous_);
    g_active = nullptr;
}

void LogCapture::clear() {
    QMutexLocker lock(&mutex_);
    messages_.clear();
}

int LogCapture::count(QtMsgType type, const QString& text) const {
    QMutexLocker lock(&mutex_);
    int n = 0;
    for (const auto& m : messages_) {
        n += (m.first == type && m.second.contains(text)) ? 1 : 0;
    }
    return n;
}

int LogCapture::count(QtMsgType type) const {
    // Every string contains the empty text, so only the type decides.
    return count(type, QString());
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    if (g_active != nullptr) {
        QMutexLocker lock(&g_active->mutex_);
        g_active->messages_.append(qMakePair(type, msg));
    }
    // Debug messages are stored but not passed on; the other types still reach the earlier
    // handler.
    if (type != QtDebugMsg && g_active != nullptr && g_active->previous_ != nullptr) {
        g_active->previous_(type, ctx, msg);
    }
}
