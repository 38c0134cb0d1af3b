#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Collects the log messages raised while it exists, so tests can check which failure was reported.
class MessageLog {
public:
    MessageLog();
    ~MessageLog();
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    QStringList messages(QtMsgType type) const;
    // The first critical or warning message, "" when there was none.
    QString firstFailure() const;
    void clear() { entries_.clear(); }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

    QList<QPair<QtMsgType, QString>> entries_;
    QtMessageHandler previous_;
};
