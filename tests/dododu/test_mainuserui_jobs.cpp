/*
 * Runs whole jobs through the main window: firmware upgrades from the service and from a file, log
 * exports, and updates of the tool itself. Cameras come from a simulated USB bus, packages from a
 * local UpdateService, dialogs and the opener from UiSeams, and most jobs from FakeJobs, which
 * play the steps set by the test. A typical test calls selectCamera(), then offerFirmware(), which
 * needs the camera's info, waits for the update button and clicks it. That click returns only when
 * the job is over, so results are checked right after it, and anything that must happen during the
 * job is set up beforehand. The fixtures live as long as the test object; init() resets them
 * before each row and cleanup() closes the window.
 */
#include "JobFixtures.h"
#include "UiTestSupport.h"
#include "UpdateService.h"
#include "comm/AppPaths.h"
#include "comm/GlobalParams.h"
#include "dododu/DevButton.h"
#include "dododu/WorkerJob.h"
#include "sim/SimCamera.h"
#include "sim/capture/SimCaptureDevice.h"
#include "sim/capture/SimCaptureSystem.h"
#include "sim/usb/SimUsbBus.h"
#include "support/LogCapture.h"
#include "ui_MainUserUi.h"
#include "uvc/UvcDevices.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

using zava::pc::AppPaths;
using zava::pc::GlobalParams;
using zava::pc::UvcDevice;
using zava::pc::UvcDevices;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;

namespace {

// An upper bound for slow machines, not a delay: the waits that use it end as soon as their
// condition holds.
constexpr int kJobMs = 30000;

// The messages of `type` that contain `text`.
QStringList linesWith(const LogCapture& log, QtMsgType type, const QString& text) {
    // QStringList::filter keeps the entries that contain the text anywhere, with case respected,
    // so a test can name just the fixed part of a line.
    return log.messages(type).filter(text);
}

}  // namespace

// Lets the steps be stored in a QVariant. Once Step is declared, Qt handles QList<FakeJob::Step>
// by itself, which the data column in logExport_data() needs.
Q_DECLARE_METATYPE(FakeJob::Step)

class TestMainUserUiJobs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void onlineUpgrade_data();
    void onlineUpgrade();
    void noCameraNoUpgrade();
    void cameraSwapDuringTheDownloadFails();
    void jobWithoutFinalReportFails();
    void lastResortStopsAHeldJob();
    void workerJobStopEndsItsWait();
    void fileUpgrade_data();
    void fileUpgrade();
    void logExport_data();
    void logExport();
    void toolUpdate_data();
    void toolUpdate();
    void offerWaitsForTheRunningJob();
    void closeDuringAJobIsDeferred();

private:
    void makeWindow();
    void selectCamera(uint32_t location = kLocA);
    void offerFirmware(const QString& version = "3.0.1.0", bool badMd5 = false);

    UpdateService service;
    FakeJobs jobs;
    // Owns the window of the running test; closeDuringAJobIsDeferred() gives that ownership up.
    std::unique_ptr<MainUserUi> w;
    // The camera at kLocA only, together with its info below. Other cameras are plugged in without
    // being recorded, and holding the pointer keeps the object usable after it is unplugged.
    std::shared_ptr<SimCamera> camA;
    QJsonObject infoA;
    QTemporaryDir scratch;
    // The paths the window asked to have opened; openerResult is what it is told in return.
    QStringList opened;
    bool openerResult = true;
    // What the file dialog returns. Empty stands for a cancelled dialog, and the same goes for
    // chooseFolder.
    QString chooseFile;
    QString chooseFolder;
};

void TestMainUserUiJobs::initTestCase() {
    prepareUiTests();
    QVERIFY(service.start());
    QVERIFY(scratch.isValid());
    // Set before the first window exists, since a window sends its own query when it starts.
    GlobalParams::get().fwQueryUrl = service.queryUrl();
    jobs.install();
    UiSeams& seams = UiSeams::current();
    // The seams are installed once and read the members at the time of the call, so a test sets
    // chooseFile, chooseFolder or openerResult and need not install anything.
    seams.openPath = [this](const QString& path) {
        opened.append(path);
        return openerResult;
    };
    seams.openFile = [this](QWidget*, const QString& caption, const QString&, const QString& filter) {
        if (caption != "Choose Firmware" || filter != "*.bin") {
            qWarning() << "unexpected file dialog" << caption << filter;
        }
        // The prepared answer is returned even after the warning, so an unexpected caption shows
        // up in the log while the dialog still ends.
        return chooseFile;
    };
    seams.chooseFolder = [this](QWidget*, const QString& caption, const QString&) {
        if (caption != "Choose Storage Path") {
            qWarning() << "unexpected folder dialog" << caption;
        }
        return chooseFolder;
    };
}

void TestMainUserUiJobs::init() {
    service.resetCounts();
    service.clearOffers();
    service.setPace(0, 0);
    service.setHold(nullptr);
    jobs.created.clear();
    // An earlier test may have left a callback that refers to its finished stack frame.
    jobs.whenStarted = nullptr;
    // Each step is a wait, a value and a message. This default script reports a warning, then 37
    // %, then success; tests that need another course replace it before the click.
    jobs.upgradeSteps = {{20, -2, "busy"}, {20, 37, QString()}, {20, 100, "Upgrade successfully!"}};
    jobs.logSteps = {{20, 1, QString()}};
    opened.clear();
    openerResult = true;
    chooseFile.clear();
    chooseFolder.clear();
    // Packages left by an earlier test would spoil the checks that count the files in the store.
    clearStore();
    GlobalParams::get().languageType = 0;
}

void TestMainUserUiJobs::cleanup() {
    QVERIFY(unplugAllAndClose(w));
    // Qt Test calls cleanup() after a failed test as well, so a job that outlives its window is
    // noticed in the test that made it.
    QCOMPARE(jobs.alive, 0);
}

void TestMainUserUiJobs::makeWindow() {
    w = std::make_unique<MainUserUi>();
    w->show();
}

void TestMainUserUiJobs::selectCamera(uint32_t location) {
    // A second call reuses the window, so several cameras can be plugged into one window.
    if (!w) {
        makeWindow();
    }
    auto cam = uiTestBus().plug(SimCameraConfig::camera(location));
    QVERIFY(cam);
    // Only the camera at kLocA is waited for and recorded. For another location the caller waits
    // itself, because the first camera stays selected.
    if (location == kLocA) {
        camA = cam;
        QTRY_COMPARE_WITH_TIMEOUT(w->selectedSn(), snOf(cam), kArrivalMs);
        infoA = UvcDevices::get().getDevBySn(snOf(cam))->devInfo();
    }
}

void TestMainUserUiJobs::offerFirmware(const QString& version, bool badMd5) {
    // The package is built from infoA, so selectCamera() must have run for kLocA first.
    const QString path = packageFor(infoA, version, scratch.path());
    QVERIFY(!path.isEmpty());
    const QByteArray bytes = readAll(path);
    const QString name = QFileInfo(path).fileName();
    service.serve(name, bytes);
    QJsonObject pkg = service.packageFor(infoA, name, bytes, version);
    if (badMd5) {
        // Has the 32 characters of a real MD5 text, so the package is refused because the sum
        // differs and not because the field is malformed.
        pkg["md5"] = QString(32, 'a');
    }
    service.offer(infoA.value("product").toString(), pkg);
}

void TestMainUserUiJobs::onlineUpgrade_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("success");
    // Tells whether the flow gets as far as the worker. A failed download or a wrong sum must stop
    // it before a job is created.
    QTest::addColumn<bool>("jobMade");
    QTest::newRow("success") << "" << true << true;
    QTest::newRow("download error") << "404" << false << false;
    QTest::newRow("md5 mismatch") << "md5" << false << false;
    QTest::newRow("worker fails") << "worker" << false << true;
}

void TestMainUserUiJobs::onlineUpgrade() {
    QFETCH(QString, fault);
    QFETCH(bool, success);
    QFETCH(bool, jobMade);
    selectCamera();
    offerFirmware("3.0.1.0", fault == "md5");
    if (fault == "404") {
        // Offers a file name that was never given to serve(), so the query succeeds and the
        // download itself fails.
        service.offer(infoA.value("product").toString(),
                      service.packageFor(infoA, "missing.bin", "x", "3.0.1.0"));
    }
    if (fault == "worker") {
        // The -1 ends the job with its own message. The result page is still expected to show the
        // general failure text.
        jobs.upgradeSteps = {{20, 12, QString()}, {20, -1, "Upgrade package is too old."}};
    }
    w->form()->pbDone->click();
    Ui::MainUserUi* ui = w->form();
    QTRY_VERIFY_WITH_TIMEOUT(ui->pbUpdate->isEnabled(), 8000);
    // Capturing starts after the button is ready, so lines from the arrival of the camera and the
    // query stay out of the counts.
    LogCapture log;
    ui->pbUpdate->click();
    // Page 2 is the result page. It can be checked without waiting because the click handler runs
    // the download and the job to their end.
    QCOMPARE(w->currentPage(), 2);
    const QStringList entered = linesWith(log, QtInfoMsg, "Enter uvc patch upgrade");
    QCOMPARE(entered.size(), jobMade ? 1 : 0);
    if (jobMade) {
        QCOMPARE(entered.first(), QString("\"%1\" Enter uvc patch upgrade").arg(snOf(camA)));
    }
    QCOMPARE(ui->lbResult->text(),
             QString(success ? "Upgrade successfully!" : "Upgrade failed, please try again later."));
    QCOMPARE(ui->pbResult->property("iconName").toString(), QString(success ? "success" : "failure"));
    QCOMPARE(jobs.created.size(), jobMade ? 1 : 0);
    if (jobMade) {
        QCOMPARE(jobs.created.first().sn, snOf(camA));
        QCOMPARE(jobs.created.first().task, UiJob::Upgrade);
        // An upgrade thread runs at high priority, while a log export, checked in logExport(),
        // takes the priority of its starter.
        QCOMPARE(jobs.created.first().priority, QThread::HighPriority);
        QCOMPARE(w->markedSn(), snOf(camA));
    }
    if (fault == "404") {
        QCOMPARE(ui->tbProgressTips->toPlainText(), QString("Download error!"));
    }
    if (success) {
        QCOMPARE(ui->pbProgress->value(), 100);
        // The package and its twin are in the store.
        const QStringList names = storeContents().keys();
        QVERIFY2(names.size() == 2, qPrintable(names.join(',')));
    }
    // After a failure as after a success, the button must lead back to the first page with the
    // same camera selected.
    ui->pbDone->click();
    QCOMPARE(w->currentPage(), 0);
    QCOMPARE(w->selectedSn(), snOf(camA));
}

void TestMainUserUiJobs::noCameraNoUpgrade() {
    makeWindow();
    QString text;
    // The dialog blocks inside the click, so its answer has to be prepared first and the returned
    // object kept until the click is over.
    const auto answer1 = answerDialog("No Device Connected", QMessageBox::Yes, &text);
    // The button is disabled without a camera, and click() does nothing on a disabled button.
    // Enabling it by hand reaches the handler's own check.
    w->form()->pbUpdate->setEnabled(true);
    w->form()->pbUpdate->click();
    QCOMPARE(text, QString("Please insert device first and try again!"));
    QCOMPARE(w->currentPage(), 0);
    QCOMPARE(service.downloads(), 0);
}

void TestMainUserUiJobs::cameraSwapDuringTheDownloadFails() {
    selectCamera();
    selectCamera(kLocB);
    // Both cameras must be listed before the download starts, or there would be no B to take over
    // when A leaves.
    QTRY_COMPARE_WITH_TIMEOUT(w->entries().size(), 2, kArrivalMs);
    offerFirmware();
    service.setPace(4096, 20);
    w->form()->pbDone->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->form()->pbUpdate->isEnabled(), 8000);
    // A leaves while its package downloads, which ends only once B is the selected camera.
    const QString snA = snOf(camA);
    bool unplugged = false;
    // Asked again and again during the download. The first call unplugs A, and the answer stays
    // true, which holds the transfer, until the window has selected another camera.
    service.setHold([&] {
        if (!unplugged) {
            unplugged = true;
            uiTestBus().unplug(kLocA);
        }
        return w->selectedSn() == snA;
    });
    // Registered before the click, since the warning comes while the click is still running.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QString("device \"%1\" left during the download; no upgrade").arg(snA)));
    w->form()->pbUpdate->click();
    // The hold refers to locals of this function and must not stay in the service, which outlives
    // them.
    service.setHold(nullptr);
    QCOMPARE(w->currentPage(), 2);
    QCOMPARE(w->form()->lbResult->text(), QString("Upgrade failed, please try again later."));
    // The job belongs to the camera that was selected at the start. It must not be started for B
    // just because B is selected when the download ends.
    QVERIFY(jobs.created.isEmpty());
    QVERIFY(w->selectedSn() != snOf(camA));
}

void TestMainUserUiJobs::jobWithoutFinalReportFails() {
    selectCamera();
    offerFirmware();
    // The script ends after 30 % and never sends a final value, so the window has to draw its
    // conclusion from the end of the job.
    jobs.upgradeSteps = {{20, 30, QString()}};
    w->form()->pbDone->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->form()->pbUpdate->isEnabled(), 8000);
    QElapsedTimer clock;
    clock.start();
    w->form()->pbUpdate->click();
    // Shows that the end of the job is noticed as such and the window does not sit out a long
    // timeout.
    QVERIFY(clock.elapsed() < kJobMs);
    QCOMPARE(w->currentPage(), 2);
    QCOMPARE(w->form()->lbResult->text(), QString("Upgrade failed, please try again later."));
    QCOMPARE(jobs.created.size(), 1);
}

// A job that sent its final report but does not return: once the bound has passed the window asks it to
// stop, and goes on handling its events while the job winds down.
void TestMainUserUiJobs::lastResortStopsAHeldJob() {
    selectCamera();
    offerFirmware();
    // The final report comes first, and then the job holds until it is asked to stop. Its result
    // is already known, only its thread is not finished.
    jobs.upgradeSteps = {{20, 100, "Upgrade successfully!"}, {FakeJob::kHoldUntilStopped, 0, QString()}};
    w->form()->pbDone->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->form()->pbUpdate->isEnabled(), 8000);
    LogCapture log;
    w->form()->pbUpdate->click();
    QCOMPARE(jobs.created.size(), 1);
    QVERIFY(jobs.created.first().stopRequested);
    // Compared as int so that a failed check can print the two values.
    QCOMPARE(int(jobs.created.first().hold), int(FakeJob::Hold::Stopped));
    QCOMPARE(w->currentPage(), 2);
    // Having to be stopped does not turn the reported success into a failure.
    QCOMPARE(w->form()->lbResult->text(), QString("Upgrade successfully!"));
    const QString sn = snOf(camA);
    const QStringList asked = linesWith(log, QtCriticalMsg, "did not end in time; asking it to stop");
    QCOMPARE(asked.size(), 1);
    QVERIFY2(asked.first().contains(sn), qPrintable(asked.first()));
    QCOMPARE(linesWith(log, QtWarningMsg, "ended after it was asked to stop").size(), 1);
}

// The stop request reaches the upgrade worker: waiting for a busy camera, it gives up at once instead of
// waiting out its ten rounds.
void TestMainUserUiJobs::workerJobStopEndsItsWait() {
    selectCamera();
    const auto capture = zava::sim::SimCaptureSystem::deviceOf(*camA);
    QVERIFY(capture);
    // An occupied capture device makes the worker report -2 and wait, which is the state the stop
    // request has to break.
    capture->setOccupied(true);
    // Creates the real worker directly, without the window and without the fake jobs.
    std::unique_ptr<UiJob> job(WorkerJob::create(snOf(camA), UiJob::Upgrade));
    QList<QPair<int, QString>> reports;
    bool ended = false;
    // The job is also the context object, so both connections go away with it.
    connect(job.get(), &UiJob::progressUpdate, job.get(), [&](int value, const QString& msg) {
        reports.append({value, msg});
        // Asks only at the first report, which is the earliest moment at which the worker is known
        // to be waiting.
        if (reports.size() == 1) {
            job->requestStop();
        }
    });
    connect(job.get(), &UiJob::ended, job.get(), [&] { ended = true; });
    job->start(QThread::InheritPriority);
    QTRY_VERIFY_WITH_TIMEOUT(ended, kJobMs);
    // The device is released before the checks, so a failing one does not leave it occupied.
    capture->setOccupied(false);
    QVERIFY(!job->isRunning());
    job.reset();
    QVERIFY(reports.size() >= 2);
    QCOMPARE(reports.last(), qMakePair(-3, QString("Upgrade failed, please try again later.")));
    // Stops one short of the end: each report but the last must be the -2 of a waiting round.
    for (int i = 0; i + 1 < reports.size(); ++i) {
        QCOMPARE(reports[i].first, -2);
    }
    // Ten rounds would give ten such reports. Fewer than ten shows that the stop cut the waiting
    // short.
    QVERIFY2(reports.size() - 1 < 10, qPrintable(QString::number(reports.size() - 1)));
    QCOMPARE(UvcDevices::get().getDevBySn(snOf(camA))->devMode(), UvcDevice::DevModeUvc);
}

void TestMainUserUiJobs::fileUpgrade_data() {
    QTest::addColumn<QString>("choice");
    QTest::addColumn<bool>("started");
    QTest::newRow("cancelled") << "cancel" << false;
    QTest::newRow("bundle without the camera's platform") << "otherBundle" << false;
    QTest::newRow("platform in the name only") << "looseName" << false;
    QTest::newRow("corrupt package") << "corrupt" << false;
    QTest::newRow("valid package") << "valid" << true;
    QTest::newRow("camera busy upgrading") << "upgrading" << false;
}

void TestMainUserUiJobs::fileUpgrade() {
    QFETCH(QString, choice);
    QFETCH(bool, started);
    selectCamera();
    // Two stored packages of this camera, and one of another product, before the choice.
    QDir store(AppPaths::dataDir() + "/firmware");
    const QString old1 = packageFor(infoA, "3.0.0.1", store.path());
    const QString old2 = packageFor(infoA, "3.0.0.2", store.path());
    QVERIFY(!old1.isEmpty() && !old2.isEmpty());
    QJsonObject other = infoA;
    other["product"] = "Quorix_vo_1P";
    QVERIFY(!packageFor(other, "1.0.0.0", store.path()).isEmpty());
    // A copy of names and hashes. Choices that start nothing must leave the store exactly like
    // this, with the older packages still in it.
    const QMap<QString, QByteArray> before = storeContents();

    const QString platform = infoA.value("platform").toString();
    const QString chosenDir = scratch.path() + "/chosen-" + choice;
    QDir().mkpath(chosenDir);
    const QString valid = packageFor(infoA, "3.0.2.0", chosenDir);
    if (choice == "cancel") {
        chooseFile.clear();
    } else if (choice == "otherBundle") {
        chooseFile = chosenDir + "/bundle.bin";
        // The bundle is made for two other platforms but with the camera's own product and branch,
        // so the platform is the only thing that can rule it out.
        QVERIFY(fwpkg({"bundle", chooseFile, "--platforms", "Hi3519A,Hi3559A", "--product",
                       infoA.value("product").toString(), "--branch", infoA.value("branch").toString()}));
    } else if (choice == "looseName") {
        // Contents are those of the valid package; only the file name lacks the usual parts. It
        // shows that a platform in the name is not enough.
        chooseFile = chosenDir + "/foo_" + platform + ".bin";
        QVERIFY(QFile::copy(valid, chooseFile));
    } else if (choice == "corrupt") {
        // Keeps the valid file name by using a subfolder, so the refusal can come only from the
        // changed contents.
        chooseFile = chosenDir + "/corrupt/" + QFileInfo(valid).fileName();
        QDir().mkpath(chosenDir + "/corrupt");
        QVERIFY(fwpkg({"mutate", valid, chooseFile, "file.byte300", "flip"}));
    } else {
        chooseFile = valid;
    }
    if (choice == "upgrading") {
        UvcDevices::get().getDevBySn(snOf(camA))->setDevMode(UvcDevice::DevModeUpgrading);
    }
    // A cancelled dialog and a camera already upgrading also start nothing, but they do not bring
    // up the "Firmware Invalid" message.
    const bool refused = choice == "otherBundle" || choice == "looseName" || choice == "corrupt";
    QString text;
    std::optional<DialogAnswer> invalid;
    if (refused) {
        invalid.emplace(answerDialog("Firmware Invalid", QMessageBox::Yes, &text));
    }
    w->form()->pbManualUpgrade->click();
    QCOMPARE(w->updateMeaning(), MainUserUi::UpdateMeaning::ChooseFirmware);
    // In the manual meaning the button is active without any offer from the service.
    QVERIFY(w->form()->pbUpdate->isEnabled());
    LogCapture log;
    w->form()->pbUpdate->click();
    if (choice == "upgrading") {
        // Put back before the checks, so that a failing one does not leave the camera marked as
        // upgrading.
        UvcDevices::get().getDevBySn(snOf(camA))->setDevMode(UvcDevice::DevModeUvc);
    }
    // The choice is logged as it comes from the dialog; the line that starts the job names the camera.
    QCOMPARE(log.messages(QtDebugMsg).count(QString("\"%1\"").arg(chooseFile)), 1);
    const QStringList entered = linesWith(log, QtInfoMsg, "Enter uvc patch upgrade");
    QCOMPARE(entered.size(), started ? 1 : 0);
    if (started) {
        QCOMPARE(entered.first(), QString("\"%1\" Enter uvc patch upgrade").arg(snOf(camA)));
    }
    if (refused) {
        QCOMPARE(text, QString("Please select valid firmware package and try again!"));
    }
    QCOMPARE(jobs.created.size(), started ? 1 : 0);
    if (!started) {
        QCOMPARE(storeContents(), before);
        QCOMPARE(w->currentPage(), 0);
        return;
    }
    QCOMPARE(jobs.created.first().sn, snOf(camA));
    QCOMPARE(w->currentPage(), 2);
    // Only the chosen package is left of this product; the other product's package stays.
    QMap<QString, QByteArray> after = storeContents();
    QVERIFY(after.contains(QFileInfo(valid).fileName()));
    // The store is compared by MD5, so the chosen file must have been copied unchanged, not merely
    // under the right name.
    QCOMPARE(after.value(QFileInfo(valid).fileName()),
             QCryptographicHash::hash(readAll(valid), QCryptographicHash::Md5));
    QVERIFY(!after.contains(QFileInfo(old1).fileName()));
    QVERIFY(!after.contains(QFileInfo(old2).fileName()));
    QCOMPARE(after.size(), 2);
}

void TestMainUserUiJobs::logExport_data() {
    QTest::addColumn<QList<FakeJob::Step>>("steps");
    QTest::addColumn<QString>("text");
    QTest::newRow("success") << QList<FakeJob::Step>{{300, 1, QString()}} << "Extract log file successfully!";
    QTest::newRow("failure with text") << QList<FakeJob::Step>{{20, 0, "No log"}} << "No log";
    QTest::newRow("failure") << QList<FakeJob::Step>{{20, 0, QString()}}
                             << "Extract log failed, please try again later!";
    // A job that ends without reporting anything counts as a failure and gets the general text.
    QTest::newRow("no report") << QList<FakeJob::Step>{} << "Extract log failed, please try again later!";
}

void TestMainUserUiJobs::logExport() {
    QFETCH(QList<FakeJob::Step>, steps);
    QFETCH(QString, text);
    selectCamera();
    jobs.logSteps = steps;
    QString seen;
    bool yesWasDisabled = false;
    // Looked at as the job starts, before any report of it can arrive, however late the machine runs.
    jobs.whenStarted = [&] {
        MsgInfoUi* d = findDialog("Extracting Log");
        yesWasDisabled = d && !d->findChild<QPushButton*>("pbYes")->isEnabled();
    };
    const auto answer3 = answerDialog("Extracting Log", QMessageBox::Yes, &seen);
    w->form()->pbExportLog->click();
    // Cleared at once because the callback writes to locals of this function.
    jobs.whenStarted = nullptr;
    QCOMPARE(seen, text);
    if (text == "Extract log file successfully!") {
        // While the export runs, the dialog cannot be confirmed; only the row with the long first
        // wait checks this.
        QVERIFY(yesWasDisabled);
    }
    QCOMPARE(jobs.created.size(), 1);
    QCOMPARE(jobs.created.first().task, UiJob::ExportLog);
    QCOMPARE(jobs.created.first().priority, QThread::InheritPriority);
    QCOMPARE(w->currentPage(), 0);
    QCOMPARE(w->markedSn(), snOf(camA));
}

void TestMainUserUiJobs::toolUpdate_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("answer");  // "", "no", "yes"
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("openerWorks");
    // Whether the opener is called at all, which is also true for the row in which it then fails.
    QTest::addColumn<bool>("opens");
    QTest::newRow("same version") << "1.0.2.1"
                                  << "" << false << true << false;
    QTest::newRow("newer, no") << "1.0.2.2"
                               << "no" << false << true << false;
    QTest::newRow("newer, yes, folder cancelled") << "1.0.2.2"
                                                  << "yes" << false << true << false;
    QTest::newRow("newer, yes, folder") << "1.0.2.2"
                                        << "yes" << true << true << true;
    QTest::newRow("opener fails") << "1.0.2.2"
                                  << "yes" << true << false << true;
    // The service offers this version, but no dialog may appear, nothing may be downloaded and no
    // file may be written.
    QTest::newRow("version leaving the folder") << "../../x"
                                                << "" << true << true << false;
}

void TestMainUserUiJobs::toolUpdate() {
    QFETCH(QString, version);
    QFETCH(QString, answer);
    QFETCH(bool, folder);
    QFETCH(bool, openerWorks);
    QFETCH(bool, opens);
    const QJsonObject tool = GlobalParams::get().getPcSoftwareInfo();
    const QByteArray image("tool image bytes");
    const QString name = QString("%1_%2_%3_%4_release.dmg")
                             .arg(tool.value("product").toString(), tool.value("branch").toString(),
                                  tool.value("platform").toString(), version);
    // For the version "../../x" the name ends in "/x_release.dmg", and fileName() keeps
    // "x_release.dmg". The service thus holds a file that could be fetched if the version were
    // accepted.
    service.serve(QFileInfo(name).fileName(), image);
    QJsonObject pkg = service.packageFor(tool, QFileInfo(name).fileName(), image, version);
    service.offer(tool.value("product").toString(), pkg);
    const QString dir = scratch.path() + "/tool-" + QString::number(qHash(QTest::currentDataTag()));
    QDir().mkpath(dir);
    chooseFolder = folder ? dir : QString();
    openerResult = openerWorks;
    QString offerText;
    std::optional<DialogAnswer> offerAnswer;
    std::optional<DialogAnswer> noticeAnswer;
    if (!answer.isEmpty()) {
        offerAnswer.emplace(answerDialog("Software upgrade info",
                                         answer == "yes" ? QMessageBox::Yes : QMessageBox::No, &offerText,
                                         20000, "New software is available"));
    }
    QString notice;
    if (!openerWorks) {
        noticeAnswer.emplace(
            answerDialog("Software upgrade info", QMessageBox::Yes, &notice, 20000, "could not be opened"));
    }
    LogCapture log;
    makeWindow();
    QPointer<MainUserUi> window(w.get());
    if (answer.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(service.queries(tool.value("product").toString()) == 1, 8000);
        // The absence of a dialog can be checked only after the answer to the query has had time
        // to arrive.
        QTest::qWait(300);
        QVERIFY(!findDialog("Software upgrade info"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!offerText.isEmpty(), 8000);
        QVERIFY(offerText.startsWith("New software is available: 1.0.2.2!\n\nBetter pictures"));
    }
    if (answer == "yes" && folder) {
        // Either event ends the wait: the opener was called, or the notice that it failed has come
        // up.
        QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty() || !notice.isEmpty(), kJobMs);
    } else {
        QTest::qWait(300);
    }
    QCOMPARE(opened.size(), opens ? 1 : 0);
    QCOMPARE(service.downloads(), (answer == "yes" && folder) ? 1 : 0);
    if (opens) {
        QCOMPARE(opened.first(), QFileInfo(dir).canonicalFilePath());
        QCOMPARE(readAll(dir + "/" + name), image);
    }
    if (opens && openerWorks) {
        // After the folder was opened the tool closes itself so that it can be replaced. In all
        // other cases the window has to stay.
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 5000);
    } else {
        QTest::qWait(200);
        QVERIFY(w->isVisible());
    }
    if (!openerWorks) {
        QTRY_VERIFY_WITH_TIMEOUT(!notice.isEmpty(), 5000);
        QVERIFY2(notice.contains(QFileInfo(dir + "/" + name).canonicalFilePath()), qPrintable(notice));
        QCOMPARE(w->currentPage(), 0);
    }
    // Nothing was written outside the chosen folder.
    QVERIFY(!QFile::exists(scratch.path() + "/x_release.dmg"));
    QVERIFY(!QFile::exists(QDir::cleanPath(dir + "/../../x_release.dmg")));
    // The steps of the offer are logged at debug level, and only there.
    const bool yes = answer == "yes";
    // Logged when the offer is declined and also when it is accepted but the folder dialog is
    // cancelled.
    QCOMPARE(linesWith(log, QtDebugMsg, "Upgrade canceled").size(),
             answer == "no" || (yes && !folder) ? 1 : 0);
    QCOMPARE(linesWith(log, QtDebugMsg, "Start to download software and upgrade").size(), yes ? 1 : 0);
    // The folder is logged even when the dialog was cancelled; it is then an empty pair of quotes.
    QCOMPARE(linesWith(log, QtDebugMsg, "dir_name ="),
             yes ? QStringList{QString("dir_name = \"%1\"").arg(folder ? dir : QString())} : QStringList());
    QCOMPARE(linesWith(log, QtDebugMsg, "Start pc software upgrade process:"),
             opens ? QStringList{QString("\"%1/%2\" Start pc software upgrade process: %3")
                                     .arg(dir, name, openerWorks ? "true" : "false")}
                   : QStringList());
    for (const char* line : {"Upgrade canceled", "Start to download software",
                             "dir_name =", "Start pc software upgrade process:"}) {
        QCOMPARE(linesWith(log, QtInfoMsg, line).size(), 0);
    }
}

void TestMainUserUiJobs::offerWaitsForTheRunningJob() {
    selectCamera();
    offerFirmware();
    // The first report comes after 400 ms, so the answer sent at 300 ms falls into the running
    // job.
    jobs.upgradeSteps = {{400, 50, QString()}, {400, 100, "Upgrade successfully!"}};
    w->form()->pbDone->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->form()->pbUpdate->isEnabled(), 8000);
    QJsonObject tool = GlobalParams::get().getPcSoftwareInfo();
    tool["version"] = "1.0.9.0";
    int pageWhenOffered = -1;
    bool offeredDuringJob = false;
    // The answer arrives while the job waits.
    // A timer that outlives this function would write into its finished frame.
    QObject timerScope;
    QTimer::singleShot(300, &timerScope, [&] {
        MainUserUiTestAccess::softwareAnswer(*w, tool);
        offeredDuringJob = findDialog("Software upgrade info") != nullptr;
    });
    std::optional<DialogAnswer> offerAnswer;
    // On the stack: a check that fails below ends it with the locals it reads.
    QTimer watch;
    // Polls because the offer may open inside a nested event loop. The test on pageWhenOffered
    // lets only the first sighting record the page and prepare the answer.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (findDialog("Software upgrade info") && pageWhenOffered < 0) {
            pageWhenOffered = w->currentPage();
            offerAnswer.emplace(answerDialog("Software upgrade info", QMessageBox::No));
        }
    });
    watch.start(5);
    w->form()->pbUpdate->click();
    QCOMPARE(w->currentPage(), 2);
    // Page 2 at the moment of the offer shows that it was held back until the job's result was on
    // screen.
    QTRY_COMPARE_WITH_TIMEOUT(pageWhenOffered, 2, 5000);
    QVERIFY(!offeredDuringJob);
}

void TestMainUserUiJobs::closeDuringAJobIsDeferred() {
    selectCamera();
    offerFirmware();
    // The job takes about 600 ms, so the close request at 200 ms comes well before its end.
    jobs.upgradeSteps = {{300, 50, QString()}, {300, 100, "Upgrade successfully!"}};
    w->form()->pbDone->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->form()->pbUpdate->isEnabled(), 8000);
    w->setAttribute(Qt::WA_DeleteOnClose);
    // With WA_DeleteOnClose the window deletes itself, so the unique_ptr has to let go or it would
    // be deleted twice. The QPointer turns null when that happens.
    MainUserUi* raw = w.release();
    QPointer<MainUserUi> window(raw);
    bool stillThere = false;
    // A timer that outlives this function would write into its finished frame.
    QObject timerScope;
    QTimer::singleShot(200, &timerScope, [&] {
        window->close();
        QCoreApplication::processEvents();
        // Recorded inside the timer, while the job is running: the close request must neither hide
        // nor destroy the window.
        stillThere = window && window->isVisible() && window->jobRunning();
    });
    raw->form()->pbUpdate->click();
    // The click's handler has returned: the window still stands until the deferred close runs.
    QVERIFY(stillThere);
    QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 5000);
}

QTEST_MAIN(TestMainUserUiJobs)
#include "test_mainuserui_jobs.moc"
