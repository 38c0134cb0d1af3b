// The whole online upgrade in a real window (xcb under Xvfb): the simulated camera appears, "Update Now" is
// clicked, the stand-in service serves the package, the real worker runs to the success page, and the camera
// then holds the package byte for byte.
#include "UiTestSupport.h"
#include "UpdateService.h"
#include "comm/GlobalParams.h"
#include "sim/SimCamera.h"
#include "sim/upgrade/SimUpgradeSystem.h"
#include "sim/usb/SimUsbBus.h"
#include "ui_MainUserUi.h"
#include "uvc/UvcDevices.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

using zava::pc::GlobalParams;

class TestMainUserUiE2e : public QObject {
    Q_OBJECT

private slots:
    void onlineUpgradeToTheEnd();
};

namespace {

QByteArray makePackage(const QJsonObject& info, const QString& version, int seed, const QString& path) {
    const QString platform = info.value("platform").toString();
    QProcess p;
    p.start("python3",
            {QStringLiteral(QUORIX_FIXTURES_DIR "/fwpkg.py"), "package", path, "--product",
             info.value("product").toString(), "--branch", info.value("branch").toString(), "--platform",
             platform, "--version", version, "--seed", QString::number(seed), "--size", "60000", "--cam-ids",
             (platform == "SSC336Q" || platform == "SSC339G") ? "0,10,3" : "0,7,3"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        return QByteArray();
    }
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

void TestMainUserUiE2e::onlineUpgradeToTheEnd() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    prepareUiTests(0.05);
    UpdateService service;
    QVERIFY(service.start());
    GlobalParams::get().fwQueryUrl = service.queryUrl();
    GlobalParams::get().languageType = 0;
    QTemporaryDir dir;

    zava::sim::SimCameraConfig config = zava::sim::SimCameraConfig::camera(0x01200000);
    auto cam = uiTestBus().plug(config);
    QVERIFY(cam);
    MainUserUi w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(!w.selectedSn().isEmpty(), 20000);
    const QJsonObject info = zava::pc::UvcDevices::get().getDevBySn(w.selectedSn())->devInfo();
    const QByteArray installed = makePackage(info, "3.0.0.16", 1, dir.filePath("installed.bin"));
    QVERIFY(!installed.isEmpty());
    zava::sim::SimUpgradeSystem::modify(*cam,
                                        [&](zava::sim::SimUpgradeState& s) { s.mainPackage = installed; });
    const QString version = "3.0.1.0";
    const QString name = QString("%1_%2_%3_%4_release.bin")
                             .arg(info.value("product").toString(), info.value("branch").toString(),
                                  info.value("platform").toString(), version);
    // The same data as the installed one under a newer version: the patches stay small, as between releases.
    const QByteArray package = makePackage(info, version, 1, dir.filePath(name));
    QVERIFY(!package.isEmpty());
    service.serve(name, package);
    service.offer(info.value("product").toString(), service.packageFor(info, name, package, version));

    Ui::MainUserUi* ui = w.form();
    ui->pbDone->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui->pbUpdate->isEnabled(), 20000);
    QTest::mouseClick(ui->pbUpdate, Qt::LeftButton);
    QCOMPARE(w.currentPage(), 2);
    QCOMPARE(ui->lbResult->text(), QString("Upgrade successfully!"));
    QCOMPARE(service.downloads(), 1);
    QTest::qWait(200);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QDir::currentPath() + "/e2e-result.png");

    const zava::sim::SimUpgradeSnapshot after = zava::sim::SimUpgradeSystem::snapshot(*cam);
    QVERIFY(after.mainPackage == package);
    QCOMPARE(after.version, uint32_t(0x03000100));
    QCOMPARE(int(after.buildType), 0);
    QTest::mouseClick(ui->pbDone, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ui->lbVersionValue->text(), QString("v3.0.1.0"), 20000);
    uiTestBus().unplug(cam->location());
    QTRY_VERIFY_WITH_TIMEOUT(w.selectedSn().isEmpty(), 20000);
}

QTEST_MAIN(TestMainUserUiE2e)
#include "test_mainuserui_e2e.moc"
