#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>

// One camera job (firmware upgrade or log export) as the window drives it: started once, reporting through
// progressUpdate (0..99 running, 100 success, -1/-3 failure, -2 a warning; a log export reports once with
// non-zero for success), and `ended` once its thread body has returned.
class UiJob : public QObject {
    Q_OBJECT

public:
    enum Task { Upgrade = 0, ExportLog = 1 };

    using QObject::QObject;
    ~UiJob() override = default;

    virtual QString serial() const = 0;
    virtual Task task() const = 0;
    virtual void start(QThread::Priority priority) = 0;
    virtual bool isRunning() const = 0;
    // Last resort for a thread that did not end within its bound: every wait of the job ends soon after,
    // and the job fails. Does not wait for the thread.
    virtual void requestStop() = 0;

signals:
    void progressUpdate(int value, QString msg);
    void ended();
};

// Builds the job for a camera serial; the window owns what it returns.
using UiJobFactory = std::function<UiJob*(const QString& sn, UiJob::Task task)>;
