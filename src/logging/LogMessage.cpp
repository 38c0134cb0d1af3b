/*
 * Captures one log record and turns it into a line of text later, after a stay in a buffer if need
 * be. Time and variables are therefore copied at construction, while the thread id is read only
 * when toString runs.
 */
#include "logging/LogMessage.h"

#include <QThread>

LogMessage::LogMessage(QtMsgType msgType, const QString& text, const QHash<QString, QString>* logVars,
                       const QString& sourceFile, const QString& sourceFunction, int sourceLine)
    : timestamp(QDateTime::currentDateTime()),
      type(msgType),
      message(text),
      file(sourceFile),
      function(sourceFunction),
      line(sourceLine) {
    if (logVars) {
        variables = *logVars;
    }
}

QString LogMessage::toString(const QString& msgFormat, const QString& timestampFormat) const {
    QString text = msgFormat + QLatin1Char('\n');
    text.replace(QLatin1String("{msg}"), message);
    if (text.contains(QLatin1String("{timestamp}"))) {
        text.replace(QLatin1String("{timestamp}"), timestamp.toString(timestampFormat));
    }
    text.replace(QLatin1String("{type_nr}"), QString::number(type));

    static const char* const kLetters[] = {"D", "W", "C", "F", "I"};
    // The letters follow Qt's numbering, where QtWarningMsg is 1 and gives W, and QtInfoMsg is 4
    // and gives I.
    if (type >= 0 && type <= 4) {
        text.replace(QLatin1String("{type}"), QLatin1String(kLetters[type]));
    }
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name.
    text.replace(QLatin1String("{file}"), file.mid(file.lastIndexOf(QLatin1Char('/')) + 1));
    text.replace(QLatin1String("{function}"), function);
    text.replace(QLatin1String("{line}"), QString::number(line));
    text.replace(QLatin1String("{thread}"),
                 QString::asprintf("%p", static_cast<void*>(QThread::currentThreadId())));

    // Variables go last, so a built-in placeholder wins over a variable of the same name.
    if (text.contains(QLatin1Char('{'))) {
        for (auto it = variables.constBegin(); it != variables.constEnd(); ++it) {
            text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
        }
    }
    return text;
}
