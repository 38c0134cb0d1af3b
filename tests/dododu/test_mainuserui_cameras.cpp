#include "UiTestSupport.h"
#include "UpdateService.h"
#include "comm/GlobalParams.h"
#include "dododu/DevButton.h"
#include "sim/SimCamera.h"
#include "sim/usb/SimUsbBus.h"
#include "ui_MainUserUi.h"
#include "uvc/UvcDevices.h"

#include <QTest>

using zava::pc::GlobalParams;
using zava::pc::UvcDevices;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;

namespace {

// The framed AI commands (set 3) the camera took with this id.
QList<QByteArray> aiFrames(const SimCamera& cam, uint16_t id) {
    QList<QByteArray> out;
    // Commands are taken in the order of the trace, so the tests can tell the first click from the
    // second.
    for (const auto& c : cam.commands()) {
        if (c.set == 3 && c.id == id) {
            out.append(c.payload);
        }
    }
    return out;
}

}  // namespace

class TestMainUserUiCameras : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void naming_data();
    void naming();
    void selectionFollowsTheBus();
    void cameraBackFromAJobIsSelected();
    void repeatedArrivalAddsNothing();
    void switches_data();
    void switches();
    void statusPoll();
    void firmwareAnswers();
    void answerForAnotherProductIsKept();
    void notesAreShownAsText();
    void closingWithAPendingPollAnswer();

private:
    std::shared_ptr<SimCamera> plug(uint32_t location, uint32_t version = 0x03000010);
    void waitSelected(const QString& sn);
    std::unique_ptr<MainUserUi> w;
    UpdateService service;
};

void TestMainUserUiCameras::initTestCase() {
    prepareUiTests();
    QVERIFY(service.start());
    // Set before the first window exists and only after start, because the URL contains the port
    // the service was given.
    GlobalParams::get().fwQueryUrl = service.queryUrl();
}

void TestMainUserUiCameras::init() {
    GlobalParams::get().languageType = 0;
    service.resetCounts();
    w = std::make_unique<MainUserUi>();
    w->show();
}

void TestMainUserUiCameras::cleanup() {
    for (const auto& cam : uiTestBus().cameras()) {
        uiTestBus().unplug(cam->location());
    }
    QVERIFY(busChangesHandled());
    QTRY_VERIFY_WITH_TIMEOUT(w->selectedSn().isEmpty(), kArrivalMs);
    w.reset();
    service.clearOffers();
}

std::shared_ptr<SimCamera> TestMainUserUiCameras::plug(uint32_t location, uint32_t version) {
    SimCameraConfig config = SimCameraConfig::camera(location);
    config.state.version = version;
    return uiTestBus().plug(config);
}

void TestMainUserUiCameras::waitSelected(const QString& sn) {
    QTRY_COMPARE_WITH_TIMEOUT(w->selectedSn(), sn, kArrivalMs);
}

void TestMainUserUiCameras::naming_data() {
    QTest::addColumn<QStringList>("stored");   // "sn=name" remembered before
    QTest::addColumn<QStringList>("present");  // serials already on the window, in order
    QTest::addColumn<QString>("sn");
    QTest::addColumn<QString>("name");
    QTest::newRow("unknown, alone") << QStringList() << QStringList() << "N-NEW"
                                    << "1";
    QTest::newRow("stored text name") << QStringList{"N-STUDIO=Studio"} << QStringList() << "N-STUDIO"
                                      << "Studio";
    // A stored name that is only a number is not kept: the camera is numbered by its place, so a
    // stored "3" becomes "1" when it is alone.
    QTest::newRow("stored 3, alone") << QStringList{"N-THREE=3"} << QStringList() << "N-THREE"
                                     << "1";
    QTest::newRow("stored empty name") << QStringList{"N-EMPTY="} << QStringList() << "N-EMPTY"
                                       << "1";
    QTest::newRow("after 1 and 2") << QStringList() << QStringList{"N-P1", "N-P2"} << "N-THIRD"
                                   << "3";
    QStringList ten;
    for (int i = 1; i <= 10; ++i) {
        ten << QString("N-T%1").arg(i);
    }
    // With ten cameras present the eleventh is expected to be named "10", not "11".
    QTest::newRow("eleventh") << QStringList() << ten << "N-ELEVEN"
                              << "10";
}

void TestMainUserUiCameras::naming() {
    QFETCH(QStringList, stored);
    QFETCH(QStringList, present);
    QFETCH(QString, sn);
    QFETCH(QString, name);
    for (const QString& entry : stored) {
        // The split keeps empty parts, so "N-EMPTY=" still gives two and the name is an empty
        // string.
        const QStringList parts = entry.split('=');
        GlobalParams::get().addOneDevInfo(parts.at(1), parts.at(0));
        GlobalParams::get().setDevName(parts.at(1), parts.at(0));
    }
    for (const QString& other : present) {
        // The window's handler is called directly, so these serials need no camera on the bus and
        // their order is exactly that of the list.
        MainUserUiTestAccess::devChanged(*w, other.toLatin1(), true);
    }
    MainUserUiTestAccess::devChanged(*w, sn.toLatin1(), true);
    const DevButton* entry = nullptr;
    for (const DevButton* b : w->entries()) {
        if (b->devInfo.sn == sn) {
            entry = b;
        }
    }
    QVERIFY(entry);
    QCOMPARE(entry->devInfo.name, name);
    QCOMPARE(entry->text(), name);
    QCOMPARE(GlobalParams::get().getDevInfo(sn).name, name);
    // cleanup unplugs only cameras on the bus, so arrivals made by hand have to be taken back by
    // hand, or its wait for an empty selection would time out.
    for (const QString& other : present + QStringList{sn}) {
        MainUserUiTestAccess::devChanged(*w, other.toLatin1(), false);
    }
    // When the last camera has gone, one entry stays behind and is offline.
    QCOMPARE(w->entries().size(), 1);
    QVERIFY(!w->entries().first()->online);
}

void TestMainUserUiCameras::selectionFollowsTheBus() {
    auto a = plug(kLocA);
    waitSelected(snOf(a));
    Ui::MainUserUi* ui = w->form();
    QCOMPARE(ui->lbVersionValue->text(), QString("v3.0.0.16"));
    QVERIFY(ui->lbVersionValue->isVisible());
    QVERIFY(ui->pbExportLog->isEnabled());
    QCOMPARE(w->entries().size(), 1);

    auto b = plug(kLocB);
    QTRY_COMPARE_WITH_TIMEOUT(w->entries().size(), 2, kArrivalMs);
    // A second arrival adds an entry but does not take the selection, and that entry stays hidden
    // while the first camera is there.
    QCOMPARE(w->selectedSn(), snOf(a));
    QVERIFY(!w->entries().at(1)->isVisible());

    QVERIFY(uiTestBus().unplug(kLocA));
    // When the selected camera leaves, the other one takes over the selection and moves up to
    // index 0.
    waitSelected(snOf(b));
    QCOMPARE(w->entries().size(), 1);
    QCOMPARE(w->entries().first()->index, 0);

    QVERIFY(uiTestBus().unplug(kLocB));
    waitSelected(QString());
    QCOMPARE(w->entries().size(), 1);
    QVERIFY(!w->entries().first()->online);
    QVERIFY(!ui->pbExportLog->isEnabled());
    QVERIFY(!ui->lbVersionValue->isVisible());
}

void TestMainUserUiCameras::cameraBackFromAJobIsSelected() {
    auto a = plug(kLocA);
    waitSelected(snOf(a));
    auto b = plug(kLocB);
    QTRY_COMPARE_WITH_TIMEOUT(w->entries().size(), 2, kArrivalMs);
    MainUserUiTestAccess::setMarked(*w, snOf(a));
    QVERIFY(uiTestBus().unplug(kLocA));
    waitSelected(snOf(b));
    QVERIFY(uiTestBus().plug(a));
    waitSelected(snOf(a));
    QCOMPARE(w->markedSn(), QString());
    QCOMPARE(w->entries().size(), 2);

    // Alone on the bus it comes back into the placeholder: selected as the first camera, still marked.
    QVERIFY(uiTestBus().unplug(kLocB));
    MainUserUiTestAccess::setMarked(*w, snOf(a));
    QVERIFY(uiTestBus().unplug(kLocA));
    waitSelected(QString());
    QVERIFY(uiTestBus().plug(a));
    waitSelected(snOf(a));
    QCOMPARE(w->entries().size(), 1);
    QCOMPARE(w->markedSn(), snOf(a));
}

void TestMainUserUiCameras::repeatedArrivalAddsNothing() {
    auto a = plug(kLocA);
    waitSelected(snOf(a));
    const QString name = GlobalParams::get().getDevInfo(snOf(a)).name;
    // The arrival is repeated in two ways: straight into the window's handler, and by the bus
    // announcing the camera again.
    MainUserUiTestAccess::devChanged(*w, snOf(a).toLatin1(), true);
    QVERIFY(uiTestBus().reannounce(kLocA));
    // Nothing is expected to change, so there is no condition to wait for; the fixed time gives a
    // wrong second entry the chance to appear.
    QTest::qWait(500);
    QCOMPARE(w->entries().size(), 1);
    QCOMPARE(GlobalParams::get().getDevInfo(snOf(a)).name, name);
    // One departure has to be enough: had the repeats been counted as further arrivals, the entry
    // would still be online.
    QVERIFY(uiTestBus().unplug(kLocA));
    waitSelected(QString());
    QVERIFY(!w->entries().first()->online);
    QVERIFY(!w->form()->pbExportLog->isEnabled());
}

void TestMainUserUiCameras::switches_data() {
    QTest::addColumn<uint>("version");
    QTest::addColumn<bool>("works");
    // 0x0F and 0x10 in the last byte are 15 and 16, so the first two rows stand directly on either
    // side of the limit. The third shows that a higher second part counts for more than a lower
    // last one.
    QTest::newRow("3.0.0.15") << uint(0x0300000F) << false;
    QTest::newRow("3.0.0.16") << uint(0x03000010) << true;
    QTest::newRow("3.1.0.0") << uint(0x03010000) << true;
}

void TestMainUserUiCameras::switches() {
    QFETCH(uint, version);
    QFETCH(bool, works);
    auto a = plug(kLocA, version);
    waitSelected(snOf(a));
    Ui::MainUserUi* ui = w->form();
    QCOMPARE(ui->pbGestureCtrlBwHelp->property("iconName").toString(),
             QString(works ? "question.png" : "question_dis.png"));
    // Drops what the window sent while connecting, so that the counts below come from the clicks
    // alone.
    a->clearTrace();
    ui->pbGestureCtrl->click();
    ui->pbGestureCtrlBw->click();
    if (!works) {
        // A missing command cannot be waited for, so time is given in which a wrong one would
        // reach the camera.
        QTest::qWait(300);
        QVERIFY(aiFrames(*a, 0x090).isEmpty());
        QVERIFY(aiFrames(*a, 0x094).isEmpty());
        QCOMPARE(ui->pbGestureCtrl->property("iconName").toString(), QString("btn_off_n@2x"));
        QVERIFY(!findDialog());
        ui->pbGestureCtrlBwHelp->click();
        QVERIFY(!findDialog());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(aiFrames(*a, 0x090).size(), 1, 5000);
    // The second byte carries the state of the switch: 01 after the first click and 00 after the
    // second. The other switch sends its state as a single byte.
    QCOMPARE(aiFrames(*a, 0x090).first(), QByteArray::fromHex("0001"));
    QTRY_COMPARE_WITH_TIMEOUT(aiFrames(*a, 0x094).size(), 1, 5000);
    QCOMPARE(aiFrames(*a, 0x094).first(), QByteArray::fromHex("01"));
    QCOMPARE(ui->pbGestureCtrl->property("iconName").toString(), QString("btn_on_n@2x"));
    ui->pbGestureCtrl->click();
    QTRY_COMPARE_WITH_TIMEOUT(aiFrames(*a, 0x090).size(), 2, 5000);
    QCOMPARE(aiFrames(*a, 0x090).at(1), QByteArray::fromHex("0000"));

    QString text;
    // Armed before the click, which returns only once the dialog has been answered; that is why
    // `text` can be checked right after it.
    const auto answer1 = answerDialog("Tips", QMessageBox::Yes, &text);
    ui->pbGestureCtrlBwHelp->click();
    QVERIFY(text.startsWith("After turn on this function"));
}

void TestMainUserUiCameras::statusPoll() {
    auto a = plug(kLocA);
    waitSelected(snOf(a));
    // The state changes inside the camera without any command from the window, so only a status
    // request can bring it to the icons.
    a->modify([](zava::sim::SimCameraState& s) {
        s.gestureControl = 1;
        s.buttonSwitch = 0;
    });
    Ui::MainUserUi* ui = w->form();
    MainUserUiTestAccess::poll(*w);
    QTRY_COMPARE_WITH_TIMEOUT(ui->pbGestureCtrl->property("iconName").toString(), QString("btn_on_n@2x"),
                              3000);
    QCOMPARE(ui->pbGestureCtrlBw->property("iconName").toString(), QString("btn_off_n@2x"));
    // The window's own timer polls too.
    a->modify([](zava::sim::SimCameraState& s) { s.buttonSwitch = 1; });
    QTRY_COMPARE_WITH_TIMEOUT(ui->pbGestureCtrlBw->property("iconName").toString(), QString("btn_on_n@2x"),
                              4000);

    a->clearTrace();
    // A busy window must not send status requests: the poll is called by hand, and the trace,
    // cleared just before, has to stay without one.
    MainUserUiTestAccess::setBusy(*w, true);
    MainUserUiTestAccess::poll(*w);
    QTest::qWait(300);
    QVERIFY(aiFrames(*a, 0x092).isEmpty());
    MainUserUiTestAccess::setBusy(*w, false);
}

void TestMainUserUiCameras::firmwareAnswers() {
    // No offer: the tips say so, and the next selection asks again.
    auto a = plug(kLocA);
    waitSelected(snOf(a));
    Ui::MainUserUi* ui = w->form();
    // Taken from the connected camera, so the offer below is stored under the same product name
    // that the window puts into its query.
    const QJsonObject info = UvcDevices::get().getDevBySn(snOf(a))->devInfo();
    const QString product = info.value("product").toString();
    QTRY_COMPARE_WITH_TIMEOUT(ui->lbVersionTips->text(),
                              QString("Cannot get latest firmware info from server!"), 8000);
    // The failed answer is also a counted query, so the successful one further down brings the
    // count to 2.
    QCOMPARE(service.queries(product), 1);
    QVERIFY(!ui->pbUpdate->isEnabled());

    // Only the answer is shown and nothing is downloaded, so one byte will do as the package and
    // no file is served.
    service.offer(product, service.packageFor(info, "fw.bin", "x", "3.0.1.0"));
    w->form()->pbDone->click();  // selects the first entry again
    QTRY_VERIFY_WITH_TIMEOUT(ui->lbVersionTips->text().startsWith("New firmware is available: 3.0.1.0!"),
                             8000);
    QCOMPARE(service.queries(product), 2);
    QVERIFY(ui->pbUpdate->isEnabled());
    QCOMPARE(ui->lbVersionTips->text(),
             QString("New firmware is available: 3.0.1.0!\nBetter pictures\nSmoother gimbal"));

    // Known now: selecting again asks nothing and shows the kept answer.
    w->form()->pbDone->click();
    QTest::qWait(300);
    QCOMPARE(service.queries(product), 2);
    QVERIFY(ui->lbVersionTips->text().startsWith("New firmware is available: 3.0.1.0!"));
    QString notes;
    // The title repeats the version, while the text holds the notes alone, without the first line
    // that the tips put before them.
    const auto answer2 = answerDialog("New firmware is available: 3.0.1.0", QMessageBox::Yes, &notes);
    ui->pbVersionTipsMore->show();
    ui->pbVersionTipsMore->click();
    QCOMPARE(notes, QString("Better pictures\nSmoother gimbal"));
}

void TestMainUserUiCameras::answerForAnotherProductIsKept() {
    auto a = plug(kLocA);
    waitSelected(snOf(a));
    // The window's own query has to be settled first; its late answer could otherwise change the
    // tips in the middle of the checks.
    QTRY_COMPARE_WITH_TIMEOUT(w->form()->lbVersionTips->text(),
                              QString("Cannot get latest firmware info from server!"), 8000);
    QJsonObject other = UvcDevices::get().getDevBySn(snOf(a))->devInfo();
    // The rest of the answer is copied from the connected camera, so the product name is what
    // tells the window that it belongs to another one. The high version would show up at once as
    // an available update.
    other["product"] = "Quorix_brev_3P";
    other["version"] = "9.0.0.0";
    MainUserUiTestAccess::firmwareAnswer(*w, other);
    QCOMPARE(w->form()->lbVersionTips->text(), QString("Cannot get latest firmware info from server!"));
    QCOMPARE(UvcDevices::get().getDevBySn(snOf(a))->latestVersion(), QString());
    QVERIFY(!w->form()->pbUpdate->isEnabled());
}

void TestMainUserUiCameras::notesAreShownAsText() {
    auto a = plug(kLocA);
    waitSelected(snOf(a));
    QTRY_COMPARE_WITH_TIMEOUT(w->form()->lbVersionTips->text(),
                              QString("Cannot get latest firmware info from server!"), 8000);
    QJsonObject info = UvcDevices::get().getDevBySn(snOf(a))->devInfo();
    info["version"] = "3.0.2.0";
    // The notes hold markup on purpose: the label has to show the tags as they were written and
    // not a bold x.
    info["release_notes_en"] = "<b>x</b>";
    MainUserUiTestAccess::firmwareAnswer(*w, info);
    QCOMPARE(w->form()->lbVersionTips->textFormat(), Qt::PlainText);
    QVERIFY(w->form()->lbVersionTips->text().endsWith("\n<b>x</b>"));
}

// The window goes while its status request is still unanswered; the late answer finds no receiver.
void TestMainUserUiCameras::closingWithAPendingPollAnswer() {
    auto a = plug(kLocA);
    waitSelected(snOf(a));
    // The delay applies only to the status request, set 3 with id 0x092, so the camera is found
    // and selected at normal speed.
    zava::sim::SimFrameFault slow;
    slow.kind = zava::sim::SimFrameFault::Kind::DelayMs;
    slow.value = 10000;  // camera ms: 500 ms at the test's time scale
    slow.set = 3;
    slow.id = 0x092;
    a->addFrameFault(slow);
    a->clearTrace();
    MainUserUiTestAccess::poll(*w);
    // The request has to be at the camera before the window goes, or no answer would be pending.
    QTRY_COMPARE_WITH_TIMEOUT(aiFrames(*a, 0x092).size(), 1, 3000);
    w.reset();
    // Longer than the 500 ms of the delay, so the answer arrives while no window exists.
    QTest::qWait(1200);
    a->clearFaults();
    // cleanup reads the selection through `w`, so the test has to leave a window behind.
    w = std::make_unique<MainUserUi>();
    w->show();
}

QTEST_MAIN(TestMainUserUiCameras)
#include "test_mainuserui_cameras.moc"
