#pragma once

#include "comm/GlobalParams.h"
#include "dododu/UiSeams.h"
#include "download/PkgDownloader.h"
#include "uvc/UvcDevices.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>

class DevButton;
class QThread;
class QTimer;
class QTranslator;

namespace Ui {
class MainUserUi;
}

// The tool's one window: page 0 shows the selected camera (switches, version, update tips and the update
// button), page 1 a running job, page 2 its result.
class MainUserUi : public QMainWindow {
    Q_OBJECT

public:
    // What the big button of page 0 means; kept apart from its text, which changes with the language.
    enum class UpdateMeaning { UpdateNow, ChooseFirmware };

    // Fixed waits of the jobs, in milliseconds before the time scale.
    static constexpr int kWaitRoundMs = 1000;
    static constexpr int kAfterDownloadMs = 2000;
    static constexpr int kAfterJobMs = 1500;
    // How long a thread that already sent its final report may take to return.
    static constexpr int kThreadEndBoundMs = 10000;

    explicit MainUserUi(QWidget* parent = nullptr);
    ~MainUserUi() override;

    // For tests and the status line of the demo.
    int currentPage() const;
    QString selectedSn() const { return curSn; }
    QString markedSn() const { return upgradeSn; }
    UpdateMeaning updateMeaning() const { return meaning; }
    bool jobRunning() const { return jobDepth > 0; }
    int jobState() const { return progress; }
    QList<DevButton*> entries() const { return devBtnList; }
    Ui::MainUserUi* form() const { return ui; }

    // Program end requested from outside the window (a signal): closes now, or once the running job ended.
    void requestClose();

public slots:
    void onSoftwareInfoFromServer(QJsonObject info);
    void onFirmwareInfoFromServer(QJsonObject info);
    void onDevChanged(QByteArray dev_sn, bool flag);
    void onChangeLanguage(int type);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    void onDownloadProgressUpdate(zava::pc::PkgDownloader::InfoType type, int value, QString info);
    void on_pbGestureCtrl_clicked();
    void on_pbGestureCtrlBw_clicked();
    void on_pbGestureCtrlBwHelp_clicked();
    void on_pbUpdate_clicked();
    void on_pbManualUpgrade_clicked();
    void on_pbExportLog_clicked();
    void on_pbDone_clicked();
    void on_pbVersionTipsMore_clicked();
    void onDevSelectedChanged(DevButton* dev_btn);
    void onDevSnMarked(QString dev_sn);
    void onSoftwareUpgrade();
    void onFirmwareUpgrade();
    void onManualUpgrade();
    void onDevStateUpdate(int gesture_target, int button_switch);
    void onTimerOut();

private:
    friend class MainUserUiTestAccess;
    using DevicePtr = zava::pc::UvcDevices::DevicePtr;

    void initVar();
    void initUI();
    void deInit();
    void setUiState(bool connected, bool manual);
    void setUiStateVersion1(bool enabled);
    void showInfoDialog(const QString& title, const QString& text);
    void addOneDev(const zava::pc::GlobalParams::DevInfo& info);
    void removeOneDev(const zava::pc::GlobalParams::DevInfo& info);
    QString getUgTipsInfo(const QJsonObject& info);
    void extractLogByUvc();
    void onProgressUpdate(int value, const QString& msg);

    // Look helpers.
    void setButtonIcon(QAbstractButton* button, const QString& name);
    void setUpdateButton(UpdateMeaning m);
    void setUpdateActive(bool active);
    void showUpdateForCode(int code, const QString& msg);
    void applyFirmwareAnswer(const DevicePtr& dev, const QJsonObject& info);
    void placeSmallIcons();
    void showResult(bool success);
    void showProgressPage(const QString* title);
    void setTipsColour(const char* colour);
    // One of the two switches: flips it and sends the new state to the selected camera.
    void toggleSwitch(bool& on, QAbstractButton* button,
                      const std::function<void(zava::pc::UvcDevice&, bool)>& send);

    // Job helpers.
    DevicePtr currentDevice() const;
    bool firmwareSupportsGesture(const DevicePtr& dev) const;
    bool downloadPackage(const QJsonObject& query, const QString& dir, const QString& title);
    bool runJob(const QString& sn, UiJob::Task task);
    void waitForState(const std::function<bool()>& threadEnded);
    bool endThread(QThread* thread, const char* what);
    bool endJob(UiJob* job);
    void jobEnded();
    bool manualPackageReady(const DevicePtr& dev, const QString& chosen);
    void offerSoftware(const QJsonObject& info);

    Ui::MainUserUi* ui = nullptr;
    QList<DevButton*> devBtnList;
    zava::pc::UvcDevices* uvcDevices = nullptr;
    QThread* devThread = nullptr;
    QString curSn;
    QTranslator* translator = nullptr;
    QString upgradeSn;
    zava::pc::PkgDownloader* downloader = nullptr;

    bool connected = false;
    bool gestureOn = false;
    bool buttonSwitchOn = false;
    bool manualMode = false;
    int progress = 0;

    qint64 dlTotal = 0;
    qint64 dlDone = 0;
    qint64 dlLast = 0;
    float dlSpeed = 0;
    QString dlTitle;
    QElapsedTimer dlTimer;

    bool busy = false;
    QTimer* statusTimer = nullptr;
    QJsonObject softwareInfo;
    QJsonObject firmwareInfo;

    UiSeams seams;
    UpdateMeaning meaning = UpdateMeaning::UpdateNow;
    // The last answer of the update service per product ("product|branch|platform").
    QHash<QString, QJsonObject> firmwareInfos;
    // Jobs and modal dialogs under way; an offer or a close waits until none is.
    int jobDepth = 0;
    bool closePending = false;
    bool closing = false;
    QJsonObject pendingOffer;
    QPointer<UiJob> job;
    bool jobThreadEnded = false;
    bool downloadEnded = false;
};
