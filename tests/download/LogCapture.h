#pragma once

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QtGlobal>

// Collects every log message of the process (from any thread) while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    void clear();
    // Messages of `type` containing `text`.
    int count(QtMsgType type, const QString& text) const;
    int count(QtMsgType type) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg);
    mutable QMutex mutex_;
    QList<QPair<QtMsgType, QString>> messages_;
    QtMessageHandler previous_ = nullptr;
};
