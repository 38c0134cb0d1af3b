#pragma once

#include "dododu/MainUserUi.h"
#include "dododu/MsgInfoUi.h"
#include "dododu/UiJob.h"

#include <QList>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <functional>
#include <memory>

namespace zava {
namespace sim {
class SimCamera;
class SimUsbBus;
}  // namespace sim
}  // namespace zava

// Two bus places for simulated cameras, and how long an arrival may take at the tests' time scale.
inline constexpr uint32_t kLocA = 0x01200000;
inline constexpr uint32_t kLocB = 0x01300000;
inline constexpr int kArrivalMs = 15000;
QString snOf(const std::shared_ptr<zava::sim::SimCamera>& cam);

// Everything a window test needs before the first window: the application name, the settings in a data
// folder of the test's own, a short time scale, an empty simulated bus as the platform.
void prepareUiTests(double timeScale = 0.05);
zava::sim::SimUsbBus& uiTestBus();
// Waits until the hot-plug thread has passed on every change of the bus so far and the device list has run
// what it was sent: a camera unplugged at the end of a test is then neither handled nor logged in the next.
bool busChangesHandled(int timeoutMs = kArrivalMs);

// The visible message dialog whose title contains `title` (any visible one when empty), or null.
MsgInfoUi* findDialog(const QString& title = QString());
// Arms a watcher that clicks `button` of the first visible dialog whose title contains `title` (and whose
// text contains `textContains`), as soon as one is shown and that button is enabled (within `timeoutMs`).
// `seen` (optional) receives its text. The watcher ends with the returned object at the latest.
class DialogAnswer {
public:
    explicit DialogAnswer(QObject* timer) : timer_(timer) {}
    DialogAnswer(DialogAnswer&& other) noexcept : timer_(other.timer_) { other.timer_ = nullptr; }
    DialogAnswer(const DialogAnswer&) = delete;
    DialogAnswer& operator=(const DialogAnswer&) = delete;
    ~DialogAnswer() { delete timer_.data(); }

private:
    QPointer<QObject> timer_;
};
[[nodiscard]] DialogAnswer answerDialog(const QString& title, QMessageBox::StandardButton button,
                                        QString* seen = nullptr, int timeoutMs = 20000,
                                        const QString& textContains = QString());
// The texts of the two labels.
QString dialogTitle(MsgInfoUi* dialog);
QString dialogText(MsgInfoUi* dialog);

// A scripted camera job: plays (delay, value, msg) steps on a thread of its own, then ends.
class FakeJob : public UiJob {
    Q_OBJECT

public:
    struct Step {
        int delayMs;
        int value;
        QString msg;
    };
    // A step with this delay holds the job, without a report, until it is asked to stop; it then ends once
    // the window's thread has handled an event. The steps after it are not played.
    static constexpr int kHoldUntilStopped = -1;
    // How a hold ended; a hold gives up after kHoldLimitMs so that a faulty window cannot hang a test.
    enum class Hold { None, Stopped, NeverAsked, WindowFrozen };
    static constexpr int kHoldLimitMs = 20000;

    FakeJob(const QString& sn, Task task, QList<Step> steps);
    ~FakeJob() override;

    QString serial() const override { return sn_; }
    Task task() const override { return task_; }
    void start(QThread::Priority priority) override;
    bool isRunning() const override;
    void requestStop() override;

    QThread::Priority startPriority = QThread::InheritPriority;
    bool started = false;
    std::function<void(QThread::Priority)> onStart;
    std::function<void()> onStop;
    // Runs as the job is destroyed, with how its hold ended.
    std::function<void(Hold)> onEnd;

private:
    Hold hold();

    QString sn_;
    Task task_;
    QList<Step> steps_;
    QThread* thread_ = nullptr;
    QMutex holdMutex_;
    QWaitCondition holdChanged_;
    bool stopAsked_ = false;
    bool windowAnswered_ = false;
    Hold holdEnd_ = Hold::None;
};

// Scripts the jobs that windows create from now on, and records them.
struct FakeJobs {
    QList<FakeJob::Step> upgradeSteps;
    QList<FakeJob::Step> logSteps;
    struct Record {
        QString sn;
        UiJob::Task task;
        bool started = false;
        QThread::Priority priority = QThread::InheritPriority;
        bool stopRequested = false;
        FakeJob::Hold hold = FakeJob::Hold::None;
    };
    QList<Record> created;
    int alive = 0;
    std::function<void()> whenStarted;  // runs on the window's thread as a job starts
    void install();
};

class MainUserUiTestAccess {
public:
    static void progress(MainUserUi& w, int value, const QString& msg) { w.onProgressUpdate(value, msg); }
    static void download(MainUserUi& w, zava::pc::PkgDownloader::InfoType t, int v, const QString& info) {
        w.onDownloadProgressUpdate(t, v, info);
    }
    static void firmwareAnswer(MainUserUi& w, const QJsonObject& info) { w.onFirmwareInfoFromServer(info); }
    static void softwareAnswer(MainUserUi& w, const QJsonObject& info) { w.onSoftwareInfoFromServer(info); }
    static void devChanged(MainUserUi& w, const QByteArray& sn, bool flag) { w.onDevChanged(sn, flag); }
    static void stateUpdate(MainUserUi& w, int g, int b) { w.onDevStateUpdate(g, b); }
    static void poll(MainUserUi& w) { w.onTimerOut(); }
    static void setBusy(MainUserUi& w, bool busy) { w.busy = busy; }
    static bool busy(const MainUserUi& w) { return w.busy; }
    // The selection as it stands when its camera has just left and the window has not heard yet.
    static void setSelected(MainUserUi& w, const QString& sn) { w.curSn = sn; }
    static void manualUpgrade(MainUserUi& w) { w.onManualUpgrade(); }
    static void exportLog(MainUserUi& w) { w.extractLogByUvc(); }
    static void setConnectedLook(MainUserUi& w, bool manual) { w.setUiState(true, manual); }
    static void setMarked(MainUserUi& w, const QString& sn) { w.onDevSnMarked(sn); }
    static QString tipsStyle(MainUserUi& w);
    static void progressPage(MainUserUi& w, const QString& title) { w.showProgressPage(&title); }
    static void resultPage(MainUserUi& w, bool success) { w.showResult(success); }
};
