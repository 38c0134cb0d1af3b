#include "dododu/WorkerJob.h"

#include "upgrade/UvcPatchUpgrade.h"

UiJob* WorkerJob::create(const QString& sn, UiJob::Task task) {
    return new WorkerJob(sn, task);
}

WorkerJob::WorkerJob(const QString& sn, UiJob::Task task) : sn_(sn), task_(task) {
    using zava::pc::UvcPatchUpgrade;
    worker_ = std::make_unique<UvcPatchUpgrade>(
        sn, task == Upgrade ? UvcPatchUpgrade::TaskUpgrade : UvcPatchUpgrade::TaskExportLog, nullptr);
    worker_->setStackSize(kStackSize);
    // Both arrive queued from the worker's thread, the reports before the end.
    connect(worker_.get(), &UvcPatchUpgrade::progressUpdate, this, &UiJob::progressUpdate);
    connect(worker_.get(), &QThread::finished, this, &UiJob::ended);
}

WorkerJob::~WorkerJob() = default;

void WorkerJob::start(QThread::Priority priority) {
    worker_->start(priority);
}

bool WorkerJob::isRunning() const {
    return worker_->isRunning();
}

// The worker's thread cannot be cancelled (see its body); its stop flag is what ends it.
void WorkerJob::requestStop() {
    worker_->requestStop();
}
