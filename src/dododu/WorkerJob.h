#pragma once

#include "dododu/UiJob.h"

#include <memory>

namespace zava {
namespace pc {
class UvcPatchUpgrade;
}
}  // namespace zava

// The camera job on the upgrade worker.
class WorkerJob : public UiJob {
    Q_OBJECT

public:
    // The worker thread's stack: the upgrade keeps large buffers on it.
    static constexpr uint kStackSize = 134217728;

    static UiJob* create(const QString& sn, UiJob::Task task);

    WorkerJob(const QString& sn, UiJob::Task task);
    ~WorkerJob() override;

    QString serial() const override { return sn_; }
    Task task() const override { return task_; }
    void start(QThread::Priority priority) override;
    bool isRunning() const override;
    void requestStop() override;

private:
    QString sn_;
    Task task_;
    std::unique_ptr<zava::pc::UvcPatchUpgrade> worker_;
};
