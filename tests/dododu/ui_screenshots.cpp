// Screenshots of the window's pages and dialogs in every language, for a person to look at:
//   ui_screenshots OUTPUT_DIR   (under a real X server, e.g. xvfb-run, with QT_QPA_PLATFORM=xcb)
#include "UiTestSupport.h"
#include "comm/GlobalParams.h"
#include "dododu/DevButton.h"
#include "sim/SimCamera.h"
#include "sim/usb/SimUsbBus.h"
#include "support/FakeHttpPeer.h"
#include "ui_MainUserUi.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <vector>

using zava::pc::GlobalParams;
using zava::pc::PkgDownloader;

namespace {

// The position in this list is the number handed to onChangeLanguage, and the text becomes the
// file prefix: index 1 gives zh_CN-page0-camera.png. The loop in main counts to 5 by itself, so a
// new entry needs that bound raised too.
const char* const kLanguages[] = {"en_US", "zh_CN", "zh_HK", "jp_JP", "ge_GE"};
// Set once in main, before the first shot; shoot builds its paths from it.
QDir outDir;
// Holds just the paths that were really saved; main prints them and takes its exit status from
// this list.
QStringList written;
std::vector<DialogAnswer> answers;

// The screen around the window, so a dialog over it is in the picture too.
void shoot(MainUserUi& w, const QString& name) {
    // Keeps the event loop turning for 150 ms, so pending layout and painting reach the screen
    // before it is grabbed.
    QTest::qWait(150);
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = w.frameGeometry().adjusted(-80, -40, 80, 40);
    // A dialog without a parent is not placed over the window.
    if (MsgInfoUi* dialog = findDialog()) {
        area |= dialog->frameGeometry().adjusted(-20, -20, 20, 20);
    }
    // The margins may reach past the screen: a window frame at x = 50 gives a left edge of -30,
    // which is cut back to 0 on a screen that starts there.
    area = area.intersected(screen->geometry());
    // Window id 0 stands for the whole screen, which is what brings dialogs and other top-level
    // windows into the picture.
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = outDir.filePath(name + ".png");
    if (shot.save(path)) {
        written.append(path);
    } else {
        qWarning() << "could not write" << path;
    }
}

// Shoots the dialog `title` once it is up, then answers it.
void shootDialog(MainUserUi& w, const QString& title, const QString& name,
                 QMessageBox::StandardButton answer = QMessageBox::Yes) {
    // Returns at once and shoots 400 ms later from whatever event loop is then running, so it has
    // to be called before the click that opens the dialog. The strings are captured by value
    // because the caller's temporaries are gone by then. With the window as context, the timer is
    // dropped if the window goes away first.
    QTimer::singleShot(400, &w, [&w, title, name, answer] {
        shoot(w, name);
        answers.push_back(answerDialog(title, answer));
    });
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        qCritical("usage: ui_screenshots OUTPUT_DIR");
        return 2;
    }
    outDir = QDir(QString::fromLocal8Bit(argv[1]));
    // Creates the output folder itself along with missing parents; an existing folder is fine.
    outDir.mkpath(".");
    prepareUiTests(0.05);
    FakeHttpPeer service;
    service.start();
    // Set before the window exists, so its queries go to the fake peer. The offers in the pictures
    // are handed in directly further down.
    GlobalParams::get().fwQueryUrl = service.url("/firmware/dev_query/");
    FakeJobs jobs;
    jobs.logSteps = {{2500, 1, QString()}};
    jobs.install();

    // The handle is kept because each round unplugs this camera by its location and plugs the same
    // one in again.
    auto camera = uiTestBus().plug(zava::sim::SimCameraConfig::camera(0x01200000));
    GlobalParams::get().languageType = 0;
    MainUserUi w;
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) {
        qWarning() << "window not exposed";
    }
    for (int lang = 0; lang < 5; ++lang) {
        const QString prefix = QString("%1-").arg(QLatin1String(kLanguages[lang]));
        w.onChangeLanguage(lang);
        // From the second round on, the camera was plugged in again just before, so its selection
        // has to be awaited each time. A timeout only warns, and the round goes on.
        if (!QTest::qWaitFor([&] { return !w.selectedSn().isEmpty(); }, 15000)) {
            qWarning() << "the simulated camera did not show up";
        }
        Ui::MainUserUi* ui = w.form();
        const zava::pc::UvcDevices::DevicePtr dev = zava::pc::UvcDevices::get().getDevBySn(w.selectedSn());
        // The offer starts as the camera's own info with the version and notes replaced, so its
        // other keys match the connected device. Without a device it starts empty.
        QJsonObject offer = dev ? dev->devInfo() : QJsonObject();
        offer["version"] = "3.0.1.2";
        const QString notes =
            "Smoother gimbal start\nSharper low-light picture\nFaster gesture response\n"
            "Fixes for the button switch";
        // The same notes go under each language key, so the dialog has text whichever of them the
        // current language reads.
        for (const char* key : {"release_notes_en", "release_notes_cn", "release_notes_tc",
                                "release_notes_ja", "release_notes_de"}) {
            offer[key] = notes;
        }
        MainUserUiTestAccess::firmwareAnswer(w, offer);
        MainUserUiTestAccess::stateUpdate(w, 1, 0);
        shoot(w, prefix + "page0-camera");

        shootDialog(w, QString(), prefix + "dialog-tips");
        ui->pbGestureCtrlBwHelp->click();
        shootDialog(w, QString(), prefix + "dialog-release-notes");
        ui->pbVersionTipsMore->click();
        shootDialog(w, QString(), prefix + "dialog-export-log");
        ui->pbExportLog->click();

        QJsonObject tool;
        tool["version"] = "1.0.3.0";
        tool["release_notes_en"] = "Opens the folder of the new tool after its download.";
        shootDialog(w, QString(), prefix + "dialog-software-offer", QMessageBox::No);
        MainUserUiTestAccess::softwareAnswer(w, tool);

        MainUserUiTestAccess::progressPage(w,
                                           QCoreApplication::translate("MainUserUi", "Downloading Firmware"));
        // Announces 48 MiB and then reports 20 MiB, so the download page is caught at 20/48, about
        // 42 percent.
        MainUserUiTestAccess::download(w, PkgDownloader::PackageStarted, 48 * 1048576,
                                       "Quorix_dulo_2P_PX_E_SSC339G_3.0.1.2_release.bin");
        QTest::qWait(120);
        MainUserUiTestAccess::download(w, PkgDownloader::DownloadProgress, 20 * 1048576, QString());
        shoot(w, prefix + "page1-download");
        MainUserUiTestAccess::progressPage(w, QCoreApplication::translate("MainUserUi", "Progress info"));
        MainUserUiTestAccess::progress(
            w, 0,
            QCoreApplication::translate("MainUserUi",
                                        "Warning:\nDo not disconnect the device during upgrade, "
                                        "otherwise the device will crash!\n"));
        MainUserUiTestAccess::progress(w, 42, QString());
        shoot(w, prefix + "page1-upgrade");
        MainUserUiTestAccess::resultPage(w, true);
        shoot(w, prefix + "page2-success");
        MainUserUiTestAccess::resultPage(w, false);
        shoot(w, prefix + "page2-failure");
        ui->pbDone->click();

        // The look without a camera.
        uiTestBus().unplug(camera->location());
        if (!QTest::qWaitFor([&] { return w.selectedSn().isEmpty(); }, 15000)) {
            qWarning() << "the camera did not leave";
        }
        shoot(w, prefix + "page0-none");
        shootDialog(w, QString(), prefix + "dialog-no-device");
        // click() does nothing on a disabled button, so it is enabled by hand to bring up the
        // dialog for a missing device.
        ui->pbUpdate->setEnabled(true);
        ui->pbUpdate->click();
        // Puts the camera back for the next language; the wait at the top of the loop picks it up.
        uiTestBus().plug(camera);
    }
    for (const QString& path : written) {
        std::printf("%s\n", qPrintable(path));
    }
    // Failed saves alone do not fail the run: the status is 1 only when no picture at all was
    // written, and 2 for wrong arguments.
    return written.isEmpty() ? 1 : 0;
}
