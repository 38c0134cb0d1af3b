#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

namespace zava {
namespace pc {

// The local firmware store of one product: the newest stored package and the clean-up of old ones with
// their "Ugsys_" twins.
class FirmwareManager : public QObject {
    Q_OBJECT

public:
    // The one instance, re-targeted to `info` on every call. The store has no lock: its callers (window,
    // then upgrade worker) use it one after the other, each with its own get().
    static FirmwareManager* get(const QJsonObject& info);

    // Missing "product", "branch" or "platform" means the selected camera's product information.
    void updateParam(QJsonObject info);

    QString getLocalLatestFwName();
    qint64 getLocalLatestFwSize();
    QString getLocalLatestFwVersion();

    void deleteOldFirmware();
    void deleteAllFirmwareExcept(const QString& name);
    void deleteAllFirmware();
    void deleteFirmware(const QString& name);

    QString folder() const { return folder_; }
    QString prefix() const { return prefix_; }

private:
    FirmwareManager() = default;
    QStringList candidates() const;

    QString folder_;
    QString prefix_;
};

}  // namespace pc
}  // namespace zava
