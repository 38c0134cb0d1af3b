#pragma once

#include "platform/usb/UsbService.h"
#include "uvc/UvcDevice.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <cstdint>
#include <mutex>

namespace zava {
namespace pc {

// The attached cameras in the order they arrived. The list changes on the device-list thread (and in
// deleteDeviceByLocationId on an upgrade worker); every other thread only sees it through the look-ups, which
// hand out shared ownership so that a camera object outlives whoever still uses it.
class UvcDevices : public QObject {
    Q_OBJECT

public:
    using DevicePtr = QSharedPointer<UvcDevice>;

    static UvcDevices& get() {
        static UvcDevices instance;
        return instance;
    }

    explicit UvcDevices(QObject* parent = nullptr);
    ~UvcDevices() override;

    void deleteDeviceByLocationId(uint32_t locationId);

    // Look-ups over the list, first match in list order.
    DevicePtr getDevBySn(const QString& sn) const;
    DevicePtr getDevByName(const QString& name) const;
    DevicePtr getDevByUuid(const QByteArray& uuid) const;
    bool containDev(const QByteArray& uuid) const;
    QString getDevVersion(const QString& sn) const;
    void notifyDevList();

    // Camera objects outside the list: opened, neither listed nor identified; the caller owns them.
    UvcDevice* initWithIoServiceObject(const platform::UsbServiceRef& service);
    UvcDevice* uvcDeviceWithLocationId(uint32_t locationId);
    bool uvcDeviceExisted(uint32_t locationId);
    UvcDevice* uvcDeviceWithService(const platform::UsbServiceRef& service);
    QList<UvcDevice*> uvcDevices();
    UvcDevice* uvcDeviceWithVendorIdProductId(uint16_t vendorId, uint16_t productId);
    QList<UvcDevice*> uvcDevicesWithVendorIdProductId(uint16_t vendorId, uint16_t productId);

signals:
    // `uuid` carries the camera's serial number (Latin-1); `flag` is true when it is ready, false when gone.
    void devChanged(QByteArray uuid, bool flag);
    void deviceInserted(zava::pc::platform::UsbServiceRef io_service);
    void deviceRemoved(zava::pc::platform::UsbServiceRef io_service);

public slots:
    void onDevInserted(zava::pc::platform::UsbServiceRef io_service);
    void onDevRemoved(zava::pc::platform::UsbServiceRef io_service);

private:
    template <class Pred>
    DevicePtr findFirst(Pred pred) const;
    bool isListed(const DevicePtr& device) const;
    bool removeListed(const DevicePtr& device);
    bool passesIdChecks(const platform::UsbServiceRef& service);

    mutable std::mutex mutex_;
    QList<DevicePtr> devs_;
    // Arrivals waiting out their first wait, by location (device-list thread only). The newest report's
    // service; null once the camera left again.
    QHash<uint32_t, platform::UsbServiceRef> arriving_;
};

}  // namespace pc
}  // namespace zava
