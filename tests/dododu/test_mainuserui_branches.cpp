// The window's less travelled roads: the page after a successful upgrade, "more" from a real answer,
// leaving manual mode, the ends of the tool's update, the online upgrade's log levels and a report in the
// pause after the final one, a program end or a close under open dialogs, the offer behind a modal dialog,
// a camera gone when a job starts, and the firmware store's refusals.
#include "JobFixtures.h"
#include "UiTestSupport.h"
#include "UpdateService.h"
#include "comm/AppPaths.h"
#include "comm/GlobalParams.h"
#include "sim/SimCamera.h"
#include "sim/usb/SimUsbBus.h"
#include "ui_MainUserUi.h"
#include "uvc/UvcDevices.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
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

constexpr int kJobMs = 30000;
const char kUpToDate[] = "Current firmware is up to date!";

struct LogLine {
    QtMsgType type;
    QString text;
};
// Messages come from every thread.
QMutex logMutex;
// Points to a test's own list while it records; null makes recordLog pass messages on without
// keeping them.
QList<LogLine>* logLines = nullptr;
QtMessageHandler previousHandler = nullptr;

void recordLog(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    {
        // The lock covers just the append, so the previous handler writes its output without
        // holding up other threads here.
        QMutexLocker lock(&logMutex);
        if (logLines) {
            logLines->append({type, text});
        }
    }
    previousHandler(type, context, text);
}

bool logged(const QList<LogLine>& lines, QtMsgType type, const QString& start) {
    for (const LogLine& l : lines) {
        if (l.type == type && l.text.startsWith(start)) {
            return true;
        }
    }
    return false;
}

}  // namespace

class TestMainUserUiBranches : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void doneAfterASuccessfulUpgrade();
    void moreFromARealAnswer();
    void leavingManualMode_data();
    void leavingManualMode();
    void toolUpdateEnds_data();
    void toolUpdateEnds();
    void onlineUpgradeLogLevels();
    void reportInThePauseDecides();
    void programEndUnderADialog_data();
    void programEndUnderADialog();
    void closeDuringALogExport();
    void offerBehindAModalDialog();
    void noCameraAtTheStart_data();
    void noCameraAtTheStart();
    void storeRefusals_data();
    void storeRefusals();

private:
    void makeWindow();
    void selectCamera(uint32_t version = 0x03000010);
    void offerFirmware(const QString& version, const QString& notes = QString());
    // A window that deletes itself on close, watched through `window`; `w` lets go of it.
    QPointer<MainUserUi> selfDeletingWindow();
    // Puts an xdg-open that exits with `status` first on PATH, and lets the window use the real opener.
    void useRealOpener(int status);

    UpdateService service;
    FakeJobs jobs;
    std::unique_ptr<MainUserUi> w;
    std::shared_ptr<SimCamera> camA;
    QJsonObject infoA;
    // Shared by the whole run, so a package built for one test serves later ones; tests that need
    // a folder to themselves name it after their data row.
    QTemporaryDir scratch;
    QStringList opened;
    bool realOpener = false;
    QByteArray path;
    int fileDialogs = 0;
    // Takes the place of the user's choice in the file dialog; null gives an empty path, as after
    // a cancel.
    std::function<QString()> chooseFile;
    QString chooseFolder;
};

void TestMainUserUiBranches::initTestCase() {
    prepareUiTests();
    QVERIFY(service.start());
    QVERIFY(scratch.isValid());
    path = qgetenv("PATH");
    // The URL holds the port, so the service has to be listening by now.
    GlobalParams::get().fwQueryUrl = service.queryUrl();
    jobs.install();
    UiSeams& seams = UiSeams::current();
    // The path is recorded in both cases; without realOpener nothing is opened and success is
    // reported.
    seams.openPath = [this](const QString& p) {
        opened.append(p);
        return realOpener ? UiSeams::defaults().openPath(p) : true;
    };
    seams.openFile = [this](QWidget*, const QString&, const QString&, const QString&) {
        ++fileDialogs;
        return chooseFile ? chooseFile() : QString();
    };
    seams.chooseFolder = [this](QWidget*, const QString&, const QString&) { return chooseFolder; };
}

void TestMainUserUiBranches::init() {
    service.resetCounts();
    service.clearOffers();
    service.setPace(0, 0);
    jobs.created.clear();
    jobs.whenStarted = nullptr;
    // A plain success: 37 after 20 ms, then the final 100 after another 20 ms.
    jobs.upgradeSteps = {{20, 37, QString()}, {20, 100, "Upgrade successfully!"}};
    jobs.logSteps = {{20, 1, QString()}};
    opened.clear();
    realOpener = false;
    fileDialogs = 0;
    chooseFile = nullptr;
    chooseFolder.clear();
    clearStore();
    GlobalParams::get().languageType = 0;
}

// Runs after failed tests too, so it has to cope with a test that stopped halfway: w may be null
// and cameras may still be plugged in. The job count is checked last, because a job can live until
// its window is destroyed.
void TestMainUserUiBranches::cleanup() {
    qputenv("PATH", path);
    jobs.whenStarted = nullptr;
    QVERIFY(unplugAllAndClose(w));
    QCOMPARE(jobs.alive, 0);
}

void TestMainUserUiBranches::makeWindow() {
    w = std::make_unique<MainUserUi>();
    w->show();
}

// Ends with the camera selected and its product, branch and platform in infoA, from which the
// tests build package names. The window comes first, so that it sees the camera arrive.
void TestMainUserUiBranches::selectCamera(uint32_t version) {
    if (!w) {
        makeWindow();
    }
    SimCameraConfig config = SimCameraConfig::camera(kLocA);
    config.state.version = version;
    camA = uiTestBus().plug(config);
    QVERIFY(camA);
    QTRY_COMPARE_WITH_TIMEOUT(w->selectedSn(), snOf(camA), kArrivalMs);
    infoA = UvcDevices::get().getDevBySn(snOf(camA))->devInfo();
}

// Builds a real package, serves its bytes and describes them in an offer whose size and digest
// fit. The free packageFor() makes the file, the service's packageFor() the JSON object. Since the
// camera was selected before the offer existed, the click at the end brings on another query.
void TestMainUserUiBranches::offerFirmware(const QString& version, const QString& notes) {
    const QString file = packageFor(infoA, version, scratch.path());
    QVERIFY(!file.isEmpty());
    const QByteArray bytes = readAll(file);
    const QString name = QFileInfo(file).fileName();
    service.serve(name, bytes);
    QJsonObject pkg = service.packageFor(infoA, name, bytes, version);
    if (!notes.isEmpty()) {
        pkg["release_notes_en"] = notes;
    }
    service.offer(infoA.value("product").toString(), pkg);
    // Selected again, the camera asks the service.
    w->form()->pbDone->click();
}

// release() does not delete: from here on the window belongs to itself, and the returned pointer
// turns null once it is destroyed. If w kept it, a second delete would follow the one on close.
QPointer<MainUserUi> TestMainUserUiBranches::selfDeletingWindow() {
    w->setAttribute(Qt::WA_DeleteOnClose);
    return QPointer<MainUserUi>(w.release());
}

void TestMainUserUiBranches::useRealOpener(int status) {
    QFile f(scratch.filePath("bin/xdg-open"));
    QVERIFY(QDir().mkpath(scratch.filePath("bin")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QString("#!/bin/sh\nexit %1\n").arg(status).toUtf8());
    f.close();
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Built from the saved PATH, so repeated calls do not stack folders, and put in front so that
    // this script is found before an installed one.
    qputenv("PATH", QFile::encodeName(scratch.filePath("bin")) + ":" + path);
    realOpener = true;
}

// Covers a camera that comes back with new firmware around the upgrade job. The result page is
// checked at once when the click returns, but the version text with a wait, because the replugged
// camera arrives in its own time.
void TestMainUserUiBranches::doneAfterASuccessfulUpgrade() {
    selectCamera();
    offerFirmware("3.0.1.0");
    Ui::MainUserUi* ui = w->form();
    QTRY_VERIFY_WITH_TIMEOUT(ui->pbUpdate->isEnabled(), 8000);
    // While the job runs the camera restarts with the new firmware, which the service offers.
    jobs.whenStarted = [this] {
        uiTestBus().unplug(kLocA);
        SimCameraConfig config = SimCameraConfig::camera(kLocA);
        config.state.version = 0x03000100;
        camA = uiTestBus().plug(config);
    };
    ui->pbUpdate->click();
    QCOMPARE(w->currentPage(), 2);
    QCOMPARE(ui->lbResult->text(), QString("Upgrade successfully!"));
    QTRY_COMPARE_WITH_TIMEOUT(ui->lbVersionValue->text(), QString("v3.0.1.0"), kArrivalMs);
    QTRY_COMPARE_WITH_TIMEOUT(ui->lbVersionTips->text(), QString(kUpToDate), 8000);
    ui->pbDone->click();
    QCOMPARE(w->currentPage(), 0);
    QCOMPARE(w->selectedSn(), snOf(camA));
    QCOMPARE(ui->lbVersionTips->text(), QString(kUpToDate));
    QCOMPARE(ui->pbUpdate->text(), QString("Update Now"));
    QVERIFY(!ui->pbUpdate->isEnabled());
    QVERIFY(ui->pbUpdate->styleSheet().contains("rgba(102,102,102,40%)"));
    QVERIFY(!ui->pbVersionTipsMore->isVisible());
}

void TestMainUserUiBranches::moreFromARealAnswer() {
    selectCamera();
    const QString notes = "Steadier start\nClearer picture\nFaster gestures\nQuieter motor\nLonger life";
    offerFirmware("3.0.1.0", notes);
    Ui::MainUserUi* ui = w->form();
    QTRY_VERIFY_WITH_TIMEOUT(ui->pbVersionTipsMore->isVisible(), 8000);
    QVERIFY(
        ui->lbVersionTips->text().startsWith("New firmware is available: 3.0.1.0!\nSteadier start\nClear"));
    QString seen;
    // Kept in a variable, since the watcher ends with this object; a discarded result would leave
    // the dialog unanswered and the click waiting.
    const auto answer = answerDialog("New firmware is available: 3.0.1.0", QMessageBox::Yes, &seen);
    ui->pbVersionTipsMore->click();
    QCOMPARE(seen, notes);
}

void TestMainUserUiBranches::leavingManualMode_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("active");
    QTest::newRow("newer firmware (code 1)") << "3.0.1.0" << true;
    QTest::newRow("current firmware (code 0)") << "3.0.0.16" << false;
}

void TestMainUserUiBranches::leavingManualMode() {
    QFETCH(QString, offered);
    QFETCH(bool, active);
    selectCamera();
    offerFirmware(offered);
    Ui::MainUserUi* ui = w->form();
    // One query belongs to the camera's selection, the next to the click in offerFirmware(), whose
    // answer knows the offer.
    QTRY_VERIFY_WITH_TIMEOUT(service.queries(infoA.value("product").toString()) >= 2, 8000);
    QTRY_COMPARE_WITH_TIMEOUT(ui->pbUpdate->isEnabled(), active, 8000);
    ui->pbManualUpgrade->click();
    QCOMPARE(ui->pbUpdate->text(), QString("Choose Firmware"));
    QVERIFY(ui->pbUpdate->isEnabled());
    ui->pbManualUpgrade->click();
    QCOMPARE(w->updateMeaning(), MainUserUi::UpdateMeaning::UpdateNow);
    QCOMPARE(ui->pbUpdate->text(), QString("Update Now"));
    QCOMPARE(ui->pbManualUpgrade->property("iconName").toString(), QString("btn_not_selected@2x"));
    QCOMPARE(ui->pbUpdate->isEnabled(), active);
    QCOMPARE(ui->pbUpdate->styleSheet().contains("rgba(230,0,51,100%)"), active);
}

void TestMainUserUiBranches::toolUpdateEnds_data() {
    QTest::addColumn<QString>("road");
    QTest::newRow("download fails") << "404";
    QTest::newRow("image outside the chosen folder") << "outside";
    QTest::newRow("opener finds no handler") << "noHandler";
    QTest::newRow("opener starts the handler") << "opens";
}

void TestMainUserUiBranches::toolUpdateEnds() {
    QFETCH(QString, road);
    const QJsonObject tool = GlobalParams::get().getPcSoftwareInfo();
    const QByteArray image("tool image bytes");
    const QString name = QString("%1_%2_%3_1.0.2.2_release.dmg")
                             .arg(tool.value("product").toString(), tool.value("branch").toString(),
                                  tool.value("platform").toString());
    // On the 404 road the offer names a file that is not served, so the query succeeds and the
    // download fails.
    if (road != "404") {
        service.serve(name, image);
    }
    service.offer(tool.value("product").toString(), service.packageFor(tool, name, image, "1.0.2.2"));
    const QString dir = scratch.filePath("tool-" + road);
    QVERIFY(QDir().mkpath(dir));
    chooseFolder = dir;
    if (road == "outside") {
        // The folder holds the image only as a link to a file elsewhere, already current.
        QVERIFY(QDir().mkpath(scratch.filePath("elsewhere")));
        QFile out(scratch.filePath("elsewhere/" + name));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(image);
        out.close();
        QVERIFY(QFile::link(out.fileName(), dir + "/" + name));
    }
    if (road == "noHandler" || road == "opens") {
        // Exit code 0 stands for a handler that started, 3 for an opener that failed; the other
        // two roads are expected to end before anything is opened.
        useRealOpener(road == "opens" ? 0 : 3);
    }
    QString notice;
    // Both dialogs bear the same title, so the watchers tell them apart by their text. The second
    // matters on the noHandler road; elsewhere it finds nothing to answer and ends with its
    // variable at the latest.
    const auto offer =
        answerDialog("Software upgrade info", QMessageBox::Yes, nullptr, 20000, "New software is available");
    const auto noticeAnswer =
        answerDialog("Software upgrade info", QMessageBox::Yes, &notice, 20000, "could not be opened");
    makeWindow();
    // The tool's update is no job of the status poll's: the poll goes on while it downloads.
    bool busySeen = false;
    bool downloadSeen = false;
    QTimer sample;
    connect(&sample, &QTimer::timeout, this, [&] {
        if (w && w->currentPage() == 1) {
            downloadSeen = true;
            busySeen = busySeen || MainUserUiTestAccess::busy(*w);
        }
    });
    // Every 2 ms, because the progress page may be up just briefly for so small a file.
    sample.start(2);
    QTRY_VERIFY_WITH_TIMEOUT(service.queries(tool.value("product").toString()) >= 2, 8000);
    if (road == "opens") {
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), kJobMs);
        // The path opened is the chosen folder in its canonical form, not the image in it.
        QCOMPARE(opened, QStringList{QFileInfo(dir).canonicalFilePath()});
        return;
    }
    if (road == "noHandler") {
        QTRY_VERIFY_WITH_TIMEOUT(!notice.isEmpty(), kJobMs);
        QVERIFY2(notice.contains(QFileInfo(dir + "/" + name).canonicalFilePath()), qPrintable(notice));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(w->currentPage(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(w->currentPage(), 2, kJobMs);
        QCOMPARE(w->form()->lbResult->text(), QString("Upgrade failed, please try again later."));
        QCOMPARE(w->form()->pbResult->property("iconName").toString(), QString("failure"));
        QVERIFY(opened.isEmpty());
    }
    QVERIFY(downloadSeen);
    QVERIFY(!busySeen);
    // Gives a late close time to show: the window may go away by itself on the successful road
    // alone.
    QTest::qWait(200);
    QVERIFY(w->isVisible());
}

void TestMainUserUiBranches::onlineUpgradeLogLevels() {
    selectCamera();
    offerFirmware("3.0.1.0");
    QTRY_VERIFY_WITH_TIMEOUT(w->form()->pbUpdate->isEnabled(), 8000);
    // A mode that does not fit the start of an upgrade is expected to bring out the critical
    // message. It is set back before the checks, so that a failing one does not leave the device
    // in it.
    UvcDevices::get().getDevBySn(snOf(camA))->setDevMode(UvcDevice::DevModeUpgrading);
    QList<LogLine> lines;
    logLines = &lines;
    previousHandler = qInstallMessageHandler(recordLog);
    w->form()->pbUpdate->click();
    qInstallMessageHandler(previousHandler);
    {
        // Waits for a thread that is still in the middle of an append, since lines is a local and
        // ends with the test.
        QMutexLocker lock(&logMutex);
        logLines = nullptr;
    }
    UvcDevices::get().getDevBySn(snOf(camA))->setDevMode(UvcDevice::DevModeUvc);
    QVERIFY(logged(lines, QtDebugMsg, "result = 1"));
    QVERIFY(logged(lines, QtDebugMsg, "info = \"New firmware is available: 3.0.1.0!\""));
    QVERIFY(logged(lines, QtCriticalMsg, QString("device \"%1\" devMode").arg(snOf(camA))));
    // The upgrade went on.
    QCOMPARE(jobs.created.size(), 1);
    QCOMPARE(w->form()->lbResult->text(), QString("Upgrade successfully!"));
}

// The reports come about 20 and 65 ms after the start. The job sleeps in real time, which the
// tests' time scale does not shorten, so the 45 ms have to be looked at again if the length of the
// pause changes.
void TestMainUserUiBranches::reportInThePauseDecides() {
    selectCamera();
    offerFirmware("3.0.1.0");
    QTRY_VERIFY_WITH_TIMEOUT(w->form()->pbUpdate->isEnabled(), 8000);
    // Success, then a failure that comes after the wait has ended, in the pause that follows.
    jobs.upgradeSteps = {{20, 100, "Upgrade successfully!"}, {45, -3, "Upgrade failed at the end"}};
    w->form()->pbUpdate->click();
    QCOMPARE(w->currentPage(), 2);
    QCOMPARE(w->form()->lbResult->text(), QString("Upgrade failed, please try again later."));
    QCOMPARE(w->form()->tbProgressTips->toPlainText(), QString("Upgrade failed at the end"));
}

void TestMainUserUiBranches::programEndUnderADialog_data() {
    QTest::addColumn<QString>("dialog");
    QTest::newRow("tool offer") << "Software upgrade info";
    QTest::newRow("no camera notice") << "No Device Connected";
}

void TestMainUserUiBranches::programEndUnderADialog() {
    QFETCH(QString, dialog);
    const QJsonObject tool = GlobalParams::get().getPcSoftwareInfo();
    if (dialog == "Software upgrade info") {
        service.offer(tool.value("product").toString(), service.packageFor(tool, "x.dmg", "x", "1.0.2.2"));
    }
    makeWindow();
    QPointer<MainUserUi> window = selfDeletingWindow();
    bool asked = false;
    bool rescued = false;
    // Context of both handlers below: they refer to locals, and destroying scope on an early
    // return cuts them off.
    QObject scope;
    QTimer watch;
    connect(&watch, &QTimer::timeout, &scope, [&] {
        // Runs while the dialog is open, so the close request reaches a window that is still
        // waiting for an answer. The flag keeps it to a single request.
        if (!asked && findDialog(dialog) && window) {
            asked = true;
            window->requestClose();
        }
    });
    watch.start(5);
    // Only if the dialog stayed: let the test end.
    QTimer::singleShot(8000, &scope, [&] {
        if (MsgInfoUi* d = findDialog(dialog)) {
            rescued = true;
            d->close();
        }
    });
    if (dialog == "No Device Connected") {
        // Forced on, so that the click reaches the notice although no camera is there to enable
        // the button.
        window->form()->pbUpdate->setEnabled(true);
        window->form()->pbUpdate->click();
    }
    QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 10000);
    QVERIFY(asked);
    // A window that went away because the fallback closed its dialog counts as a failure.
    QVERIFY(!rescued);
    QCOMPARE(service.downloads(), 0);
}

void TestMainUserUiBranches::closeDuringALogExport() {
    selectCamera();
    // 400 ms keep the job running long enough for the watch, which looks every 5 ms, to close the
    // window under it.
    jobs.logSteps = {{400, 1, QString()}};
    QPointer<MainUserUi> window = selfDeletingWindow();
    bool closedUnderIt = false;
    bool stillThere = false;
    bool rescued = false;
    QObject scope;
    QTimer watch;
    connect(&watch, &QTimer::timeout, &scope, [&] {
        if (!closedUnderIt && findDialog("Extracting Log") && window) {
            closedUnderIt = true;
            window->close();
            stillThere = window && window->isVisible() && findDialog("Extracting Log");
        }
    });
    watch.start(5);
    QTimer::singleShot(8000, &scope, [&] {
        if (MsgInfoUi* d = findDialog("Extracting Log")) {
            rescued = true;
            d->close();
        }
    });
    window->form()->pbExportLog->click();
    QVERIFY(closedUnderIt);
    QVERIFY(stillThere);
    // Once the job has reported, the dialog and then the window go without a click.
    QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 10000);
    QVERIFY(!rescued);
    QCOMPARE(jobs.created.size(), 1);
}

void TestMainUserUiBranches::offerBehindAModalDialog() {
    makeWindow();
    const QJsonObject tool = GlobalParams::get().getPcSoftwareInfo();
    // The window's own query has to be past, with no offer made, so that the answer handed in
    // below is the one that brings up a dialog.
    QTRY_VERIFY_WITH_TIMEOUT(service.queries(tool.value("product").toString()) == 1, 8000);
    MsgInfoUi modal;
    modal.setTitle("Some other question");
    modal.addButton(QMessageBox::Yes);
    modal.show();
    QVERIFY(QApplication::activeModalWidget());
    QVERIFY(!w->jobRunning());
    QJsonObject answer = service.packageFor(tool, "x.dmg", "x", "1.0.9.0");
    MainUserUiTestAccess::softwareAnswer(*w, answer);
    QTest::qWait(300);
    QVERIFY(!findDialog("Software upgrade info"));
    QString seen;
    const auto no = answerDialog("Software upgrade info", QMessageBox::No, &seen);
    // Closing the other dialog is what lets the held offer appear; answering No must start no
    // download.
    modal.close();
    QTRY_VERIFY_WITH_TIMEOUT(seen.startsWith("New software is available: 1.0.9.0!"), 8000);
    QCOMPARE(service.downloads(), 0);
}

void TestMainUserUiBranches::noCameraAtTheStart_data() {
    QTest::addColumn<QString>("job");
    QTest::newRow("file upgrade, camera gone") << "file";
    QTest::newRow("log export, camera gone") << "log";
    QTest::newRow("file upgrade, camera gone while the file is chosen") << "whileChosen";
}

void TestMainUserUiBranches::noCameraAtTheStart() {
    QFETCH(QString, job);
    // A dialog that should not come must not hold the test either.
    const auto log = answerDialog("Extracting Log", QMessageBox::Yes, nullptr, 3000);
    if (job != "whileChosen") {
        makeWindow();
        // No camera on the bus has this serial, so the selection points to a device that the list
        // cannot find.
        MainUserUiTestAccess::setSelected(*w, "QX0GONE000001");
        if (job == "file") {
            MainUserUiTestAccess::manualUpgrade(*w);
        } else {
            MainUserUiTestAccess::exportLog(*w);
        }
        QCOMPARE(fileDialogs, 0);
        QVERIFY(jobs.created.isEmpty());
        QCOMPARE(w->markedSn(), QString());
        // cleanup waits for an empty selection, and with no camera plugged in no removal would
        // clear this one.
        MainUserUiTestAccess::setSelected(*w, QString());
        return;
    }
    selectCamera();
    const QString sn = snOf(camA);
    const QString chosen = packageFor(infoA, "3.0.2.0", scratch.path());
    QVERIFY(!chosen.isEmpty());
    const QMap<QString, QByteArray> before = storeContents();
    bool gone = false;
    // Unplugs in the middle of the choice and returns after the device list has dropped the
    // camera, so the window goes on with a matching package for a device that is gone.
    chooseFile = [&] {
        uiTestBus().unplug(kLocA);
        gone = QTest::qWaitFor([&] { return !UvcDevices::get().getDevBySn(sn); }, kArrivalMs);
        return chosen;
    };
    const auto invalid = answerDialog("Firmware Invalid", QMessageBox::Yes, nullptr, 3000);
    w->form()->pbManualUpgrade->click();
    w->form()->pbUpdate->click();
    QCOMPARE(fileDialogs, 1);
    QVERIFY(gone);
    QVERIFY(jobs.created.isEmpty());
    QCOMPARE(storeContents(), before);
    QCOMPARE(w->currentPage(), 0);
}

void TestMainUserUiBranches::storeRefusals_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("name the store would not list") << "name";
    QTest::newRow("copy into the store fails") << "copy";
}

void TestMainUserUiBranches::storeRefusals() {
    QFETCH(QString, fault);
    selectCamera();
    const QString store = AppPaths::dataDir() + "/firmware/";
    const QString prefix = QString("%1_%2_%3_")
                               .arg(infoA.value("product").toString(), infoA.value("branch").toString(),
                                    infoA.value("platform").toString());
    const QString stored = packageFor(infoA, "3.0.2.0", store);
    QVERIFY(!stored.isEmpty());
    const QString dir = scratch.filePath("store-" + fault);
    QVERIFY(QDir().mkpath(dir));
    // The same version built from other data, so that a replaced store file would show.
    const QString name = fault == "name" ? prefix + "copy_3.0.2.0_release.bin" : QFileInfo(stored).fileName();
    const QString chosen = dir + "/" + name;
    QVERIFY(fwpkg({"package", chosen, "--product", infoA.value("product").toString(), "--branch",
                   infoA.value("branch").toString(), "--platform", infoA.value("platform").toString(),
                   "--version", "3.0.2.0", "--size", "20000", "--seed", "7", "--cam-ids",
                   camIdsFor(infoA.value("platform").toString())}));
    QVERIFY(readAll(chosen) != readAll(stored));
    if (fault == "copy") {
        // Where the copy is written first stands a folder.
        QVERIFY(QDir().mkpath(store + ".manual-" + name + ".part"));
    }
    // Taken once the store is prepared. The listing leaves folders out, so the blocking one does
    // not show; equality later means that the stored package is untouched and no file was added.
    const QMap<QString, QByteArray> before = storeContents();
    QString text;
    std::optional<DialogAnswer> invalid;
    if (fault == "name") {
        invalid.emplace(answerDialog("Firmware Invalid", QMessageBox::Yes, &text));
    }
    chooseFile = [&] { return chosen; };
    w->form()->pbManualUpgrade->click();
    w->form()->pbUpdate->click();
    if (fault == "name") {
        QCOMPARE(text, QString("Please select valid firmware package and try again!"));
    }
    QVERIFY(jobs.created.isEmpty());
    QCOMPARE(storeContents(), before);
    QCOMPARE(w->currentPage(), 0);
}

// Makes the application object that widgets need and runs the private slots as tests; the moc
// output is included below because the class is declared in a .cpp file.
QTEST_MAIN(TestMainUserUiBranches)
#include "test_mainuserui_branches.moc"
