/*
 * Keeps a list of attached cameras in step with USB arrival and removal reports, and opens
 * separate camera objects on request. Reports come in as the signals deviceInserted and
 * deviceRemoved and are queued to this object's thread. An arrival is held back briefly, opened,
 * listed, left to settle and then initialised, after which devChanged announces it. Departures
 * leave through removeListed(). The mutex guards the list alone; the table of pending arrivals has
 * no lock and relies on both slots running on one thread.
 */
#include "uvc/UvcDevices.h"

#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "platform/Platform.h"
#include "platform/usb/UsbBus.h"
#include "platform/usb/UsbIds.h"
#include "uvc/UvcHotplug.h"

#include <QDebug>
#include <QThread>

namespace zava {
namespace pc {

namespace {

// These waits go through TimeScale. Unscaled, and leaving out the time spent in open() and
// initDev(), the attempts start 5000, 6000 and 7000 ms after the report.
constexpr int kArrivalWaitMs = 500;
constexpr int kSettleWaitMs = 4500;
constexpr int kRetryWaitMs = 1000;
constexpr int kInitAttempts = 3;  // never scaled
constexpr int kEventSliceMs = 100;

// Lower-case digits without padding: 255 becomes 0xff.
QString hex(uint32_t v) {
    return QStringLiteral("0x%1").arg(v, 0, 16);
}

// A null service and one without a location property both give kNoLocation, so such reports share
// a single key.
uint32_t locationOf(const platform::UsbServiceRef& service) {
    if (service) {
        if (const auto loc = service->property(platform::kLocationIdKey)) {
            qDebug().noquote() << "location_id =" << hex(*loc);
            return *loc;
        }
    }
    return UvcDevice::kNoLocation;
}

}  // namespace

UvcDevices::UvcDevices(QObject* parent) : QObject(parent) {
    // A queued connection stores a copy of the argument in an event, so the type has to be
    // registered. The header's signals spell it with its full namespace, hence the second name.
    qRegisterMetaType<platform::UsbServiceRef>();
    qRegisterMetaType<platform::UsbServiceRef>("zava::pc::platform::UsbServiceRef");
    // Queued even for an emit on the same thread: the emitter returns at once and is not held up
    // by the waits in onDevInserted().
    connect(this, &UvcDevices::deviceInserted, this, &UvcDevices::onDevInserted, Qt::QueuedConnection);
    connect(this, &UvcDevices::deviceRemoved, this, &UvcDevices::onDevRemoved, Qt::QueuedConnection);
}

UvcDevices::~UvcDevices() {
    // The hot-plug thread reports to this object: it has to be gone first.
    deinitMacDeviceNotificationFor(this);
    // The objects are swapped out under the lock and released after it, so no camera destructor
    // runs while the non-recursive mutex is held.
    QList<DevicePtr> devs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devs.swap(devs_);
    }
    devs.clear();
}

template <class Pred>
UvcDevices::DevicePtr UvcDevices::findFirst(Pred pred) const {
    // The predicate runs with the mutex held and must not call anything that locks it again. The
    // returned reference keeps the object alive, but it may be off the list by the time the caller
    // uses it.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const DevicePtr& dev : devs_) {
        if (pred(*dev)) {
            return dev;
        }
    }
    return DevicePtr();
}

bool UvcDevices::isListed(const DevicePtr& device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devs_.contains(device);
}

// The one way off the list, shared by the device-list thread and the upgrade worker: whoever takes the object
// off first gives its address back and reports it gone.
bool UvcDevices::removeListed(const DevicePtr& device) {
    {
        // If two threads try to remove the same camera, removeOne() succeeds for one of them. The
        // other gets false, so the address is released once and one signal goes out.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!devs_.removeOne(device)) {
            return false;
        }
    }
    // From here on the mutex is free, so a slot called directly by devChanged may use the
    // look-ups, which no longer find this object.
    const QByteArray sn = device->sn().toLatin1();
    GlobalParams::get().releaseAnIpAddr(device->ip());
    // A camera object that is no longer listed stops talking to the camera even while others still hold it.
    device->close();
    emit devChanged(sn, false);
    return true;
}

void UvcDevices::onDevInserted(platform::UsbServiceRef service) {
    qDebug() << "onDevInserted Thread =" << QThread::currentThread();
    const uint32_t loc = locationOf(service);
    // A location that is already listed gets no second object; its ready signal is repeated if the
    // serial is known.
    if (const DevicePtr listed = findFirst([loc](const UvcDevice& d) { return d.locationId() == loc; })) {
        if (listed->devMode() == UvcDevice::DevModeUpgrading) {
            qInfo().noquote() << "upgrading skip add" << hex(loc);
        } else {
            const QString sn = listed->sn();
            if (!sn.isEmpty()) {
                emit devChanged(sn.toLatin1(), true);
            }
        }
        return;
    }
    // One object per camera: a second report during the first wait only refreshes the service to use.
    if (arriving_.contains(loc)) {
        arriving_.insert(loc, service);
        return;
    }
    // The entry marks the location as pending while nested events run. Example: arrival A,
    // removal, arrival B within the wait leave A, null, B in turn, and take() yields B.
    arriving_.insert(loc, service);
    Util::delayMs(TimeScale::ms(kArrivalWaitMs), kEventSliceMs);
    service = arriving_.take(loc);
    if (!service) {
        return;  // it left during the wait
    }
    // The list is checked again because other events were handled during the wait.
    if (findFirst([loc](const UvcDevice& d) { return d.locationId() == loc; })) {
        return;
    }

    auto* raw = new UvcDevice(service, UvcDevice::DevModeUvc, nullptr);
    // Zero means success. No shared pointer owns the object yet, so a failure has to delete it by
    // hand.
    if (raw->open() != 0) {
        qWarning() << "Add uvc dev failed";
        delete raw;
        return;
    }
    DevicePtr device(raw);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Listed before initDev(), so that a removal during the settle wait can find it. Look-ups
        // may therefore return a camera that has not been announced as ready.
        devs_.append(device);
    }
    // Only a weak reference across the waits: a nested removal must be able to delete the object.
    QWeakPointer<UvcDevice> weak = device;
    device.reset();

    Util::delayMs(TimeScale::ms(kSettleWaitMs), kEventSliceMs);
    for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
        DevicePtr current = weak.toStrongRef();
        // Both tests are needed: the object may be gone, or it may be off the list and kept alive
        // by another holder.
        if (!current || !isListed(current)) {
            return;
        }
        if (current->initDev()) {
            emit devChanged(current->sn().toLatin1(), true);
            return;
        }
        // Released before the wait for the same reason as above. After the last failure the camera
        // stays listed without a ready signal.
        current.reset();
        qWarning() << "Device init failed, try again";
        Util::delayMs(TimeScale::ms(kRetryWaitMs), kEventSliceMs);
    }
    qWarning() << "Device init failed";
}

void UvcDevices::onDevRemoved(platform::UsbServiceRef service) {
    qDebug() << "onDevRemoved Thread =" << QThread::currentThread();
    const uint32_t loc = locationOf(service);
    if (arriving_.contains(loc)) {
        // The key stays with a null service instead of being erased, so the waiting arrival sees
        // the departure and a new report still joins it.
        arriving_.insert(loc, platform::UsbServiceRef());
    }
    const DevicePtr listed = findFirst([loc](const UvcDevice& d) { return d.locationId() == loc; });
    if (!listed) {
        return;
    }
    // The entry survives the disconnect during an upgrade; deleteDeviceByLocationId() can still
    // take it off, as it does not look at the mode.
    if (listed->devMode() == UvcDevice::DevModeUpgrading) {
        qInfo().noquote() << "upgrading skip remove" << hex(loc);
        return;
    }
    removeListed(listed);
}

void UvcDevices::deleteDeviceByLocationId(uint32_t locationId) {
    const DevicePtr listed =
        findFirst([locationId](const UvcDevice& d) { return d.locationId() == locationId; });
    // The look-up and the removal lock separately. If the camera is taken off in between,
    // removeListed() does nothing.
    if (listed) {
        removeListed(listed);
    }
}

UvcDevices::DevicePtr UvcDevices::getDevBySn(const QString& sn) const {
    return findFirst([&sn](const UvcDevice& d) { return d.sn() == sn; });
}

UvcDevices::DevicePtr UvcDevices::getDevByName(const QString& name) const {
    return findFirst([&name](const UvcDevice& d) { return d.name() == name; });
}

UvcDevices::DevicePtr UvcDevices::getDevByUuid(const QByteArray& uuid) const {
    return findFirst([&uuid](const UvcDevice& d) { return d.uuid() == uuid; });
}

bool UvcDevices::containDev(const QByteArray& uuid) const {
    return !getDevByUuid(uuid).isNull();
}

QString UvcDevices::getDevVersion(const QString& sn) const {
    const DevicePtr dev = getDevBySn(sn);
    // An unknown serial gives an empty string, the same as a camera whose version is empty.
    return dev ? dev->version() : QString();
}

void UvcDevices::notifyDevList() {}

// ---- camera objects outside the list -------------------------------------------------------------------

UvcDevice* UvcDevices::initWithIoServiceObject(const platform::UsbServiceRef& service) {
    if (!service) {
        return nullptr;
    }
    auto* device = new UvcDevice(service, UvcDevice::DevModeUvc, nullptr);
    const QString name = service->name();
    if (!name.isEmpty()) {
        qDebug() << "Device name:" << name;
    }
    // A failed object is deleted here, so callers get either null or an opened camera, which has
    // no parent and is theirs to delete.
    if (device->open() != 0) {
        delete device;
        return nullptr;
    }
    return device;
}

// Rejects on a mismatch, not on absence: a service that lacks one of the two properties passes
// that test.
bool UvcDevices::passesIdChecks(const platform::UsbServiceRef& service) {
    if (const auto vendorId = service->property(platform::kVendorIdKey)) {
        qDebug().noquote() << "vendor_id =" << hex(*vendorId);
        if (*vendorId != platform::kCamVendorId) {
            return false;
        }
    }
    if (const auto productId = service->property(platform::kProductIdKey)) {
        qDebug().noquote() << "product_id =" << hex(*productId);
        if (*productId != platform::kCamProductId) {
            return false;
        }
    }
    return true;
}

UvcDevice* UvcDevices::uvcDeviceWithLocationId(uint32_t locationId) {
    platform::UsbMatch match;
    match.locationId = locationId;
    const QList<platform::UsbServiceRef> found = platform::Platform::bus().services(match);
    // The first service at the location decides; later matches are not tried.
    if (found.isEmpty() || !passesIdChecks(found.first())) {
        return nullptr;
    }
    return initWithIoServiceObject(found.first());
}

bool UvcDevices::uvcDeviceExisted(uint32_t locationId) {
    platform::UsbMatch match;
    match.locationId = locationId;
    // Asks the bus without opening anything or checking ids, so any device at that location
    // counts.
    return !platform::Platform::bus().services(match).isEmpty();
}

UvcDevice* UvcDevices::uvcDeviceWithService(const platform::UsbServiceRef& service) {
    if (!service || !passesIdChecks(service)) {
        return nullptr;
    }
    if (const auto loc = service->property(platform::kLocationIdKey)) {
        qDebug().noquote() << "location_id =" << hex(*loc);
    }
    return initWithIoServiceObject(service);
}

QList<UvcDevice*> UvcDevices::uvcDevices() {
    QList<UvcDevice*> result;
    // No match field is set, so the choice of cameras rests on uvcDeviceWithService(). Services
    // that fail the id checks or do not open are left out.
    for (const auto& service : platform::Platform::bus().services(platform::UsbMatch())) {
        if (UvcDevice* device = uvcDeviceWithService(service)) {
            result.append(device);
        }
    }
    return result;
}

UvcDevice* UvcDevices::uvcDeviceWithVendorIdProductId(uint16_t vendorId, uint16_t productId) {
    platform::UsbMatch match;
    match.vendorId = vendorId;
    match.productId = productId;
    // The caller's ids do the filtering here and passesIdChecks() is not applied, so other ids
    // than the camera's own can be used.
    const QList<platform::UsbServiceRef> found = platform::Platform::bus().services(match);
    if (found.isEmpty()) {
        return nullptr;
    }
    if (const auto loc = found.first()->property(platform::kLocationIdKey)) {
        qDebug().noquote() << "location_id =" << hex(*loc);
    }
    return initWithIoServiceObject(found.first());
}

QList<UvcDevice*> UvcDevices::uvcDevicesWithVendorIdProductId(uint16_t vendorId, uint16_t productId) {
    platform::UsbMatch match;
    match.vendorId = vendorId;
    match.productId = productId;
    QList<UvcDevice*> result;
    for (const auto& service : platform::Platform::bus().services(match)) {
        if (const auto loc = service->property(platform::kLocationIdKey)) {
            qDebug().noquote() << "location_id =" << hex(*loc);
        }
        // Services that fail to open are skipped, so the result can be shorter than the match
        // list.
        if (UvcDevice* device = initWithIoServiceObject(service)) {
            result.append(device);
        }
    }
    return result;
}

}  // namespace pc
}  // namespace zava
