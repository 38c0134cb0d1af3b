// The window's jobs: online and file upgrade, log export, the tool's own update, and the shutdown.
#include "comm/AppPaths.h"
#include "comm/QueryFromServer.h"
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "dododu/DevButton.h"
#include "dododu/MainUserUi.h"
#include "dododu/MsgInfoUi.h"
#include "dododu/TipsLayout.h"
#include "dododu/UiStyles.h"
#include "package/FirmwareManager.h"
#include "package/FirmwarePackage.h"
#include "ui_MainUserUi.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>

using zava::pc::AppPaths;
using zava::pc::FirmwareManager;
using zava::pc::FirmwarePackage;
using zava::pc::GlobalParams;
using zava::pc::PkgDownloader;
using zava::pc::QueryFromServer;
using zava::pc::TimeScale;
using zava::pc::Util;
using zava::pc::UvcDevice;

namespace {

constexpr int kPoolDrainMs = 15000;
// How often a wait for a job's thread looks whether it has returned.
constexpr int kJobEndPollMs = 20;

// One job or modal dialog of the window under way; what waits for "none" runs when the last one ends.
class JobScope {
public:
    // Only the count up happens here. The callback has to count down again, as jobEnded does; a
    // callback that leaves the depth alone would block every later job.
    JobScope(int& depth, std::function<void()> onEnd) : depth_(depth), onEnd_(std::move(onEnd)) { ++depth_; }
    // Declared first in a handler, the scope is destroyed last: the handler's dialogs are already
    // gone when the callback runs, and early returns are covered too.
    ~JobScope() { onEnd_(); }
    // A copy would run the callback a second time and take the depth down twice for one job.
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;

private:
    int& depth_;
    std::function<void()> onEnd_;
};

// Final states as onProgressUpdate stores them in progress: 100 for success, -1 and -3 for
// failure. 0 means still running; reports of 1 to 99 and of -2 are never stored, so they cannot
// end a wait.
bool isTerminal(int state) {
    return state == 100 || state < 0;
}

// A store name: the store's prefix, then a four-part version; checked on the whole name, so that no line
// break gets in.
bool fitsStore(const QString& name, const QString& prefix) {
    return !prefix.isEmpty() && name.startsWith(prefix) &&
           Util::matchesWhole(QStringLiteral("\\d+\\.\\d+\\.\\d+\\.\\d+(_.*|\\.bin)"),
                              name.mid(prefix.size()));
}

// Compares with links and relative parts resolved. canonicalFilePath gives an empty string for a
// file that does not exist, so without the empty test two missing files would count as the same
// one.
bool sameFile(const QString& a, const QString& b) {
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

// Waits with the window's events handled until the job's thread has returned; false when `limitMs` ran
// out first (a negative limit waits for as long as it takes).
bool awaitJobEnd(UiJob* j, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (j->isRunning()) {
        if (limitMs >= 0 && clock.elapsed() >= limitMs) {
            return false;
        }
        Util::delayMs(kJobEndPollMs, kJobEndPollMs);
    }
    return true;
}

}  // namespace

// ---- shared pieces ------------------------------------------------------------------------------------

void MainUserUi::jobEnded() {
    // Counterpart of the increment in JobScope. Scopes can nest, so the waiting close or offer is
    // looked at only once the depth is back to 0.
    --jobDepth;
    if (jobDepth > 0) {
        return;
    }
    // Both run from the event loop, after the handler that ended the job has returned.
    if (closePending) {
        closePending = false;
        // Lets closeEvent accept whatever the depth is by then, and makes onSoftwareInfoFromServer
        // drop answers that arrive before the window is gone. A close goes before a waiting offer,
        // which is then not shown.
        closing = true;
        QTimer::singleShot(0, this, &QWidget::close);
        return;
    }
    if (!pendingOffer.isEmpty()) {
        // Taken out before the call is queued, so the same offer cannot run twice. The slot
        // repeats its checks, and stores the offer again if another job has started by then.
        const QJsonObject offer = pendingOffer;
        pendingOffer = QJsonObject();
        QTimer::singleShot(0, this, [this, offer] { onSoftwareInfoFromServer(offer); });
    }
}

void MainUserUi::closeEvent(QCloseEvent* event) {
    // Every job waits inside its handler; closing under it would delete the window it runs in.
    if (jobDepth > 0 && !closing) {
        qInfo() << "Close deferred until the running job has ended";
        // Picked up by jobEnded, which closes the window when the last job scope ends; the log
        // export also reads it to close its own dialog.
        closePending = true;
        event->ignore();
        return;
    }
    event->accept();
}

// Closing a dialog only makes its exec return later, when control is back in that handler. The
// depth is therefore still above 0 at the final close, which closeEvent turns into a pending one.
void MainUserUi::requestClose() {
    if (jobDepth > 0) {
        // Dialogs that only wait for the user go; one that waits for a job stays until the job reports.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<MsgInfoUi*>(w);
            if (dialog && dialog->isVisible() && dialog->anyButtonUsable()) {
                dialog->close();
            }
        }
    }
    close();
}

void MainUserUi::showProgressPage(const QString* title) {
    // A null title keeps the text already there; the file upgrade passes null because runJob sets
    // its own title.
    if (title) {
        ui->lbProgressTitle->setText(*title);
    }
    ui->lbProgress->setText(QStringLiteral("0%"));
    ui->pbProgress->setValue(0);
    ui->tbProgressTips->clear();
    ui->stackedWidget->setCurrentIndex(1);
}

void MainUserUi::showResult(bool success) {
    setButtonIcon(ui->pbResult, success ? "success" : "failure");
    ui->lbResult->setText(success ? tr("Upgrade successfully!")
                                  : tr("Upgrade failed, please try again later."));
    ui->stackedWidget->setCurrentIndex(2);
}

void MainUserUi::setTipsColour(const char* colour) {
    ui->tbProgressTips->setStyleSheet(QLatin1String(kTipsBaseStyle) + "\n" + QLatin1String(colour));
}

// Rounds of the job wait; the state is looked at after each full round. A thread that ended without a
// final report counts as failed once the reports it queued have been delivered.
void MainUserUi::waitForState(const std::function<bool()>& threadEnded) {
    for (;;) {
        // Reports reach progress while this round runs. At a time scale of 1, a job that ends
        // after 2300 ms is noticed after the third round, at about 3000 ms.
        Util::delayMs(TimeScale::ms(kWaitRoundMs), 100);
        if (isTerminal(progress)) {
            return;
        }
        // Asked only after the state, so a normal end with a delivered final report never gets
        // here.
        if (threadEnded()) {
            // The thread may have ended with its last report still queued for this window.
            // Delivering the queue first keeps a finished job from being counted as failed.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (!isTerminal(progress)) {
                qWarning() << "The job ended without a final report";
                // Stores -3 in progress, so the callers, which compare with 100, see a failure.
                onProgressUpdate(-3, tr("Upgrade failed, please try again later."));
            }
            return;
        }
    }
}

// Returns true when the thread ended by itself, also when it was never started, since
// QThread::wait returns at once then. False means it was terminated.
bool MainUserUi::endThread(QThread* thread, const char* what) {
    if (thread->wait(TimeScale::ms(kThreadEndBoundMs))) {
        return true;
    }
    qCritical() << what << "did not end in time; terminated as a last resort";
    thread->terminate();
    // terminate only asks for the end; the thread object may be deleted only after the thread has
    // really stopped, hence the second wait without a bound.
    thread->wait();
    return false;
}

bool MainUserUi::endJob(UiJob* j) {
    if (awaitJobEnd(j, TimeScale::ms(kThreadEndBoundMs))) {
        return true;
    }
    // Its thread cannot be cut off safely; once its stop flag is up, every wait of the job ends.
    qCritical() << "Job of" << j->serial() << "did not end in time; asking it to stop";
    j->requestStop();
    awaitJobEnd(j, -1);
    qWarning() << "Job of" << j->serial() << "ended after it was asked to stop";
    return false;
}

bool MainUserUi::downloadPackage(const QJsonObject& query, const QString& dir, const QString& title) {
    // The downloader is one object used for firmware and software alike, so query and folder are
    // set anew, and before start, as its thread works from them.
    downloader->query = query;
    downloader->downloadDir = dir;
    // An earlier job may have left 100 here; without the reset the wait would end after its first
    // round and report a success.
    progress = 0;
    downloader->start(QThread::InheritPriority);
    showProgressPage(&title);
    waitForState([this] { return downloader->isFinished(); });
    // The final report is the downloader's last act; its thread returns right after it.
    endThread(downloader, "Downloader");
    // AlreadyCurrent is reported as 100 as well, so a package that needs no download counts as
    // success.
    return progress == 100;
}

bool MainUserUi::runJob(const QString& sn, UiJob::Task task) {
    UiJob* j = seams.createJob(sn, task);
    job = j;
    jobThreadEnded = false;
    onProgressUpdate(0, tr("Warning:\nDo not disconnect the device during upgrade, otherwise the device will "
                           "crash!\n"));
    connect(j, &UiJob::progressUpdate, j,
            [this](int value, const QString& msg) { onProgressUpdate(value, msg); });
    connect(j, &UiJob::ended, j, [this] { jobThreadEnded = true; });
    j->start(QThread::HighPriority);
    ui->lbProgressTitle->setText(tr("Progress info"));
    waitForState([this] { return jobThreadEnded; });
    // A report that still comes in the pause after the final one has the last word.
    Util::delayMs(TimeScale::ms(kAfterJobMs), 100);
    endJob(j);
    j->disconnect(this);
    delete j;
    Util::delayMs(TimeScale::ms(kAfterJobMs), 100);
    return progress == 100;
}

// ---- reports ------------------------------------------------------------------------------------------

void MainUserUi::onDownloadProgressUpdate(PkgDownloader::InfoType type, int value, QString info) {
    // The meaning of value depends on the type: the total size in bytes for PackageStarted, the
    // bytes added since the last report for DownloadProgress.
    switch (type) {
        case PkgDownloader::PackageStarted:
            dlTitle = info;
            dlTotal = value;
            dlDone = 0;
            // dlLast is the byte count at the last shown speed and dlTimer the time since then;
            // both start over with each package.
            dlLast = 0;
            dlTimer.start();
            onProgressUpdate(
                0, dlTitle + "\n" + tr("0MB/s - 0MB, total %1MB").arg(dlTotal / DownloadTips::kMiB));
            break;
        case PkgDownloader::DownloadProgress: {
            // Counted for every report, also for those too early to be shown, so no bytes are lost
            // from the sum.
            dlDone += value;
            const qint64 elapsed = dlTimer.isValid() ? dlTimer.elapsed() : 0;
            // Limits display updates to about ten per second and keeps the time for the speed well
            // above zero. With 65536 bytes every 40 ms, the reports at 40 and 80 ms only add up;
            // the one at 120 ms shows the speed of 196608 bytes in 120 ms.
            if (elapsed >= 101) {
                dlSpeed = DownloadTips::speed(dlDone - dlLast, elapsed);
                dlLast = dlDone;
                dlTimer.restart();
                // Running reports stop short of 100: only the final report, after every check, ends the wait.
                onProgressUpdate(DownloadTips::percent(dlDone, dlTotal),
                                 dlTitle + "\n" +
                                     tr("%1MB/s - %2MB, total %3MB")
                                         .arg(QString::number(dlSpeed, 'f', 2))
                                         .arg(dlDone / DownloadTips::kMiB)
                                         .arg(dlTotal / DownloadTips::kMiB));
            }
            break;
        }
        case PkgDownloader::DownloadError:
            // -3 is a final state, so this ends the wait in downloadPackage with a failure.
            onProgressUpdate(-3, tr("Download error!"));
            break;
        case PkgDownloader::AlreadyCurrent:
        case PkgDownloader::DownloadFinished:
            // Shows the total as the amount done instead of dlDone, since bytes added after the
            // last shown update were never displayed.
            onProgressUpdate(100, dlTitle + "\n" +
                                      tr("0MB/s - %1MB, total %2MB")
                                          .arg(dlTotal / DownloadTips::kMiB)
                                          .arg(dlTotal / DownloadTips::kMiB));
            break;
    }
}

// Shows a report and keeps the state that waitForState polls. Both the downloader's reports and
// those of an upgrade job come through here, so the two share one scale: 0 to 99 running, 100
// done, -1 and -3 failed, -2 a notice.
void MainUserUi::onProgressUpdate(int value, const QString& msg) {
    if (value >= 0 && value < 100) {
        ui->pbProgress->setValue(value);
        ui->lbProgress->setText(QString::number(value) + "%");
    }
    if (value == -2) {
        // A notice only: progress stays as it is and the job goes on.
        setTipsColour(kTipsYellow);
        ui->tbProgressTips->setText(msg);
    } else if (value == -3) {
        // Looks like the notice above, but is final. The bar keeps its last value, so the user
        // sees how far the job got.
        setTipsColour(kTipsYellow);
        ui->tbProgressTips->setText(msg);
        progress = -3;
    } else if (value == -1) {
        setTipsColour(kTipsRed);
        ui->tbProgressTips->setText(msg);
        progress = -1;
    } else if (value == 100) {
        ui->pbProgress->setValue(100);
        ui->lbProgress->setText(QStringLiteral("100%"));
        setTipsColour(kTipsGreen);
        ui->tbProgressTips->setText(msg);
        progress = 100;
    } else if (value >= 0 && value < 100) {
        // Only 0 resets the state, which is how runJob starts a new job; 1 to 99 move the bar and
        // leave progress alone.
        if (value == 0) {
            progress = 0;
        }
        // An empty message leaves the last text and its colour standing while the bar moves on.
        if (!msg.isEmpty()) {
            setTipsColour(kTipsGrey);
            ui->tbProgressTips->setText(msg);
        }
    } else {
        // For instance 101 or -4: logged, with display and state unchanged, so such a value cannot
        // end a job.
        qCritical() << "Unknown value =" << value;
    }
}

// ---- buttons ------------------------------------------------------------------------------------------

void MainUserUi::on_pbUpdate_clicked() {
    // A running job handles events while it waits, so this button can be clicked again in the
    // meantime; without the check a second job would start inside the first.
    if (jobDepth > 0) {
        return;
    }
    busy = true;
    if (meaning == UpdateMeaning::UpdateNow) {
        onFirmwareUpgrade();
    } else {
        onManualUpgrade();
    }
    busy = false;
}

void MainUserUi::on_pbExportLog_clicked() {
    if (jobDepth > 0) {
        // Same rule as for the update button: one job at a time, and a click during one is dropped
        // without a message.
        return;
    }
    busy = true;
    extractLogByUvc();
    busy = false;
}

void MainUserUi::on_pbDone_clicked() {
    ui->stackedWidget->setCurrentIndex(0);
    onDevSelectedChanged(devBtnList.first());
}

// Switches between the two meanings of the update button, which on_pbUpdate_clicked reads. With a
// file to choose, the button is active whether or not an update is known.
void MainUserUi::on_pbManualUpgrade_clicked() {
    if (!connected) {
        return;
    }
    manualMode = !manualMode;
    if (manualMode) {
        setButtonIcon(ui->pbManualUpgrade, "btn_selected@2x");
        setUpdateButton(UpdateMeaning::ChooseFirmware);
        setUpdateActive(true);
        return;
    }
    setButtonIcon(ui->pbManualUpgrade, "btn_not_selected@2x");
    setUpdateButton(UpdateMeaning::UpdateNow);
    // Back in online mode the button starts inactive and becomes active only when the camera is
    // still there and isUpgradeNeeded returns 1; any other answer leaves it off.
    setUpdateActive(false);
    const DevicePtr dev = currentDevice();
    QString msg;
    if (dev && dev->isUpgradeNeeded(msg) == 1) {
        setUpdateActive(true);
    }
}

// ---- online upgrade -----------------------------------------------------------------------------------

void MainUserUi::onFirmwareUpgrade() {
    JobScope scope(jobDepth, [this] { jobEnded(); });
    // The job stays with the camera it started on, whatever is selected meanwhile.
    const QString sn = curSn;
    DevicePtr dev = currentDevice();
    if (!dev) {
        showInfoDialog(tr("No Device Connected"), tr("Please insert device first and try again!"));
        return;
    }
    QString msg;
    const int result = dev->isUpgradeNeeded(msg);
    qDebug() << "result =" << result;
    qDebug() << "info =" << msg;
    qDebug() << "Start to download firmware and upgrade";
    const QJsonObject product = dev->devInfo().isEmpty() ? GlobalParams::get().getProductInfo() : [&] {
        GlobalParams::get().setProductInfo(dev->devInfo());
        return GlobalParams::get().getProductInfo();
    }();
    dev.reset();
    if (!downloadPackage(product, AppPaths::dataDir() + "/firmware" + "/", tr("Downloading Firmware"))) {
        showResult(false);
        return;
    }
    Util::delayMs(TimeScale::ms(kAfterDownloadMs), 100);
    dev = uvcDevices->getDevBySn(sn);
    if (!dev) {
        qWarning() << "device" << sn << "left during the download; no upgrade";
        showResult(false);
        return;
    }
    if (dev->devMode() != UvcDevice::DevModeUvc) {
        qCritical() << "device" << sn << "devMode" << dev->devMode() << "is not DevModeUvc";
    }
    // The store and the worker take their product from here: the job's camera, not the selected one.
    if (!dev->devInfo().isEmpty()) {
        GlobalParams::get().setProductInfo(dev->devInfo());
    }
    dev.reset();
    upgradeSn = sn;
    qInfo() << sn << "Enter uvc patch upgrade";
    showResult(runJob(sn, UiJob::Upgrade));
}

// ---- upgrade from a chosen file -----------------------------------------------------------------------

// Every check before the store changes: the camera's mode, the file's package for this platform, its
// verification and a store name. Only then does the package replace the others.
bool MainUserUi::manualPackageReady(const DevicePtr& dev, const QString& chosen) {
    if (dev->devMode() != UvcDevice::DevModeUvc) {
        qCritical() << "device" << dev->sn() << "devMode" << dev->devMode() << "is not DevModeUvc";
        return false;
    }
    const QJsonObject devInfo = dev->devInfo();
    FirmwareManager* store = FirmwareManager::get(devInfo);
    // Read from the store of this camera's product: the folder takes the package, and the prefix
    // decides which names fit.
    const QString folder = store->folder();
    const QString prefix = store->prefix();
    // Deleted with its content when this method returns, so the extracted package has to be copied
    // into the store before that.
    QTemporaryDir scratch;
    QString extracted;
    if (scratch.isValid()) {
        extracted = FirmwarePackage::extractFirmware(chosen, devInfo.value("platform").toString(),
                                                     scratch.path() + "/");
    }
    // An empty path stands for both a failed extraction and a temporary folder that could not be
    // made; either way the user gets the same dialog.
    bool valid = !extracted.isEmpty();
    if (valid) {
        FirmwarePackage pkg(extracted, FirmwarePackage::PKG_TYPE_NORMAL);
        valid = pkg.verifyFirmware();
    }
    // The name of the extracted package, not of the chosen file, which the user may have renamed.
    const QString name = QFileInfo(extracted).fileName();
    // Checked last, and only for a verified package, because the name becomes part of paths in the
    // store below.
    if (valid && !fitsStore(name, prefix)) {
        qWarning() << "Chosen package" << name << "is not named for the store" << prefix;
        valid = false;
    }
    if (!valid) {
        MsgInfoUi dialog(this);
        dialog.setTitle(tr("Firmware Invalid"));
        dialog.setText(tr("Please select valid firmware package and try again!"));
        dialog.addButton(QMessageBox::Yes);
        dialog.exec();
        return false;
    }
    const QString target = folder + name;
    // If the user picked the store's own copy, it is already in place and nothing has to be
    // written.
    if (!sameFile(chosen, target)) {
        // Written beside the store under a name it never lists, then moved over the old one in one step.
        const QString part = folder + ".manual-" + name + ".part";
        // QFile::copy does not overwrite, so a part file left by an earlier broken attempt would
        // make every later copy fail.
        QFile::remove(part);
        if (!QFile::copy(extracted, part)) {
            qCritical() << "Copy into the firmware store failed:" << target;
            QFile::remove(part);
            return false;
        }
        // QFile::rename does not replace an existing file either, so the old package has to go
        // first. By now the new one is completely written beside it.
        QFile::remove(target);
        QFile::remove(folder + "Ugsys_" + name);
        if (!QFile::rename(part, target)) {
            qCritical() << "Copy into the firmware store failed:" << target;
            QFile::remove(part);
            return false;
        }
    }
    // The job gets only a serial and a task, no path, so the choice is handed on through the
    // store: the chosen package is the one that stays.
    store->deleteAllFirmwareExcept(name);
    GlobalParams::get().setProductInfo(devInfo);
    return true;
}

void MainUserUi::onManualUpgrade() {
    JobScope scope(jobDepth, [this] { jobEnded(); });
    const QString sn = curSn;
    if (!currentDevice()) {
        return;
    }
    upgradeSn = sn;
    const QString path = seams.openFile(nullptr, tr("Choose Firmware"),
                                        QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
                                        QStringLiteral("*.bin"));
    qDebug() << path;
    if (path.isEmpty()) {
        return;
    }
    const DevicePtr dev = uvcDevices->getDevBySn(sn);
    if (!dev) {
        qWarning() << "device" << sn << "left while the file was chosen";
        return;
    }
    if (!manualPackageReady(dev, path)) {
        return;
    }
    showProgressPage(nullptr);
    qInfo() << sn << "Enter uvc patch upgrade";
    showResult(runJob(sn, UiJob::Upgrade));
}

// ---- log export ---------------------------------------------------------------------------------------

void MainUserUi::extractLogByUvc() {
    JobScope scope(jobDepth, [this] { jobEnded(); });
    const QString sn = curSn;
    if (!currentDevice()) {
        return;
    }
    upgradeSn = sn;
    MsgInfoUi dialog(this);
    dialog.setTitle(tr("Extracting Log"));
    dialog.setText(tr("Please waiting and keep the device connected!"));
    dialog.addButton(QMessageBox::Yes);
    // Unusable until the job has reported. This is also what makes requestClose pass over this
    // dialog.
    dialog.setButtonState(QMessageBox::Yes, false);
    dialog.show();

    UiJob* j = seams.createJob(sn, UiJob::ExportLog);
    // Tells a job that ended silently from one that reported. Both handlers hold it by reference,
    // and they cannot run after the dialog, their context, is destroyed.
    bool reported = false;
    // The one way out of the waiting state, for success and failure alike: it shows the text and
    // gives the button back.
    auto finish = [this, &dialog](const QString& text) {
        dialog.setText(text);
        dialog.setButtonState(QMessageBox::Yes, true);
        // A close was asked for during the export, so nobody has to confirm: exec returns, the
        // scope ends and jobEnded closes the window.
        if (closePending) {
            dialog.close();
        }
    };
    // The dialog is the context: a report that comes after it is gone is dropped.
    connect(j, &UiJob::progressUpdate, &dialog, [this, &reported, finish](int value, const QString& msg) {
        reported = true;
        // Here the value is a flag and not a percentage: 0 is failure, with the job's own message
        // if it has one, and everything else is success. It does not pass through
        // onProgressUpdate, so progress stays untouched.
        if (value != 0) {
            finish(tr("Extract log file successfully!"));
        } else {
            finish(msg.isEmpty() ? tr("Extract log failed, please try again later!") : msg);
        }
    });
    // Without this, a job that ends silently would leave the dialog waiting with its button
    // disabled.
    connect(j, &UiJob::ended, &dialog, [this, &reported, finish] {
        if (!reported) {
            qWarning() << "The log export ended without a report";
            finish(tr("Extract log failed, please try again later!"));
        }
    });
    j->start(QThread::InheritPriority);
    dialog.exec();
    // The dialog can be gone before the thread has returned, so the job is waited for before it is
    // deleted.
    endJob(j);
    delete j;
}

// ---- the tool's own update ----------------------------------------------------------------------------

void MainUserUi::onSoftwareUpgrade() {
    // The answer comes back to the slot given here as text; renaming onSoftwareInfoFromServer
    // means changing this string too, as the compiler does not check it.
    auto* query = new QueryFromServer(GlobalParams::get().getPcSoftwareInfo(), QueryFromServer::QuerySoftware,
                                      this, QSharedPointer<QString>::create("onSoftwareInfoFromServer"));
    QThreadPool::globalInstance()->start(query);
}

void MainUserUi::onSoftwareInfoFromServer(QJsonObject info) {
    qDebug() << "Software info from server:" << info;
    if (closing) {
        return;
    }
    const QString version = info.value("version").toString();
    if (info.isEmpty() || version.isEmpty()) {
        return;
    }
    // Kept for an answer that is not newer as well; only the offer below depends on the version.
    softwareInfo = info;
    // The same version is not offered again, only a higher one.
    if (Util::verStrToUint(version) <= Util::verStrToUint(GlobalParams::getPcSoftwareVer())) {
        return;
    }
    // One job at a time: the offer waits for a running job or an open dialog.
    if (jobDepth > 0 || QApplication::activeModalWidget()) {
        // There is one place for a waiting offer, so a later answer replaces an earlier one.
        pendingOffer = info;
        // With a job running, jobEnded brings the offer back. A modal dialog outside a job never
        // calls it, so the offer tries again after one round, and goes on doing so until the
        // dialog is gone.
        if (jobDepth == 0) {
            QTimer::singleShot(TimeScale::ms(kWaitRoundMs), this, [this] {
                // Can be empty by now, if a job started and ended in the meantime and jobEnded
                // took the offer.
                const QJsonObject offer = pendingOffer;
                pendingOffer = QJsonObject();
                if (!offer.isEmpty()) {
                    onSoftwareInfoFromServer(offer);
                }
            });
        }
        return;
    }
    offerSoftware(info);
}

void MainUserUi::offerSoftware(const QJsonObject& info) {
    JobScope scope(jobDepth, [this] { jobEnded(); });
    const QString version = info.value("version").toString();
    MsgInfoUi offer(this);
    offer.setTitle(tr("Software upgrade info"));
    offer.setText(tr("New software is available: ") + version + tr("!") + "\n\n" + getUgTipsInfo(info));
    offer.addButton(QMessageBox::No | QMessageBox::Yes);
    if (offer.exec() != QMessageBox::Yes) {
        qDebug() << "Upgrade canceled";
        return;
    }
    qDebug() << "Start to download software and upgrade";
    const QString dir = seams.chooseFolder(this, tr("Choose Storage Path"), QDir::homePath() + "/Downloads");
    qDebug() << "dir_name =" << dir;
    if (dir.isEmpty()) {
        qDebug() << "Upgrade canceled";
        return;
    }
    if (!downloadPackage(GlobalParams::get().getPcSoftwareInfo(), dir + "/", tr("Downloading Software"))) {
        showResult(false);
        return;
    }
    Util::delayMs(TimeScale::ms(kAfterDownloadMs), 100);
    // The name comes from the service's answer: the image must lie in the chosen folder itself.
    const QString image = dir + "/" + downloader->getPkgName();
    const QString folder = QFileInfo(dir).canonicalFilePath();
    const QFileInfo imageInfo(image);
    if (folder.isEmpty() || !imageInfo.exists() || imageInfo.canonicalPath() != folder) {
        qCritical() << "Downloaded image is not in the chosen folder:" << image;
        showResult(false);
        return;
    }
    // A desktop cannot run the image; its folder is opened so the user finds it.
    const bool started = seams.openPath(folder);
    qDebug() << image << "Start pc software upgrade process:" << started;
    if (!started) {
        ui->stackedWidget->setCurrentIndex(0);
        MsgInfoUi notice(this);
        notice.setTitle(tr("Software upgrade info"));
        notice.setText(
            tr("The new software was saved as %1 but could not be opened. Please open it yourself.")
                .arg(QDir::toNativeSeparators(imageInfo.canonicalFilePath())));
        notice.addButton(QMessageBox::Yes);
        notice.exec();
        return;
    }
    // The window closes once this handler has returned.
    closePending = true;
}

// ---- shutdown -----------------------------------------------------------------------------------------

void MainUserUi::deInit() {
    // From here on, a software answer that still arrives returns at once in its slot.
    closing = true;
    // First the poll, so that no new request names this window as the receiver of an answer; the cameras
    // drop pending answers for a receiver that is destroyed.
    statusTimer->stop();
    disconnect(uvcDevices, &zava::pc::UvcDevices::devChanged, this, &MainUserUi::onDevChanged);
    // The list goes back to the GUI thread before its own thread ends, so it stays usable to the end.
    QThread* gui = QCoreApplication::instance()->thread();
    // An object can be moved only from the thread it lives in, so the call runs there while this
    // thread waits. It needs devThread's event loop still running, and would deadlock if called
    // from devThread itself.
    QMetaObject::invokeMethod(
        uvcDevices, [this, gui] { uvcDevices->moveToThread(gui); }, Qt::BlockingQueuedConnection);
    devThread->quit();
    // The thread object may be deleted only after its thread has ended.
    devThread->wait();
    delete devThread;
    devThread = nullptr;
    delete statusTimer;
    statusTimer = nullptr;
    // Queries in the pool name this window as receiver, so they get time to finish while it still
    // exists.
    if (!QThreadPool::globalInstance()->waitForDone(TimeScale::ms(kPoolDrainMs))) {
        qWarning() << "Server queries still running at shutdown";
    }
    // Asked to stop first, so the bounded wait in endThread is normally enough; with no download
    // running that wait returns at once.
    downloader->cancel();
    endThread(downloader, "Downloader");
    delete downloader;
    downloader = nullptr;
    qDeleteAll(devBtnList);
    devBtnList.clear();
    if (translator) {
        // Taken out of the application before it is deleted, so no later text lookup goes through
        // it.
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
}
