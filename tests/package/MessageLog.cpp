/*
 * Swaps in a global Qt message handler that appends to the log `current` points at, and puts the
 * previous handler back on destruction. Logs must not overlap, since each constructor takes over
 * `current` and each destructor clears it.
 */
#include "MessageLog.h"

#include <QStringList>

namespace {
MessageLog* current = nullptr;
}

MessageLog::MessageLog() : previous_(qInstallMessageHandler(&MessageLog::handler)) {
    current = this;
}

MessageLog::~MessageLog() {
    current = nullptr;
    qInstallMessageHandler(previous_);
}

void MessageLog::handler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    Q_UNUSED(context)
    if (current)
        current->entries_.append(qMakePair(type, msg));
}

QStringList MessageLog::messages(QtMsgType type) const {
    QStringList out;
    for (const auto& e : entries_) {
        if (e.first == type)
            out.append(e.second);
    }
    return out;
}

QString MessageLog::firstFailure() const {
    // Order of arrival decides, not severity.
    for (const auto& e : entries_) {
        if (e.first == QtCriticalMsg || e.first == QtWarningMsg || e.first == QtFatalMsg)
            return e.second;
    }
    return QString();
}
