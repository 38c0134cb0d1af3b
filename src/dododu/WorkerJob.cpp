#include "dododu/WorkerJob.h"

#include <QCoreApplication>
#include <QTimer>

// The worker comes with the camera link library; a build without it fails every job at once with the
// worker's own failure text, so the window's flows still end on the result page.
#ifdef QUORIX_HAS_UPGRADE_WORKER
#include "uvc/UvcPatchUpgrade.h"
#else
namespace zava {
namespace pc {
class UvcPatchUpgrade {};
}  // namespace pc
}  // namespace zava
#endif

UiJob* WorkerJob::create(const QString& sn, UiJob::Task task) {
    return new WorkerJob(sn, task);
}

WorkerJob::WorkerJob(const QString& sn, UiJob::Task task) : sn_(sn), task_(task) {
#ifdef QUORIX_HAS_UPGRADE_WORKER
    using zava::pc::UvcPatchUpgrade;
    worker_ = std::make_unique<UvcPatchUpgrade>(
        sn, task == Upgrade ? UvcPatchUpgrade::TaskUpgrade : UvcPatchUpgrade::TaskExportLog, nullptr);
    worker_->setStackSize(kStackSize);
    // Both arrive queued from the worker's thread, the reports before the end.
    connect(worker_.get(), &UvcPatchUpgrade::progressUpdate, this, &UiJob::progressUpdate);
    connect(worker_.get(), &QThread::finished, this, &UiJob::ended);
#endif
}

WorkerJob::~WorkerJob() = default;

void WorkerJob::start(QThread::Priority priority) {
#ifdef QUORIX_HAS_UPGRADE_WORKER
    worker_->start(priority);
#else
    Q_UNUSED(priority)
    QTimer::singleShot(0, this, [this] {
        if (task_ == Upgrade) {
            emit progressUpdate(-3, QCoreApplication::translate("zava::pc::UvcPatchUpgrade",
                                                                "Upgrade failed, please try again later."));
        } else {
            emit progressUpdate(0, QString());
        }
        emit ended();
    });
#endif
}

bool WorkerJob::isRunning() const {
#ifdef QUORIX_HAS_UPGRADE_WORKER
    return worker_->isRunning();
#else
    return false;
#endif
}

bool WorkerJob::wait(int ms) {
#ifdef QUORIX_HAS_UPGRADE_WORKER
    return worker_->wait(ulong(ms));
#else
    Q_UNUSED(ms)
    return true;
#endif
}

void WorkerJob::terminate() {
#ifdef QUORIX_HAS_UPGRADE_WORKER
    worker_->terminate();
    worker_->wait();
#endif
}
