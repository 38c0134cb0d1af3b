#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every log message of the process (from any thread) while it exists. Captures may nest: each
// one sees the messages raised during its own life.
class LogCapture {
public:
    // Whether warnings and worse still reach the previous handler (the test's output).
    enum class Echo { Warnings, None };

    explicit LogCapture(Echo echo = Echo::Warnings);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear();
    // Messages of any type containing `text`.
    int count(const QString& text) const;
    // Messages of `type` containing `text`.
    int count(QtMsgType type, const QString& text = QString()) const;
    QStringList all() const;
    QStringList messages(QtMsgType type) const;
    // The first critical or warning message, "" when there was none.
    QString firstFailure() const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg);

    const Echo echo_;
    QList<QPair<QtMsgType, QString>> entries_;
};
