/*
 * Runs the tool's main window: it lists the attached cameras, shows the selected one's firmware
 * state and works its two switches. The camera list runs on a thread of its own and reports
 * arrivals and departures to onDevChanged(), which adds or removes entries; a change of selection
 * goes through onDevSelectedChanged(). From there the firmware verdict is shown at once or after
 * an answer from the update service, which is kept per product. A timer polls the selected camera
 * for its switch states. curSn names the selected camera, and the device object is looked up anew
 * on each use, so a camera that has left shows up as null.
 */
#include "dododu/MainUserUi.h"

#include "comm/AppPaths.h"
#include "comm/QueryFromServer.h"
#include "comm/Util.h"
#include "dododu/DevButton.h"
#include "dododu/MsgInfoUi.h"
#include "dododu/TipsLayout.h"
#include "dododu/UiStyles.h"
#include "ui_MainUserUi.h"
#include "uvc/UvcHotplug.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QScreen>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>

using zava::pc::AppPaths;
using zava::pc::GlobalParams;
using zava::pc::QueryFromServer;
using zava::pc::Util;
using zava::pc::UvcDevice;
using zava::pc::UvcDevices;

// Outside any namespace, as the resource initialiser needs; the icons live in this static library.
static void initDoDoduResources() {
    // Resources inside a static library are not registered by themselves; without this call the
    // icon paths would find nothing.
    Q_INIT_RESOURCE(dododu);
}

namespace {

constexpr int kStatusPollMs = 2500;
// Room between a small icon and the text it belongs to.
constexpr int kIconSpacing = 8;
const char kGestureVersion[] = "3.0.0.16";

// The row is the language type, 0 to 4. The release note keys in getUgTipsInfo() follow the same
// order, so a new language needs a row in both tables and a wider range check in both functions.
const char* const kLanguageFiles[] = {"DoDodu_en_US.qm", "DoDodu_zh_CN.qm", "DoDodu_zh_HK.qm",
                                      "DoDodu_jp_JP.qm", "DoDodu_ge_GE.qm"};

// Key under which an answer is kept. A missing field counts as empty text, so an object with none
// of the three gives "||".
QString productKey(const QJsonObject& info) {
    return info.value("product").toString() + '|' + info.value("branch").toString() + '|' +
           info.value("platform").toString();
}

// A name that is a decimal number: QString::toInt succeeds.
bool isNumberName(const QString& name) {
    // "12" passes, while "Desk 2" and an empty name do not.
    bool ok = false;
    name.toInt(&ok);
    return ok;
}

// The lowest number from 1 to 10 that is not in use: with "1" and "3" taken the result is "2".
// When all ten are taken it is "10" again, so names are not guaranteed to be unique.
QString firstFreeNumber(const QStringList& taken) {
    for (int n = 1; n <= 10; ++n) {
        if (!taken.contains(QString::number(n))) {
            return QString::number(n);
        }
    }
    return QStringLiteral("10");
}

}  // namespace

// The order matters: setupUi() creates the widgets that the later steps touch, and initVar() sets
// up the device list before initUI() adds the first list entry. A camera reported from the device
// thread meanwhile waits in this thread's event queue, so onDevChanged() finds that entry in
// place.
MainUserUi::MainUserUi(QWidget* parent)
    : QMainWindow(parent), ui(new Ui::MainUserUi), seams(UiSeams::current()) {
    initDoDoduResources();
    ui->setupUi(this);
    initVar();
    initUI();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        move((g.width() - width()) / 2, (g.height() - height()) / 2);
    }
    QTimer::singleShot(500, this, &MainUserUi::onSoftwareUpgrade);
    onChangeLanguage(GlobalParams::get().languageType);
    if (GlobalParams::get().languageType == 0) {
        // The source texts are English: no language change need come to place the icons.
        ensurePolished();
        placeSmallIcons();
    }
}

MainUserUi::~MainUserUi() {
    deInit();
    delete ui;
}

int MainUserUi::currentPage() const {
    return ui->stackedWidget->currentIndex();
}

// ---- look ---------------------------------------------------------------------------------------------

void MainUserUi::setButtonIcon(QAbstractButton* button, const QString& name) {
    // The name is stored beside the icon because a QIcon cannot be asked which file it came from.
    button->setIcon(QIcon(QLatin1String(kIconDir) + name));
    button->setProperty("iconName", name);
}

void MainUserUi::setUpdateButton(UpdateMeaning m) {
    // The meaning is remembered apart from the text: changeEvent() needs it to write the text
    // again in a new language, and showUpdateForCode() decides by it whether the button stays
    // usable.
    meaning = m;
    ui->pbUpdate->setText(m == UpdateMeaning::UpdateNow ? tr("Update Now") : tr("Choose Firmware"));
}

void MainUserUi::setUpdateActive(bool active) {
    ui->pbUpdate->setStyleSheet(QLatin1String(active ? kRedButtonStyle : kGreyButtonStyle));
    ui->pbUpdate->setEnabled(active);
}

void MainUserUi::setUiState(bool isConnected, bool manual) {
    // Both switches show off until a status answer from the camera says otherwise.
    gestureOn = false;
    buttonSwitchOn = false;
    if (isConnected) {
        ui->lbVersionTips->show();
        ui->lbVersionValue->show();
        setButtonIcon(ui->pbGestureCtrl, "btn_off_n@2x");
        setButtonIcon(ui->pbGestureCtrlBw, "btn_off_n@2x");
        manualMode = manual;
        setButtonIcon(ui->pbManualUpgrade, manual ? "btn_selected@2x" : "btn_not_selected@2x");
        // Whether the button can be pressed is not settled here for a connected camera; that
        // follows from the firmware verdict in onDevSelectedChanged().
        setUpdateButton(manual ? UpdateMeaning::ChooseFirmware : UpdateMeaning::UpdateNow);
        ui->lbManualUpgrade->setStyleSheet(QLatin1String(kManualLabelOnStyle));
        ui->pbExportLog->setEnabled(true);
        ui->pbExportLog->setStyleSheet(QLatin1String(kWhiteLinkStyle));
    } else {
        ui->lbVersionTips->hide();
        ui->lbVersionValue->hide();
        setButtonIcon(ui->pbGestureCtrl, "btn_dis_n@2x");
        setButtonIcon(ui->pbGestureCtrlBw, "btn_dis_n@2x");
        setUpdateActive(false);
        manualMode = false;
        setButtonIcon(ui->pbManualUpgrade, "btn_dis_selected@2x");
        ui->lbManualUpgrade->setStyleSheet(QLatin1String(kManualLabelOffStyle));
        ui->pbExportLog->setEnabled(false);
        ui->pbExportLog->setStyleSheet(QLatin1String(kGreyLinkStyle));
        ui->pbVersionTipsMore->hide();
        setUiStateVersion1(false);
    }
    connected = isConnected;
}

void MainUserUi::setUiStateVersion1(bool enabled) {
    const QLatin1String style(enabled ? kWhiteLabelStyle : kGreyLabelStyle);
    ui->lbGestureCtrl->setStyleSheet(style);
    ui->lbGestureCtrlBw->setStyleSheet(style);
    setButtonIcon(ui->pbGestureCtrlBwHelp, enabled ? "question.png" : "question_dis.png");
}

void MainUserUi::placeSmallIcons() {
    // Each label is measured in its own font (the two differ in size), so the room to the icon is the
    // same in every language.
    QLabel* bw = ui->lbGestureCtrlBw;
    // Polishing applies the style sheet's font. Measured before that, the text could have the
    // width of another font and the icon would land in the wrong place.
    bw->ensurePolished();
    // With the label at x 20, no left margin and a text 100 pixels wide, the text ends at 120 and
    // the icon goes to 128.
    const int bwTextEnd =
        bw->x() + bw->contentsRect().left() + QFontMetrics(bw->font()).horizontalAdvance(bw->text());
    QWidget* help = ui->pbGestureCtrlBwHelp;
    help->move(bwTextEnd + kIconSpacing, help->y());
    QLabel* manual = ui->lbManualUpgrade;
    manual->ensurePolished();
    // This text is taken to end at the label's right edge, so its start is counted back from
    // there. QRect::right() is the last pixel inside, hence the + 1. A label at x 200 and 150 wide
    // without margins ends at 350; a 90 pixel text starts at 260, and a 16 pixel box goes to 260 -
    // 8 - 16 = 236.
    const int manualTextStart = manual->x() + manual->contentsRect().right() + 1 -
                                QFontMetrics(manual->font()).horizontalAdvance(manual->text());
    QWidget* box = ui->pbManualUpgrade;
    box->move(manualTextStart - kIconSpacing - box->width(), box->y());
}

void MainUserUi::showInfoDialog(const QString& title, const QString& text) {
    MsgInfoUi dialog;
    dialog.setTitle(title);
    dialog.setText(text);
    dialog.addButton(QMessageBox::Yes);
    // exec() runs an event loop of its own, so timers and camera reports still reach this window
    // while the dialog is open. jobDepth is raised for that time, and each raise is paired with
    // one jobEnded().
    ++jobDepth;
    dialog.exec();
    jobEnded();
}

// ---- construction -------------------------------------------------------------------------------------

void MainUserUi::initVar() {
    curSn.clear();
    busy = false;
    uvcDevices = &UvcDevices::get();
    // Connected before the thread starts, so that no report from it is missed.
    connect(uvcDevices, &UvcDevices::devChanged, this, &MainUserUi::onDevChanged);
    devThread = new QThread;
    devThread->setObjectName(QStringLiteral("device list"));
    // An object can only be moved from the thread it belongs to. From here on its queued slots and
    // timers run on the device thread, while its signals reach this window through the event
    // queue.
    uvcDevices->moveToThread(devThread);
    devThread->start(QThread::InheritPriority);
    zava::pc::initMacDeviceNotification(uvcDevices);
    // The reports cross threads; the program registers the type at start, a window on its own must too.
    qRegisterMetaType<zava::pc::PkgDownloader::InfoType>("PkgDownloader::InfoType");
    downloader = new zava::pc::PkgDownloader;
    connect(downloader, &zava::pc::PkgDownloader::notifyInfo, this, &MainUserUi::onDownloadProgressUpdate);
}

void MainUserUi::initUI() {
    setFocusPolicy(Qt::StrongFocus);
    setWindowIcon(QIcon(QLatin1String(kIconDir) + "app_icon.png"));
    setWindowTitle("QUORIX Vo Tool v" + GlobalParams::getPcSoftwareVer());

    // The list is kept from being empty: this offline entry stands in until a camera comes, and
    // removeOneDev() puts a new one in when the last camera leaves. addOneDev() relies on it when
    // it takes the first entry unchecked.
    auto* placeholder = new DevButton(0, this);
    placeholder->setText(tr("None"));
    placeholder->hide();
    connect(placeholder, &DevButton::devBtnSelected, this, &MainUserUi::onDevSelectedChanged);
    devBtnList.append(placeholder);

    connected = false;
    setUiState(false, false);
    ui->stackedWidget->setCurrentIndex(0);
    ui->pbVersionTipsMore->hide();

    statusTimer = new QTimer;
    statusTimer->setInterval(kStatusPollMs);
    connect(statusTimer, &QTimer::timeout, this, &MainUserUi::onTimerOut);
    // The timer keeps running without a camera; onTimerOut() skips those rounds.
    statusTimer->start();
}

// ---- language -----------------------------------------------------------------------------------------

void MainUserUi::onChangeLanguage(int type) {
    if (translator) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    translator = new QTranslator;
    // A type outside 1 to 4, such as -1 for not set, loads row 0, yet languageType below keeps the
    // number as given.
    const int index = (type >= 1 && type <= 4) ? type : 0;
    const QString file = AppPaths::installDir() + "/language/" + QLatin1String(kLanguageFiles[index]);
    if (!translator->load(file)) {
        // A failed load is only logged; the texts then stay in the source language.
        qWarning() << "Load translation failed:" << file;
    }
    QCoreApplication::installTranslator(translator);
    GlobalParams::get().languageType = type;
}

void MainUserUi::changeEvent(QEvent* event) {
    if (event->type() != QEvent::LanguageChange) {
        QMainWindow::changeEvent(event);
        return;
    }
    qDebug() << "Switch language event";
    // This rewrites the texts set in the form, the update button's among them, so the button's
    // current text has to be put back afterwards. The icons come last because they are placed by
    // the width of the new texts.
    ui->retranslateUi(this);
    setUpdateButton(meaning);
    placeSmallIcons();
}

void MainUserUi::focusInEvent(QFocusEvent* event) {
    QMainWindow::focusInEvent(event);
}

// ---- cameras ------------------------------------------------------------------------------------------

MainUserUi::DevicePtr MainUserUi::currentDevice() const {
    // Null when nothing is selected or the selected camera is no longer listed, so callers have to
    // check. The look-up is a direct call on the calling thread, although the list object belongs
    // to the device thread.
    return curSn.isEmpty() ? DevicePtr() : uvcDevices->getDevBySn(curSn);
}

bool MainUserUi::firmwareSupportsGesture(const DevicePtr& dev) const {
    return dev && Util::verStrToUint(dev->version()) >= Util::verStrToUint(QLatin1String(kGestureVersion));
}

void MainUserUi::onDevChanged(QByteArray dev_sn, bool flag) {
    const QString sn = QString::fromLatin1(dev_sn);
    GlobalParams& params = GlobalParams::get();
    GlobalParams::DevInfo info = params.getDevInfo(sn);
    if (!flag) {
        // The camera may not be among the remembered ones, so the serial is filled in from the
        // report; removeOneDev() searches by it.
        info.sn = sn;
        removeOneDev(info);
        return;
    }
    // The device list can report a listed camera as ready once more: keep its entry and its name, and only
    // let a camera back from a job take the selection again.
    for (DevButton* btn : qAsConst(devBtnList)) {
        if (btn->online && btn->devInfo.sn.compare(sn, Qt::CaseInsensitive) == 0) {
            if (btn->devInfo.sn == upgradeSn) {
                onDevSelectedChanged(btn);
                const DevicePtr dev = uvcDevices->getDevBySn(upgradeSn);
                // The mark is dropped only once the camera runs in its normal mode. Until then it
                // stays, so that a later report selects the camera again.
                if (dev && dev->devMode() == UvcDevice::DevModeUvc) {
                    upgradeSn.clear();
                }
            }
            return;
        }
    }
    QStringList names;
    for (const DevButton* btn : qAsConst(devBtnList)) {
        names.append(btn->devInfo.name);
    }
    // The second test keeps an empty record from passing as a match for an empty serial.
    if (info.sn.compare(sn, Qt::CaseInsensitive) == 0 && !info.sn.isEmpty()) {
        // Automatic numbers are dealt out anew on arrival, while a name that is not a number is
        // kept. A camera remembered as "3" that arrives while only "1" is listed becomes "2", and
        // the store is updated to match.
        if (info.name.isEmpty() || isNumberName(info.name)) {
            info.name = firstFreeNumber(names);
            params.setDevName(info.name, sn);
        }
    } else {
        // The record is read back after adding, so the entry shows what the store holds.
        params.addOneDevInfo(firstFreeNumber(names), sn);
        info = params.getDevInfo(sn);
    }
    // The entry carries the serial as the camera reports it; the list's look-ups compare exactly.
    info.sn = sn;
    addOneDev(info);
}

void MainUserUi::addOneDev(const GlobalParams::DevInfo& info) {
    DevButton* first = devBtnList.first();
    // An offline first entry is the placeholder. It is turned into the camera's entry, which keeps
    // its signal connection, and the first camera is selected without a click.
    if (!first->online) {
        first->setDevInfo(info);
        first->selected = true;
        first->online = true;
        first->setText(info.name);
        onDevSelectedChanged(first);
    } else {
        auto* entry = new DevButton(devBtnList.size(), ui->centralwidget);
        entry->hide();
        entry->online = true;
        entry->setDevInfo(info);
        entry->setBtnStyle(DevButton::BtnConnected);
        entry->setText(info.name);
        connect(entry, &DevButton::devBtnSelected, this, &MainUserUi::onDevSelectedChanged);
        devBtnList.append(entry);
        // The camera of the last job back on the bus: selected again, and done with once it runs normally.
        if (!upgradeSn.isEmpty() && entry->devInfo.sn == upgradeSn) {
            onDevSelectedChanged(entry);
            const DevicePtr dev = uvcDevices->getDevBySn(upgradeSn);
            if (dev && dev->devMode() == UvcDevice::DevModeUvc) {
                upgradeSn.clear();
            }
        }
    }
}

void MainUserUi::removeOneDev(const GlobalParams::DevInfo& info) {
    for (int i = 0; i < devBtnList.size(); ++i) {
        DevButton* btn = devBtnList.at(i);
        if (btn->online && btn->devInfo.sn.compare(info.sn, Qt::CaseInsensitive) == 0) {
            disconnect(btn, &DevButton::devBtnSelected, this, &MainUserUi::onDevSelectedChanged);
            devBtnList.removeAt(i);
            delete btn;
            break;
        }
    }
    if (!devBtnList.isEmpty()) {
        // The remaining entries are renumbered to close the gap: after entry 1 of 0, 1, 2 is
        // removed, the former 2 becomes 1. If another entry is still selected, the display is left
        // alone; otherwise the first one takes over.
        bool anySelected = false;
        for (int i = 0; i < devBtnList.size(); ++i) {
            devBtnList.at(i)->modifyIndex(i);
            anySelected = anySelected || devBtnList.at(i)->selected;
        }
        if (!anySelected) {
            DevButton* first = devBtnList.first();
            first->setBtnStyle(DevButton::BtnSelected);
            first->selected = true;
            onDevSelectedChanged(first);
        }
        return;
    }
    auto* placeholder = new DevButton(0, ui->centralwidget);
    placeholder->hide();
    placeholder->setText(tr("None"));
    connect(placeholder, &DevButton::devBtnSelected, this, &MainUserUi::onDevSelectedChanged);
    devBtnList.append(placeholder);
    // Selecting an offline entry clears curSn and puts the window into its disconnected state.
    onDevSelectedChanged(placeholder);
}

void MainUserUi::onDevSelectedChanged(DevButton* dev_btn) {
    if (!dev_btn->online) {
        curSn.clear();
        ui->lbVersionTips->clear();
        setUiState(false, false);
        return;
    }
    // The manual choice carries over from one connected camera to the next; it is reset when the
    // window goes to the disconnected state.
    setUiState(true, manualMode);
    curSn = dev_btn->devInfo.sn;
    for (DevButton* btn : qAsConst(devBtnList)) {
        btn->selected = (btn == dev_btn);
    }
    qDebug() << "Selected device:" << dev_btn->devInfo.name;
    const DevicePtr dev = currentDevice();
    // The camera can have left between its report and this look-up; there is then no version to
    // show.
    if (!dev) {
        return;
    }
    const QJsonObject devInfo = dev->devInfo();
    if (!devInfo.isEmpty()) {
        GlobalParams::get().setProductInfo(devInfo);
    }
    ui->lbVersionValue->setText("v" + dev->version());
    setUiStateVersion1(firmwareSupportsGesture(dev));
    QString msg;
    // Code 2 asks the update service and leaves the result to onFirmwareInfoFromServer(). Code 1
    // means an update is on offer, and the answer kept for this product is shown without a new
    // query. Other codes only show their message.
    const int code = dev->isUpgradeNeeded(msg);
    if (code == 2) {
        // The slot is named by text, so renaming it breaks the answer's way back without a compile
        // error. The pool deletes the query after it has run.
        auto* query = new QueryFromServer(devInfo, QueryFromServer::QueryFirmware, this,
                                          QSharedPointer<QString>::create("onFirmwareInfoFromServer"));
        QThreadPool::globalInstance()->start(query, 0);
    } else if (code == 1) {
        setUpdateActive(true);
        applyFirmwareAnswer(dev, firmwareInfos.value(productKey(devInfo)));
    } else {
        showUpdateForCode(code, msg);
    }
}

void MainUserUi::onDevSnMarked(QString dev_sn) {
    // onDevChanged() and addOneDev() compare arriving cameras with this serial to give the
    // selection back to the camera of the last job.
    upgradeSn = dev_sn;
}

// Codes other than 1: nothing to offer; the button stays usable only as "Choose Firmware".
void MainUserUi::showUpdateForCode(int, const QString& msg) {
    setUpdateActive(meaning != UpdateMeaning::UpdateNow);
    ui->pbVersionTipsMore->hide();
    ui->lbVersionTips->setText(msg);
}

void MainUserUi::onFirmwareInfoFromServer(QJsonObject info) {
    qDebug() << "Firmware info from server:" << info;
    if (info.isEmpty()) {
        // An empty answer still has no "product" key, and that is how it is told apart below.
        info.insert("version", QString());
    }
    const DevicePtr dev = currentDevice();
    if (!dev) {
        firmwareInfo = info;
        return;
    }
    // An answer names the product it was asked for; one for another camera's product is kept for that
    // product and not shown here. An empty answer (no service) only fills a gap.
    const QJsonObject devInfo = dev->devInfo();
    if (info.contains("product")) {
        // Kept before the comparison, so an answer that comes after the user has switched to
        // another product's camera is not lost.
        firmwareInfos.insert(productKey(info), info);
        if (productKey(info) != productKey(devInfo)) {
            return;
        }
    } else {
        QString unused;
        // Code 2 means this camera still waits for an answer; with another verdict the empty
        // answer must not overwrite what is shown.
        if (dev->isUpgradeNeeded(unused) != 2) {
            return;
        }
    }
    applyFirmwareAnswer(dev, info);
}

void MainUserUi::applyFirmwareAnswer(const DevicePtr& dev, const QJsonObject& info) {
    firmwareInfo = info;
    // The offered version has to be set before the verdict is asked for again, so that the code
    // and message take it into account.
    dev->setLatestVersion(info.value("version").toString());
    QString msg;
    const int code = dev->isUpgradeNeeded(msg);
    if (code != 1) {
        showUpdateForCode(code, msg);
        return;
    }
    setUpdateActive(true);
    const TipsLayout tips = TipsLayout::layout(msg, getUgTipsInfo(info), ui->lbVersionTips->fontMetrics(),
                                               ui->lbVersionTips->width());
    if (tips.showMore) {
        ui->pbVersionTipsMore->show();
    }
    ui->lbVersionTips->setText(tips.text);
}

QString MainUserUi::getUgTipsInfo(const QJsonObject& info) {
    static const char* const kKeys[] = {"release_notes_en", "release_notes_cn", "release_notes_tc",
                                        "release_notes_ja", "release_notes_de"};
    const int lang = GlobalParams::get().languageType;
    // Same fallback as in onChangeLanguage(): a type outside 1 to 4 gives the English notes.
    // Missing notes give an empty text.
    const char* key = kKeys[(lang >= 1 && lang <= 4) ? lang : 0];
    const QJsonValue v = info.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

void MainUserUi::on_pbVersionTipsMore_clicked() {
    // No connect() call names this slot: setupUi() links it by its name, made of the widget's name
    // and the signal. Renaming either one cuts the link without a compile error.
    const DevicePtr dev = currentDevice();
    QString msg;
    if (!dev || dev->isUpgradeNeeded(msg) != 1) {
        return;
    }
    MsgInfoUi dialog(this);
    // The title is the message without its last character.
    dialog.setTitle(msg.left(msg.size() - 1));
    // If no answer is kept for this product, the one applied last is used.
    dialog.setText(getUgTipsInfo(firmwareInfos.value(productKey(dev->devInfo()), firmwareInfo)));
    dialog.addButton(QMessageBox::Yes);
    dialog.setStyleSheet(QLatin1String(kDialogStyle));
    ++jobDepth;
    dialog.exec();
    jobEnded();
}

// ---- switches and status poll -------------------------------------------------------------------------

void MainUserUi::toggleSwitch(bool& on, QAbstractButton* button,
                              const std::function<void(UvcDevice&, bool)>& send) {
    const DevicePtr dev = currentDevice();
    // A null device also ends here, since firmwareSupportsGesture() is false for it; the
    // dereference below depends on that.
    if (!connected || !firmwareSupportsGesture(dev)) {
        return;
    }
    // The switch flips on screen before the camera has confirmed anything. A later status poll
    // overwrites it with the camera's own state, so a command that had no effect shows as undone.
    on = !on;
    setButtonIcon(button, on ? "btn_on_n@2x" : "btn_off_n@2x");
    send(*dev, on);
}

void MainUserUi::on_pbGestureCtrl_clicked() {
    toggleSwitch(gestureOn, ui->pbGestureCtrl,
                 [](UvcDevice& dev, bool on) { dev.aiSetGestureCtrlIndividual(0, on); });
}

void MainUserUi::on_pbGestureCtrlBw_clicked() {
    toggleSwitch(buttonSwitchOn, ui->pbGestureCtrlBw,
                 [](UvcDevice& dev, bool on) { dev.aiSetButtonSwitchForVo(on); });
}

void MainUserUi::on_pbGestureCtrlBwHelp_clicked() {
    const DevicePtr dev = currentDevice();
    if (!connected || !firmwareSupportsGesture(dev)) {
        return;
    }
    MsgInfoUi dialog(this);
    dialog.setTitle(tr("Tips"));
    dialog.setText(
        tr("After turn on this function, you can triple-click the button on the device to turn on/off the "
           "'Gesture Control' function.\n\nAfter triple-click the button, you can find the blue lights flash "
           "for twice which means executed successfully."));
    dialog.addButton(QMessageBox::Yes);
    dialog.setFixedWidth(320);
    dialog.setStyleSheet(QLatin1String(kDialogStyle));
    ++jobDepth;
    dialog.exec();
    jobEnded();
}

void MainUserUi::onTimerOut() {
    if (!connected || busy) {
        return;
    }
    const DevicePtr dev = currentDevice();
    if (!dev) {
        return;
    }
    // The call does not wait for the camera, which would freeze the window. The answer comes to
    // onDevStateUpdate(), again found by its name in text.
    dev->aiGetAiStatus(nullptr, QSharedPointer<QString>::create("onDevStateUpdate"), this,
                       UvcDevice::GetNonBlocking);
}

void MainUserUi::onDevStateUpdate(int gesture_target, int button_switch) {
    // Any value but 0 counts as on. This replaces what toggleSwitch() set in advance.
    gestureOn = gesture_target != 0;
    buttonSwitchOn = button_switch != 0;
    setButtonIcon(ui->pbGestureCtrl, gestureOn ? "btn_on_n@2x" : "btn_off_n@2x");
    setButtonIcon(ui->pbGestureCtrlBw, buttonSwitchOn ? "btn_on_n@2x" : "btn_off_n@2x");
}
