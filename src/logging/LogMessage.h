#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QtGlobal>

// One log record: the message with its context and the reporting thread's log variables at that moment.
class LogMessage {
public:
    LogMessage(QtMsgType type, const QString& message, const QHash<QString, QString>* logVars,
               const QString& file, const QString& function, int line);

    QtMsgType getType() const { return type; }

    // The record as one line of text; "{...}" placeholders of msgFormat are replaced, the message first.
    QString toString(const QString& msgFormat, const QString& timestampFormat) const;

private:
    QHash<QString, QString> variables;
    QDateTime timestamp;
    QtMsgType type;
    QString message;
    QString file;
    QString function;
    int line;
};
