#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class QRecursiveMutex;
class QSettings;

namespace zava {
namespace pc {

// The update service is not known here; a name under .invalid never resolves, so nothing leaves the host
// until the settings name a real service.
inline constexpr char kDefaultUpdateQueryUrl[] = "http://update.quorix.invalid:10010/firmware/dev_query/";

// Product identity handed to the update query, the downloader and the firmware store: the texts "product",
// "branch", "platform", "status", "version", "seqid" and the number "pkg_type" (1 camera firmware, 0 the
// tool).
using ProductInfo = QJsonObject;

// The process-wide parameter store: read from the main settings file once when built, written back once when
// destroyed at exit. Settings members are public and used without the lock; the pool and the product
// information are guarded by it.
class GlobalParams : public QObject {
    Q_OBJECT

public:
    // Progress kinds as networked cameras report them; the numbers are the camera's and are passed on as
    // sent.
    enum UgProgressEnum : qint32 {};
    Q_ENUM(UgProgressEnum)

    struct PrePosParam {
        qint16 x = 0;
        qint16 y = 0;
        qint16 z = 0;
        QString name;
        double zoom = 1.0;
        bool used = false;
    };

    struct DevInfo {
        QString name;
        QString sn;
        qint64 firstSeen = 0;  // seconds since the epoch, UTC
        quint32 focusMode = 0;
        PrePosParam presets[3];
    };

    struct IpAddrRecord {
        QString ip;
        bool inUse = false;
        QByteArray owner;  // null: never handed out, or forgotten
        int idleMs = 0;
        bool existed = false;
    };

    static constexpr int kMaxDevInfos = 10;
    static constexpr int kPresetCount = 3;

    static GlobalParams& get() {
        static GlobalParams instance;
        return instance;
    }

    // On the main settings file AppPaths picks.
    GlobalParams();
    // On the given settings file.
    explicit GlobalParams(const QString& settingsPath);
    ~GlobalParams() override;

    // This host's id for the tool: a keyed hash of the machine id, so the raw id is never stored, logged or
    // sent. 32 hex digits, or empty when the host has no machine id.
    static QString applicationMachineId();

    QString settingsPath() const;

    // Remembered cameras (main thread only).
    void addOneDevInfo(const QString& name, const QString& sn);
    void setDevName(const QString& name, const QString& sn);
    DevInfo getDevInfo(const QString& sn) const;
    void setDevFocusMode(unsigned mode, const QString& sn);
    unsigned getDevFocusMode(const QString& sn) const;
    PrePosParam getPreposParam(const QString& sn, int idx) const;
    void setPreposParam(const QString& sn, const PrePosParam& param, int idx);
    void printDevInfo(const DevInfo& info) const;
    QList<DevInfo> devInfos() const { return devInfos_; }

    // Product information.
    ProductInfo getProductInfo();
    void setProductInfo(const QJsonObject& info);
    static QString getPcSoftwareVer();
    ProductInfo getPcSoftwareInfo();

    // Address pool.
    QString applyForAnIpAddr(const QByteArray& owner, bool inUse);
    void releaseAnIpAddr(const QString& ip);
    void deleteAnIpAddr(const QString& ip);
    void updateGlobalParams();
    IpAddrRecord getLocalJustAddedIp();
    QList<IpAddrRecord> getLocalJustRemovedIps();
    QList<IpAddrRecord> ipPool();

signals:
    void devUpgradeProgress(GlobalParams::UgProgressEnum type, QString uuid, QString msg);

private:
    void initParams();
    void saveParams();
    void buildIpPool();
    // First remembered camera with exactly this serial, or -1.
    int indexOfDev(const QString& sn) const;

    QRecursiveMutex* mutex_ = nullptr;
    QSettings* settings_ = nullptr;
    int ipPoolLimit_ = 20;
    QList<IpAddrRecord> ipPool_;

public:
    QString fwQueryUrl;
    // Base address of the telemetry service; empty (the default) keeps telemetry off. Only read, never
    // written back.
    QString telemetryUrl;
    QString hostIp;
    QString hostIpPrefix;
    int hostIpSegStart = 89;
    int hostIpSegEnd = 128;
    quint16 hostPort = 10086;
    quint16 devicePort = 10086;

    QString branch;
    QString platform;
    QString product;
    QString seqid;
    QString status;
    QString version;
    int upgradeMethod = 0;

private:
    QList<DevInfo> devInfos_;

public:
    double presetSpeedRef = 20.0;
    double ctrlSpeedRef = 30.0;
    int languageType = -1;

    QString pcBranch;
    QString pcPlatform;
    QString pcSeqid;
    QString pcStatus;
    bool pcMacosMonterey = false;
    bool autoFramingTips = false;
    bool remoteCtrlTips = false;
    int ugInfoType = 0;
    QString font;
    int shortcutRange = 0;
    bool shortcutExt = false;
    bool fallbackEnable = true;
};

}  // namespace pc
}  // namespace zava
