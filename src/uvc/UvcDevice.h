#pragma once

#include "platform/usb/UsbService.h"
#include "platform/usb/UsbVideoControl.h"
#include "uvc/AvCapture.h"
#include "uvc/ProtocolMsg.h"
#include "uvc/UvcControlTable.h"
#include "uvc/UvcLink.h"
#include "uvc/UvcRecords.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zava {
namespace pc {

// One attached camera: its identity and its commands, over the command link it owns (UvcLink: the
// video-control interface, the queue and the device thread).
//
// Threads: identity reads block the device-list thread or an upgrade worker; the identity is read by every
// thread, so it sits behind accessors.
class UvcDevice : public QObject {
    Q_OBJECT

public:
    using DevMode = UvcLink::DevMode;
    static constexpr DevMode DevModeUvc = UvcLink::DevModeUvc;
    static constexpr DevMode DevModeNet = UvcLink::DevModeNet;
    static constexpr DevMode DevModeUpgrading = UvcLink::DevModeUpgrading;

    using ErrorType = UvcLink::ErrorType;
    static constexpr ErrorType NoError = UvcLink::NoError;
    static constexpr ErrorType NetModeError = UvcLink::NetModeError;
    static constexpr ErrorType NotOpenError = UvcLink::NotOpenError;
    static constexpr ErrorType LengthError = UvcLink::LengthError;
    static constexpr ErrorType SendError = UvcLink::SendError;
    static constexpr ErrorType TimeoutError = UvcLink::TimeoutError;
    static constexpr ErrorType StatusError = UvcLink::StatusError;

    enum GetMethod { GetBlocking = 0, GetNonBlocking = 1 };
    Q_ENUM(GetMethod)

    static constexpr int kMaxPayloadLen = UvcLink::kMaxPayloadLen;
    static constexpr uint8_t kCommandSelector = UvcLink::kCommandSelector;
    static constexpr uint32_t kNoLocation = 0xFFFFFFFF;

    UvcDevice(platform::UsbServiceRef service, DevMode mode, QObject* parent = nullptr);
    ~UvcDevice() override;

    // The link's, under the camera's names.
    int open() { return link_.open(); }
    void close() { link_.close(); }
    bool isOpen() const { return link_.isOpen(); }
    ErrorType sendMsgSync(ProtocolMsg::FrmPacket& frame, QByteArray& answer) {
        return link_.sendMsgSync(frame, answer);
    }
    ErrorType sendMsgSyncNonBlock(ProtocolMsg::FrmPacket& frame, QSharedPointer<QString> slotName,
                                  QObject* receiver) {
        return link_.sendMsgSyncNonBlock(frame, std::move(slotName), receiver);
    }
    ErrorType sendMsgAsync(ProtocolMsg::FrmPacket& frame, bool needAck) {
        return link_.sendMsgAsync(frame, needAck);
    }
    ErrorType sendMsgAsyncDirectly(ProtocolMsg::FrmPacket& frame) {
        return link_.sendMsgAsyncDirectly(frame);
    }

    // Identity.
    bool initDev();
    QByteArray getDevUuid();
    QString getDevVersion();
    QJsonObject getDevInfo();
    QString getDevSn();
    int reqDevUpgrade();
    int reqDevChangeIpAddr(const QString& ip);
    int isUpgradeNeeded(QString& msg);
    // Network mode only (UvcDeviceNet.cpp): the camera's log archive into the data directory's "log" folder
    // (0 or -1), and a reboot (true once the camera confirmed it).
    int getDevLogFile();
    bool reqDevReboot();
    // Where a camera in network mode is reached, and whether its identity reads may run without initDev
    // (network-mode tests; nothing in the program puts a camera into that mode).
    void setIp(const QString& address);
    void setInited(bool inited) { inited_ = inited; }

    // Identity as initDev last read it; safe from any thread.
    QString name() const;
    QString ip() const;
    QByteArray uuid() const;
    QString version() const;
    QString latestVersion() const;
    void setLatestVersion(const QString& version);
    QJsonObject devInfo() const;
    QString sn() const;
    int systype() const;
    int socver() const;
    // The upgrade job hands a camera object it opened itself the listed object's identity, and marks it as
    // running its main system once the main update went through.
    void setDevInfo(const QJsonObject& info) {
        updateIdentity([&](Identity& id) { id.devInfo = info; });
    }
    void setSystype(int systype) {
        updateIdentity([&](Identity& id) { id.systype = systype; });
    }
    bool inited() const { return inited_.load(); }

    DevMode devMode() const { return link_.devMode(); }
    void setDevMode(DevMode mode) { link_.setDevMode(mode); }
    uint32_t locationId() const { return locationId_; }
    platform::UsbServiceRef service() const { return link_.service(); }

    // Unit ids and control bitmaps found by open().
    uint8_t interfaceNumber() const { return link_.interfaceNumber(); }
    uint8_t ctUnitId() const { return link_.ctUnitId(); }
    uint8_t puUnitId() const { return link_.puUnitId(); }
    uint8_t xuUnitId() const { return link_.xuUnitId(); }
    uint16_t uvcVersion() const { return link_.uvcVersion(); }
    QByteArray ctControls() const { return link_.ctControls(); }
    QByteArray puControls() const { return link_.puControls(); }

    // One control request to a unit of the video-control interface: the moved count, or -1 (also when the
    // interface is not open). Safe from any thread.
    int unitControlRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t unitId, uint8_t selector,
                           uint8_t* data, uint16_t length) {
        return link_.unitControlRequest(bmRequestType, bRequest, unitId, selector, data, length);
    }
    // The same on the extension unit.
    int xuControlRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t selector, uint8_t* data,
                         uint16_t length) {
        return link_.xuControlRequest(bmRequestType, bRequest, selector, data, length);
    }

    // Tests drive the device thread's cycles by hand (see UvcLink).
    void setManualCycles(bool manual) { link_.setManualCycles(manual); }
    bool cycleOnce() { return link_.cycleOnce(); }
    int queuedPackets() const { return link_.queuedPackets(); }
    const UvcLink& link() const { return link_; }

    std::atomic<bool> avCaptureInited{false};

signals:
    void streamVideoData(QByteArray data);
    void devStateUpdate(CameraStatus camera_status);
    void fileUploadDone(int result);
    void fileDownloadDone(QByteArray data);

private:
    // Runs on the device thread at the start of its cycles: a queued upload, then its signal.
    void runPendingUpload();

    // Network mode (UvcDeviceNet.cpp): the camera's address on a camera network that has just appeared, and
    // the move to the address the pool gave it (the camera comes back there; this round ends false).
    bool findNetAddress();
    bool moveToPoolAddress(const QString& poolAddress);
    // The HTTP branches of the identity reads and state requests (UvcDeviceNet.cpp).
    QByteArray getDevUuidNet();
    QString getDevVersionNet();
    QJsonObject getDevInfoNet();
    int reqDevUpgradeNet();
    int reqDevChangeIpAddrNet(const QString& newIp);
    // One blocking identity request to the system module; false after its failure line.
    bool identityRequest(uint16_t id, QByteArray& answer);

    struct Identity {
        QString name;
        QString ip;
        QByteArray uuid;
        QString version;
        QString latestVersion;
        QJsonObject devInfo;
        QString sn;
        int systype = 0;
        int socver = 0;
    };
    template <class Fn>
    void updateIdentity(Fn fn) {
        std::lock_guard<std::mutex> lock(identityMutex_);
        fn(identity_);
    }

    std::atomic<bool> inited_{false};
    mutable std::mutex identityMutex_;
    Identity identity_;
    uint32_t locationId_ = kNoLocation;

    // The object's own upload engine, handed to the device thread (see fileUploadByUvc).
    std::mutex uploadMutex_;
    QString uploadLocalPath;
    QString uploadTargetName;
    std::atomic<bool> uploadPending{false};
    std::atomic<int> uploadResult{0};
    // Runs on the device thread when uploadPending is set; implemented with the direct transfers.
    bool fileUploadByUvc(const QString& localPath, const QString& targetName);

    CameraStatus cameraStatus;
    std::atomic<int> productType{5};  // cached by whichever thread asks first

    // The command link; the destructor stops its device thread before any member goes.
    UvcLink link_;

    // ------------------------------------------------------------------------------------------------------
    // Camera commands: capture glue, direct transfers, AI/gimbal/preset, image and settings, standard UVC
    // controls. Declared below, implemented in UvcDevice*.cpp beside this file.
    // ------------------------------------------------------------------------------------------------------
public:
    // ---- capture glue
    enum ImageFormat { ImageFormatMjpeg = 0, ImageFormatYuvs = 1 };
    QString getLocationId();
    uint32_t captureFormats();
    bool initAvCapture(ImageFormat format);
    bool streamActivate(ImageFormat format);
    void streamDeactivate();
    void deinitAvCapture();
    bool streamIsOccupied();
    // Called on the capture thread with exactly one packet.
    void onStreamVideoData(const uint8_t* data, uint32_t size);
    bool is4K();

    // ---- direct 60-byte transfers (buffers of at least 60 bytes, owned by the caller)
    bool transFileStart(uint8_t* buf);
    int transFileTransStateGet(UpgradeFileUpState* state);
    bool ugSyscall(uint8_t* buf);
    bool fileDownloadReq(uint8_t* buf);
    bool fileDownloadStateGet(UpgradeFileDownloadState* state);
    bool ugUpCmd(uint8_t* buf);
    bool ugUpCmdState(uint8_t* buf);
    int transFileTrans(uint8_t* buf);
    bool transFileMagicGet(uint8_t* buf);
    // 0 both on failure and for a camera that answers 0.
    uint32_t getUpgradeProgramVer();
    // Queues an upload for the device thread; false when the file does not exist.
    bool startFileUploadAsync(const QString& localPath, const QString& targetName);

    // ---- AI module, gimbal and presets
    int aiGimbalSpeedCtrl(double first, double second);
    int aiSetGimbalBootPos(float a, float b, float c, float d);
    int aiGetGimbalBootPos(float& a, float& b, float& c, float& d);
    int aiTrgGimbalBootPos();
    int aiSetEnabled(bool enabled);
    int aiSetGestureCtrlIndividual(int type, bool on);
    int aiSetTrackingMode(int mode);
    int aiGetAiStatus(AiStatus* status, QSharedPointer<QString> slotName, QObject* receiver,
                      GetMethod method);
    int aiSetGestureZoomFactor(float factor);
    int aiSetButtonSwitchForVo(bool on);
    int gimbalGetAttitudeInfo(int16_t& x, int16_t& y, int16_t& z);
    int gimbalSpeedCtrl(double first, double second);
    int gimbalSetSpeedPosition(int16_t x, int16_t y, int16_t z, double a, double b, double c);
    int gimbalLock(bool lock);
    int aiSetTargetSelect(bool on);
    int aiGetTargetSelect(bool& on);
    int aiSetGestureCtrl(bool on);
    int aiGetGestureCtrl(bool& on);
    int aiSetGimbalLock(bool on);
    int aiGetGimbalLock(bool& on);
    int gimbalReset();
    int presetPositionAdd(UvcPreSetPosInfo* info);
    int presetPositionRemove(uint8_t id);
    int presetPositionTrigger(uint8_t id);
    int presetPositionGet(uint8_t id, UvcPreSetPosInfo* info);

    // ---- camera module: image and settings
    // The camera's own values, passed through as they are.
    enum DevStatus : uint8_t {};
    enum MediaMode : uint8_t {};
    enum MediaMaskMode : uint8_t {};
    enum SarnImageType : int {};
    struct ButtonAction {
        uint8_t bytes[3] = {};
    };
    int cameraPrepareLog();
    // Blocking: the camera's answer, and 0 also after a failed exchange (callers read non-zero as "on").
    int cameraGetFaceFocus(QSharedPointer<QString> slotName, QObject* receiver, GetMethod method);
    int cameraGetDevRunStatus(int* status, QSharedPointer<QString> slotName, QObject* receiver,
                              GetMethod method);
    int cameraSetDevRunStatus(DevStatus status);
    int cameraRestoreFactorySettings();
    int cameraSetFaceFocus(bool on);
    // The camera's answer as a signed byte; -1 also when the exchange failed.
    int cameraIndicateUpgrade();
    int setUgMode(uint8_t mode);
    int cameraSetMediaMode(MediaMode mode);
    int cameraSetHdr(bool on);
    int cameraSetFaceAE(int value);
    int cameraSetFov(int value);
    int cameraSetMaskMode(MediaMaskMode mode);
    int cameraSetMaskLevel(int level);
    int cameraSetButtonMode(int mode);
    int cameraSetCustomizeButtonAction(ButtonAction action);
    int cameraSetNoiseCancellation(int value);
    int cameraSetSuspendTime(int value);
    int cameraSetVerticalMode(int value);
    bool getCameraStatus(CameraStatus& status);
    QJsonObject getDevInfoForServer();
    int getProductType();
    int cameraGetImageCrc(int index);
    int cameraGetImage(int index, SarnImageType type);

    // ---- standard UVC controls
    int setDataWithLengthSelectorUnitId(void* data, int length, int selector, int unitId);
    int getDataByTypeLengthSelectorUnitId(void* data, int request, int length, int selector, int unitId);
    bool controlIsAvailable(UvcCtrlSelectorType index);
    bool capabilitiesForControl(uint8_t* info, UvcCtrlSelectorType index);
    bool getLowHighValueStepSizeDefaultValueForControl(UvcUTCtrlRequest* min, UvcUTCtrlRequest* max,
                                                       UvcUTCtrlRequest* res, UvcUTCtrlRequest* def,
                                                       UvcCtrlSelectorType index);
    bool getValueForControl(UvcUTCtrlRequest* value, UvcCtrlSelectorType index);
    bool setValueForControl(UvcUTCtrlRequest* value, UvcCtrlSelectorType index);
    bool cameraZoomRangeGet();
    bool cameraFocusRangeGet();
    double cameraGetZoomRatio();
    int cameraSetZoomRatio(double ratio, int16_t speed, int method);
    int normalizedZoom(int zoom);
    int cameraSetAntiFlicker(int value);
    int cameraGetAntiFlicker();
    int cameraSetAutoFocus(bool on);
    int cameraGetAutoFocus();
    int cameraSetFocusRatio(int percent);
    int cameraGetFocusRatio(uint8_t* autoFocus);
    bool uvcPanTiltRangeAbsGet();
    bool uvcPanTiltRangeRelGet();
    // Pan and tilt in degrees; sent in arc-seconds, limited to the camera's range.
    int uvcPanTiltAbsoluteControl(int32_t pan, int32_t tilt);
    int uvcPanTiltRelativeControl(double pan, double tilt);
    int uvcWhiteBalanceTemperatureControlGet(bool& autoMode, int& value);
    int uvcBrightnessControlGet(int& value);
    int uvcContrastControlGet(bool& autoMode, int& value);
    int uvcSaturationControlGet(int& value);
    int uvcSharpnessControlGet(int& value);
    int uvcHueControlGet(bool& autoMode, int& value);
    // In the camera's own units (arc-seconds).
    int uvcPanTiltAbsoluteControlGet(int32_t& pan, int32_t& tilt);

    // Cached control ranges; a maximum of 0 means not read yet.
    std::atomic<int64_t> zoomMin{0};
    std::atomic<int64_t> zoomMax{0};
    std::atomic<int64_t> focusMin{0};
    std::atomic<int64_t> focusMax{0};
    std::atomic<int64_t> panAbsMin{0};
    std::atomic<int64_t> panAbsMax{0};
    std::atomic<int64_t> tiltAbsMin{0};
    std::atomic<int64_t> tiltAbsMax{0};
    std::atomic<int64_t> panSpeedMin{0};
    std::atomic<int64_t> panSpeedMax{0};
    std::atomic<int64_t> tiltSpeedMin{0};
    std::atomic<int64_t> tiltSpeedMax{0};

private:
    // One 60-byte extension-unit transfer: the moved count, or -1.
    int xuBlock(bool write, uint8_t selector, uint8_t* block);
    int settingItem(const char* function, uint8_t item, const QByteArray& value, bool logSuccess);
    uint8_t unitIdFor(UvcCtrlSelectorType index) const;
    // Forgets this object as capture owner first thing in its destruction.
    CaptureOwnerGuard captureOwnerGuard_{this};
};

}  // namespace pc
}  // namespace zava
