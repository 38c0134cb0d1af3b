/*
 * Sets up the process for window tests and gives them tools to watch and drive it: one shared
 * simulated bus, a check that its changes have been worked through, dialog watchers and scripted
 * jobs. FakeJobs replaces the factory by which windows create jobs; a FakeJob reports from a
 * worker thread, while its callbacks run in the thread that calls it. prepareUiTests() has to run
 * before the first window.
 */
#include "UiTestSupport.h"

#include "comm/AppPaths.h"
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "main/QUORIXApp.h"
#include "sim/SimCamera.h"
#include "sim/SimEnvironment.h"
#include "sim/SimTime.h"
#include "sim/usb/SimUsbBus.h"
#include "ui_MainUserUi.h"
#include "ui_MsgInfoUi.h"
#include "uvc/UvcDevices.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>

using zava::pc::AppPaths;

void prepareUiTests(double timeScale) {
    QCoreApplication::setApplicationName("QUORIX_DoDodu");
    // The settings are read from, and written back to, the test's own data folder, never the staged one.
    const QString data = AppPaths::dataDir();
    QDir().mkpath(data + "/config");
    QDir().mkpath(data + "/firmware");
    for (const char* name : {AppPaths::kMainSettingsFile, AppPaths::kLoggingSettingsFile}) {
        const QString target = data + QLatin1String(name);
        // QFile::copy does not overwrite, so a file left from an earlier run has to go first.
        QFile::remove(target);
        QFile::copy(AppPaths::installDir() + QLatin1String(name), target);
        // The copy takes over the source's permissions; without this a read-only installed file
        // would leave settings that cannot be written back.
        QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    zava::pc::TimeScale::setScale(timeScale);
    zava::sim::SimTime::setScale(timeScale);
    zava::sim::installBus(uiTestBus());
    // The program's own fonts, so that every measure is the one a user sees.
    QApplication::setFont(QUORIXApp::fontFrom(AppPaths::installDir() + "/font"));
}

zava::sim::SimUsbBus& uiTestBus() {
    // Never destroyed: device threads may use it until the process ends.
    static auto* bus = new zava::sim::SimUsbBus;
    return *bus;
}

// The limit applies to each of the two waits, so the call can take up to twice timeoutMs. The flag
// is shared with the queued call, which may still run after a timeout has ended this function.
bool busChangesHandled(int timeoutMs) {
    if (!QTest::qWaitFor([] { return uiTestBus().changesHandled(); }, timeoutMs)) {
        return false;
    }
    // Behind whatever the hot-plug thread sent, on whichever thread the list runs now.
    const auto reached = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        &zava::pc::UvcDevices::get(), [reached] { *reached = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([reached] { return reached->load(); }, timeoutMs);
}

QString snOf(const std::shared_ptr<zava::sim::SimCamera>& cam) {
    return QString::fromLatin1(cam->stateSnapshot().sn);
}

QString dialogTitle(MsgInfoUi* dialog) {
    return dialog->findChild<QLabel*>("lbTitle")->text();
}

QString dialogText(MsgInfoUi* dialog) {
    return dialog->findChild<QLabel*>("lbContent")->text();
}

MsgInfoUi* findDialog(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* d = qobject_cast<MsgInfoUi*>(w);
        if (d && d->isVisible() && (title.isEmpty() || dialogTitle(d).contains(title))) {
            return d;
        }
    }
    return nullptr;
}

DialogAnswer answerDialog(const QString& title, QMessageBox::StandardButton button, QString* seen,
                          int timeoutMs, const QString& textContains) {
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        MsgInfoUi* d = findDialog(title);
        // An empty textContains is contained in every text, so it filters nothing.
        if (d && !dialogText(d).contains(textContains)) {
            d = nullptr;
        }
        QPushButton* b =
            d ? d->findChild<QPushButton*>(button == QMessageBox::Yes ? "pbYes" : "pbNo") : nullptr;
        if (b && b->isVisible() && b->isEnabled()) {
            if (seen) {
                *seen = dialogText(d);
            }
            // Stopped before the click, because the click can lead to another dialog whose event
            // loop would let this timer fire again.
            timer->stop();
            timer->deleteLater();
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
        if (clock->elapsed() > timeoutMs) {
            qWarning() << "No dialog" << title << "to answer";
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
    return DialogAnswer(timer);
}

// ---- fake jobs ----------------------------------------------------------------------------------------

FakeJob::FakeJob(const QString& sn, Task task, QList<Step> steps)
    : sn_(sn), task_(task), steps_(std::move(steps)) {}

// Blocks until the worker has ended, which in an unanswered hold takes until kHoldLimitMs runs
// out. After the wait holdEnd_ has its final value and can be read without the lock.
FakeJob::~FakeJob() {
    if (thread_) {
        thread_->wait();
        delete thread_;
    }
    if (onEnd) {
        onEnd(holdEnd_);
    }
}

void FakeJob::start(QThread::Priority priority) {
    startPriority = priority;
    started = true;
    if (onStart) {
        onStart(priority);
    }
    const QList<Step> steps = steps_;
    thread_ = QThread::create([this, steps] {
        for (const Step& s : steps) {
            if (s.delayMs == kHoldUntilStopped) {
                const Hold end = hold();
                QMutexLocker lock(&holdMutex_);
                holdEnd_ = end;
                return;
            }
            QThread::msleep(ulong(s.delayMs));
            emit progressUpdate(s.value, s.msg);
        }
    });
    // Connected before the thread starts, or the end of an empty script could be missed.
    connect(thread_, &QThread::finished, this, &UiJob::ended);
    thread_->start(priority);
}

bool FakeJob::isRunning() const {
    return thread_ && thread_->isRunning();
}

// stopAsked_ is never reset, so a stop asked for before the worker reaches its hold still counts.
void FakeJob::requestStop() {
    if (onStop) {
        onStop();
    }
    QMutexLocker lock(&holdMutex_);
    stopAsked_ = true;
    holdChanged_.wakeAll();
}

// One deadline covers both waits: if the stop comes after 15000 ms, 5000 ms remain for the
// window's answer. The loops recheck their flags because a wait can wake without a change.
FakeJob::Hold FakeJob::hold() {
    QDeadlineTimer limit(kHoldLimitMs);
    QMutexLocker lock(&holdMutex_);
    while (!stopAsked_) {
        if (!holdChanged_.wait(&holdMutex_, limit)) {
            return Hold::NeverAsked;
        }
    }
    // A window that blocks while it waits for the job never delivers this.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QMutexLocker answer(&holdMutex_);
            windowAnswered_ = true;
            holdChanged_.wakeAll();
        },
        Qt::QueuedConnection);
    while (!windowAnswered_) {
        if (!holdChanged_.wait(&holdMutex_, limit)) {
            return Hold::WindowFrozen;
        }
    }
    return Hold::Stopped;
}

void FakeJobs::install() {
    UiSeams::current().createJob = [this](const QString& sn, UiJob::Task task) -> UiJob* {
        auto* job = new FakeJob(sn, task, task == UiJob::Upgrade ? upgradeSteps : logSteps);
        // The callbacks keep an index, since appending further records may move the list's
        // elements. It stays valid as long as created is not cleared while a job lives.
        const int index = created.size();
        created.append({sn, task, false, QThread::InheritPriority});
        ++alive;
        job->onStart = [this, index](QThread::Priority p) {
            created[index].started = true;
            created[index].priority = p;
            if (whenStarted) {
                whenStarted();
            }
        };
        job->onStop = [this, index] { created[index].stopRequested = true; };
        job->onEnd = [this, index](FakeJob::Hold hold) { created[index].hold = hold; };
        QObject::connect(job, &QObject::destroyed, [this] { --alive; });
        return job;
    };
}

QString MainUserUiTestAccess::tipsStyle(MainUserUi& w) {
    return w.ui->tbProgressTips->styleSheet();
}
