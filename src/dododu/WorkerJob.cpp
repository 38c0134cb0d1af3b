#include "dododu/WorkerJob.h"

#include <QCoreApplication>
#include <QTimer>

// Until the upgrade worker is part of the build, a job fails at once with the worker's own failure text,
// so the window's flows end on the result page instead of waiting.
UiJob* WorkerJob::create(const QString& sn, UiJob::Task task) {
    return new WorkerJob(sn, task);
}

WorkerJob::WorkerJob(const QString& sn, UiJob::Task task) : sn_(sn), task_(task) {}

WorkerJob::~WorkerJob() = default;

void WorkerJob::start(QThread::Priority) {
    started_ = true;
    QTimer::singleShot(0, this, [this] {
        if (task_ == Upgrade) {
            emit progressUpdate(-3, QCoreApplication::translate("zava::pc::UvcPatchUpgrade",
                                                                "Upgrade failed, please try again later."));
        } else {
            emit progressUpdate(0, QString());
        }
        emit ended();
    });
}

bool WorkerJob::isRunning() const {
    return false;
}

bool WorkerJob::wait(int) {
    return true;
}

void WorkerJob::terminate() {}
