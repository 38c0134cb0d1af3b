/*
 * Runs the one capture session the process has at a time and passes its packets to the camera
 * object that owns it, which emits them as a signal. Building a capture first tears down the
 * current one; the new one is published after its set-up succeeded and still has to be started.
 * Packets arrive on the session's delivery thread, are checked against the length in their head
 * and then handed to the owner. One mutex orders the control calls, a second guards the current
 * capture and owner; where both are needed, the control mutex is taken first.
 */
#include "uvc/AvCapture.h"

#include "platform/Platform.h"
#include "platform/capture/CaptureSystem.h"
#include "platform/usb/UsbIds.h"
#include "uvc/UvcDevice.h"

#include <QString>
#include <QThread>
#include <QtDebug>

#include <limits>
#include <memory>
#include <mutex>

namespace zava {
namespace pc {

namespace {

using platform::CaptureDevice;
using platform::CaptureFormat;
using platform::CaptureSample;
using platform::CaptureSession;
using platform::MediaTime;

// 30.00003 frames/s, slightly shorter than 1/30 s; a range passes only when it contains this exactly.
const MediaTime kFrameDuration{1000000, 30000030};
// The last four of these twelve bytes announce how much data follows the head.
constexpr size_t kPacketHeadSize = 12;
// Keeps head plus data within an int, the size type used for the byte array: the largest length,
// 2147483583, plus 12 still fits.
constexpr uint32_t kMaxPacketData = uint32_t(std::numeric_limits<int>::max()) - 64;

// Everything one capture holds. The two flags record how far the set-up came, so releaseContext
// undoes just the steps that were done. The address also serves as the capture's identity in
// handOver.
struct AvCaptureContext {
    std::shared_ptr<CaptureDevice> device;
    // Declared after the device, so it is destroyed before it when the context is dropped.
    std::unique_ptr<CaptureSession> session;
    QString uniqueId;
    uint32_t pixelFormat = platform::kSubTypeMotionJpeg;
    bool deviceLocked = false;
    bool hasInput = false;
};

// Serialises the bridge functions; held across a session's stop, so never taken by the delivery thread.
std::mutex g_apiMutex;
// Guards the current context and the owner; the delivery thread holds it for one hand-over.
std::mutex g_ownerMutex;
// Written with both mutexes held, so holding either one is enough to read it.
AvCaptureContext* g_capture = nullptr;
// A plain pointer that does not keep the camera object alive; read and write it under
// g_ownerMutex. An object must be forgotten or its capture deleted before it goes away.
UvcDevice* g_owner = nullptr;

std::shared_ptr<CaptureDevice> findDevice(const char* uid) {
    platform::CaptureSystem* system = platform::Platform::capture();
    return system ? system->deviceWithUniqueId(QString::fromUtf8(uid)) : nullptr;
}

bool formatMatches(const CaptureFormat& f, uint32_t subType, int width, int height, bool log) {
    if (f.width != width || f.height != height) {
        return false;
    }
    bool rangeFits = false;
    for (const platform::FrameRateRange& r : f.ranges) {
        if (r.contains(kFrameDuration)) {
            rangeFits = true;
            if (log) {
                qDebug("%s", qUtf8Printable(f.description));
                qDebug("fourcc = %d", int(f.mediaSubType));
            }
        }
    }
    // The type is compared last, so with logging on, formats of another type that fit in size and
    // rate are listed too.
    return rangeFits && f.mediaSubType == subType;
}

// Undoes the set-up in reverse and accepts a half-built context. Must not be called with
// g_ownerMutex held: stopping waits for the delivery thread, which may itself be waiting for that
// mutex in handOver.
void releaseContext(AvCaptureContext* ctx) {
    if (!ctx) {
        return;
    }
    if (ctx->session) {
        // Joins the delivery thread: no hand-over for this context runs after this line.
        ctx->session->stopRunning();
        if (ctx->hasInput) {
            ctx->session->removeInput();
        }
    }
    if (ctx->deviceLocked && ctx->device) {
        ctx->device->unlockForConfiguration();
    }
    ctx->session.reset();
    // Safe for the sink's raw pointer to this context because the session has been stopped and
    // destroyed by now.
    delete ctx;
}

// The caller holds g_apiMutex.
void deleteCurrentLocked() {
    AvCaptureContext* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_ownerMutex);
        ctx = g_capture;
        // Unpublished first and released outside the lock. A packet arriving in between finds
        // another current capture and is dropped, and the join cannot deadlock.
        g_capture = nullptr;
    }
    releaseContext(ctx);
}

void handOver(const AvCaptureContext* ctx, const uint8_t* data, size_t size) {
    // Too short for its own head, or announcing more than it carries: dropped without a word.
    if (!data || size < kPacketHeadSize) {
        return;
    }
    // Low byte first: 0x10, 0x02, 0, 0 announces 528 bytes, so the packet must be at least 540
    // bytes long.
    const uint32_t len =
        uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 | uint32_t(data[11]) << 24;
    // Compared in 64 bits; a packet no byte array can hold is dropped as well.
    if (uint64_t(len) > uint64_t(size) - kPacketHeadSize || len > kMaxPacketData) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_ownerMutex);
    // Drops packets of a capture that is no longer the current one, or whose owner was forgotten.
    if (g_capture != ctx || !g_owner) {
        return;
    }
    // Passes the head and the announced data and cuts off anything behind them: of 600 bytes
    // announcing 528, 540 go on. The mutex stays held during the call, so code running directly
    // from it must not call back into a function here that takes it.
    g_owner->onStreamVideoData(data, uint32_t(len + kPacketHeadSize));
}

// The sample-buffer delegate: runs on the session's delivery thread.
class QRXAVCaptureDelegate {
public:
    static void updateFrame(const AvCaptureContext* ctx, const CaptureSample& sample) {
        if (sample.numSamples <= 0 || !ctx) {
            qCritical("count = %ld or capture = nullptr", sample.numSamples);
            return;
        }
        if (ctx->pixelFormat == platform::kSubTypeYuvPacked422) {
            // A planar buffer ends here after its row sizes are logged; a packed one goes on to
            // the same head check as a compressed frame.
            if (sample.planar) {
                for (size_t bytesPerRow : sample.planeBytesPerRow) {
                    qDebug("CVPixelBufferGetBytesPerRowOfPlane = %lu",
                           static_cast<unsigned long>(bytesPerRow));
                }
                return;
            }
        } else if (sample.error != 0) {
            qCritical("CMBlockBufferGetDataPointer failed, error = %d", sample.error);
            return;
        }
        handOver(ctx, sample.data, sample.size);
    }

    static void droppedFrame() {
        qDebug("=========================================================== %p",
               static_cast<void*>(QThread::currentThread()));
    }
};

// Steps of the device set-up; each logs its own failure lines.
bool chooseFormat(AvCaptureContext* ctx, int* index) {
    // Each pixel format has one fixed size. capture_formats tests the same pairs, so a change here
    // must be made there as well.
    const int width = ctx->pixelFormat == platform::kSubTypeYuvPacked422 ? 640 : 1280;
    const int height = ctx->pixelFormat == platform::kSubTypeYuvPacked422 ? 360 : 720;
    const QList<CaptureFormat> formats = ctx->device->formats();
    for (int i = 0; i < formats.size(); ++i) {
        // The first match wins, and its place in the list is what the device is later told to
        // activate.
        if (formatMatches(formats.at(i), ctx->pixelFormat, width, height, true)) {
            *index = i;
            return true;
        }
    }
    qCritical("format is nullptr");
    qCritical("init_manual failed");
    return false;
}

// On failure the context may be left locked or without input; the caller must then pass it to
// releaseContext.
bool configureDevice(AvCaptureContext* ctx) {
    if (ctx->session->isRunning()) {
        ctx->session->stopRunning();
    }
    int index = -1;
    if (!chooseFormat(ctx, &index)) {
        return false;
    }
    if (!ctx->device->lockForConfiguration()) {
        qCritical("lockForConfiguration failed");
        qCritical("init_manual failed");
        return false;
    }
    // Noted at once so that every later failure still unlocks. After success the lock is kept
    // until the capture is released.
    ctx->deviceLocked = true;
    ctx->device->setActiveFormat(index, kFrameDuration, kFrameDuration);
    if (!ctx->session->addInput()) {
        qCritical("AVCaptureDeviceInput failed");
        qCritical("init_device_input failed");
        return false;
    }
    ctx->hasInput = true;
    // Looks the format up again by index, which relies on the device listing its formats in the
    // same order as before.
    const uint32_t mediaType = ctx->device->formats().value(index).mediaType;
    if (mediaType != platform::kMediaTypeVideo && mediaType != platform::kMediaTypeMuxed) {
        qCritical("Unsupported mtype = %d", int(mediaType));
        ctx->session->removeInput();
        // Cleared together with the removal, otherwise releaseContext would remove the input a
        // second time.
        ctx->hasInput = false;
        qCritical("init_format failed");
        qCritical("init_device_input failed");
        return false;
    }
    return true;
}

}  // namespace

bool init_capture(const char* uid, UvcDevice* owner, uint32_t format) {
    std::lock_guard<std::mutex> api(g_apiMutex);
    // Comes before any check, so a failed call leaves no capture at all, not the previous one.
    deleteCurrentLocked();

    auto ctx = std::make_unique<AvCaptureContext>();
    ctx->uniqueId = QString::fromUtf8(uid ? uid : "");
    qDebug("Capture device uid: %s", uid ? uid : "");
    ctx->device = findDevice(uid ? uid : "");
    if (!ctx->device) {
        qCritical("AVCaptureDevice failed");
        return false;
    }
    ctx->session = ctx->device->createSession();
    if (!ctx->session) {
        qCritical("AVCaptureSession failed");
        return false;
    }
    // The context stays at this address when ownership later moves to g_capture, so the sink may
    // keep the raw pointer.
    const AvCaptureContext* raw = ctx.get();
    ctx->session->setSink([raw](const CaptureSample& s) { QRXAVCaptureDelegate::updateFrame(raw, s); });
    ctx->session->setDropSink([] { QRXAVCaptureDelegate::droppedFrame(); });
    // 1 selects the uncompressed format, any other number Motion JPEG. Must be set before
    // configureDevice, which derives the frame size from it.
    ctx->pixelFormat = format == 1 ? platform::kSubTypeYuvPacked422 : platform::kSubTypeMotionJpeg;

    // A capture that cannot deliver frames is a failure, not a silent stream.
    if (!configureDevice(ctx.get())) {
        // From here on a lock or an input may exist, so plain destruction is not enough as it was
        // for the earlier returns.
        releaseContext(ctx.release());
        return false;
    }
    // Capture and owner change together under the lock, so the delivery thread never sees a new
    // capture with an old owner.
    std::lock_guard<std::mutex> lock(g_ownerMutex);
    g_capture = ctx.release();
    g_owner = owner;
    return true;
}

// Acts on the current capture whoever owns it; start_capture_of is the variant that checks. Does
// nothing when there is none or it already runs.
void start_capture() {
    std::lock_guard<std::mutex> api(g_apiMutex);
    if (g_capture && g_capture->session && !g_capture->session->isRunning()) {
        g_capture->session->startRunning();
    }
}

void stop_capture() {
    std::lock_guard<std::mutex> api(g_apiMutex);
    if (g_capture && g_capture->session && g_capture->session->isRunning()) {
        g_capture->session->stopRunning();
    }
}

void delete_capture() {
    std::lock_guard<std::mutex> api(g_apiMutex);
    deleteCurrentLocked();
}

namespace {

// The caller holds g_apiMutex, so the capture cannot be replaced until it lets go.
bool ownedLocked(const UvcDevice* owner) {
    // Released again on return, so the caller can stop the session without blocking the delivery
    // thread.
    std::lock_guard<std::mutex> lock(g_ownerMutex);
    return g_capture && owner && g_owner == owner;
}

}  // namespace

// True also when the capture was already running; false when there is none or it belongs to
// another object.
bool start_capture_of(const UvcDevice* owner) {
    std::lock_guard<std::mutex> api(g_apiMutex);
    if (!ownedLocked(owner) || !g_capture->session) {
        return false;
    }
    if (!g_capture->session->isRunning()) {
        g_capture->session->startRunning();
    }
    return true;
}

void stop_capture_of(const UvcDevice* owner) {
    std::lock_guard<std::mutex> api(g_apiMutex);
    if (ownedLocked(owner) && g_capture->session && g_capture->session->isRunning()) {
        g_capture->session->stopRunning();
    }
}

// Does nothing for an object that is not the owner, so a late clean-up cannot tear down another
// camera's capture.
void delete_capture_of(const UvcDevice* owner) {
    std::lock_guard<std::mutex> api(g_apiMutex);
    if (ownedLocked(owner)) {
        deleteCurrentLocked();
    }
}

// Tests by taking the configuration lock and giving it back at once, so the answer holds just for
// that moment. A device that is not found counts as occupied.
bool capture_is_occupied(const char* uid) {
    qDebug("Capture device uid: %s", uid ? uid : "");
    std::shared_ptr<CaptureDevice> device = findDevice(uid ? uid : "");
    if (!device) {
        qCritical("AVCaptureDevice failed");
        return true;
    }
    if (!device->lockForConfiguration()) {
        qCritical("lockForConfiguration failed");
        return true;
    }
    qInfo("lockForConfiguration successfully");
    device->unlockForConfiguration();
    return false;
}

// Bit 1 stands for Motion JPEG at 1280x720, bit 2 for uncompressed at 640x360; 3 means both, 0
// neither or no device. These bits are not the format number init_capture takes.
uint32_t capture_formats(const char* uid) {
    qDebug("Capture device uid: %s", uid ? uid : "");
    std::shared_ptr<CaptureDevice> device = findDevice(uid ? uid : "");
    if (!device) {
        return 0;
    }
    uint32_t bits = 0;
    for (const CaptureFormat& f : device->formats()) {
        if (formatMatches(f, platform::kSubTypeMotionJpeg, 1280, 720, false)) {
            bits |= 1u;
        }
        if (formatMatches(f, platform::kSubTypeYuvPacked422, 640, 360, false)) {
            bits |= 2u;
        }
    }
    return bits;
}

bool capture_is_owned_by(const UvcDevice* owner) {
    std::lock_guard<std::mutex> lock(g_ownerMutex);
    return g_capture && owner && g_owner == owner;
}

// Waits for a hand-over in progress; afterwards this capture makes no more calls into the object.
// The session keeps running and its packets are dropped.
void capture_forget_owner(const UvcDevice* owner) {
    std::lock_guard<std::mutex> lock(g_ownerMutex);
    if (owner && g_owner == owner) {
        g_owner = nullptr;
    }
}

// ---- the camera object's side

QString UvcDevice::getLocationId() {
    // Location, vendor and product in hexadecimal form the id used to find the capture device. The
    // last two are padded to four digits, so 0xab is written "00ab"; the location is not padded.
    return QString::asprintf("0x%x%04x%04x", unsigned(locationId()), unsigned(platform::kCamVendorId),
                             unsigned(platform::kCamProductId));
}

uint32_t UvcDevice::captureFormats() {
    return capture_formats(getLocationId().toUtf8().constData());
}

bool UvcDevice::initAvCapture(ImageFormat format) {
    // Remembers that this object built a capture, not that it is still the current one; another
    // camera may replace it without this flag changing.
    avCaptureInited = init_capture(getLocationId().toUtf8().constData(), this, uint32_t(format));
    return avCaptureInited;
}

// The format matters just when a capture is built. One that still exists restarts in its earlier
// format, so changing it requires deinitAvCapture first.
bool UvcDevice::streamActivate(ImageFormat format) {
    // Built by this object and still the current capture: start it again. Otherwise (never built, torn
    // down, or replaced by another camera's) build it anew rather than start somebody else's.
    if (avCaptureInited && start_capture_of(this)) {
        return true;
    }
    if (!initAvCapture(format)) {
        return false;
    }
    // False only when another camera's capture replaced this one in between.
    return start_capture_of(this);
}

void UvcDevice::streamDeactivate() {
    // The capture stays built and keeps its device lock, which lets streamActivate restart it
    // quickly; deinitAvCapture gives both up.
    stop_capture_of(this);
}

void UvcDevice::deinitAvCapture() {
    delete_capture_of(this);
    avCaptureInited = false;
}

bool UvcDevice::streamIsOccupied() {
    return capture_is_occupied(getLocationId().toUtf8().constData());
}

void UvcDevice::onStreamVideoData(const uint8_t* data, uint32_t size) {
    // Runs on the delivery thread. The byte array copies the data, so receivers may keep it after
    // the capture's buffer is gone.
    emit streamVideoData(QByteArray(reinterpret_cast<const char*>(data), int(size)));
}

bool UvcDevice::is4K() {
    const QJsonObject info = devInfo();
    if (!info.contains(QLatin1String("platform")) || !info.contains(QLatin1String("product"))) {
        return false;
    }
    const QString product = info.value(QLatin1String("product")).toString();
    // Both the product and the platform must match; a name missing from the info has already given
    // false. The telemetry records scale zoom and add keys by this answer.
    return (product == QLatin1String("Quorix_dulo_2P") || product == QLatin1String("Quorix_sarn")) &&
           info.value(QLatin1String("platform")).toString() == QLatin1String("SSC339G");
}

}  // namespace pc
}  // namespace zava
