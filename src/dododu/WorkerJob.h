#pragma once

#include "dododu/UiJob.h"

// The camera job on the real upgrade worker.
class WorkerJob : public UiJob {
    Q_OBJECT

public:
    static UiJob* create(const QString& sn, UiJob::Task task);

    WorkerJob(const QString& sn, UiJob::Task task);
    ~WorkerJob() override;

    QString serial() const override { return sn_; }
    Task task() const override { return task_; }
    void start(QThread::Priority priority) override;
    bool isRunning() const override;
    bool wait(int ms) override;
    void terminate() override;

private:
    QString sn_;
    Task task_;
    bool started_ = false;
};
