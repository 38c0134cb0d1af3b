#include "uvc/UvcDevice.h"

#include "comm/GlobalParams.h"
#include "comm/NameTables.h"
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "platform/usb/UsbDevRequest.h"

#include <QDebug>
#include <QJsonValue>

#include <chrono>
#include <cstring>

namespace zava {
namespace pc {

using platform::UsbVideoControl;

namespace {

constexpr int kCycleMs = 20;
constexpr int kUpgradingSleepMs = 1000;
constexpr int kSyncWaitMs = 1000;
constexpr int kCloseWaitMs = 1500;
constexpr uint32_t kPollLimit = 50;  // cycles, never scaled
constexpr int kAnswerDataOffset = 13;

constexpr uint8_t kDescCsInterface = 0x24;
constexpr uint8_t kVcHeader = 1;
constexpr uint8_t kVcInputTerminal = 2;
constexpr uint8_t kVcProcessingUnit = 5;
constexpr uint8_t kVcExtensionUnit = 6;

constexpr uint8_t kModuleSystem = 0xE8;
constexpr uint8_t kSetSystem = 8;
constexpr uint16_t kIdVersion = 0x010;
constexpr uint16_t kIdUuid = 0x060;
constexpr uint16_t kIdUpgrade = 0x061;
constexpr uint16_t kIdSn = 0x063;
constexpr uint16_t kIdChangeIp = 0x064;
constexpr uint16_t kIdDevInfo = 0x065;
constexpr int kUuidLen = 24;
constexpr int kSnLen = 14;
constexpr int kDevInfoLen = 34;

QString hex32(uint32_t v) {
    return QStringLiteral("0x%1").arg(v, 0, 16);
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

uint32_t getLe32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= uint32_t(uint8_t(p[i])) << (8 * i);
    }
    return v;
}

ProtocolMsg::FrmPacket systemRequest(uint16_t id, int length) {
    ProtocolMsg::FrmPacket frame;
    frame.addr = kModuleSystem;
    frame.setCmd(kSetSystem, id);
    frame.setLength(length);
    return frame;
}

}  // namespace

UvcDevice::UvcDevice(platform::UsbServiceRef service, DevMode mode, QObject* parent)
    : QThread(parent), devMode_(mode), service_(std::move(service)) {
    setObjectName(QStringLiteral("UvcDevice"));
    if (service_) {
        if (const auto loc = service_->property(platform::kLocationIdKey)) {
            locationId_ = *loc;
        }
    }
    qDebug().noquote() << "location_id =" << hex32(locationId_);
}

UvcDevice::~UvcDevice() {
    inited_ = false;
    // The device thread may still deliver answers until it has ended, so receivers keep purging their
    // requests until then.
    close();
    // From now on a receiver destroyed must not reach this half-destroyed object; one already purging on
    // another thread is waited for. The send lock is not held here, as a purge takes it.
    {
        std::unique_lock<std::mutex> gate(receiverGate_->mutex);
        receiverGate_->open = false;
        receiverGate_->idle.wait(gate, [this] { return receiverGate_->busy == 0; });
    }
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    for (const auto& c : qAsConst(receiverWatch_)) {
        disconnect(c);
    }
    receiverWatch_.clear();
    sendPackets_.clear();
}

// ---- opening and closing -------------------------------------------------------------------------------

int UvcDevice::open() {
    if (devMode() == DevModeNet) {
        return 0;
    }
    if (!service_) {
        return -1;
    }
    std::unique_ptr<UsbVideoControl> control = service_->videoControl();
    if (!control) {
        return -1;
    }
    interfaceNumber_ = control->interfaceNumber();
    walkDescriptors(control->associatedDescriptors());
    const UsbVideoControl::OpenResult result = control->open();
    {
        std::lock_guard<std::mutex> lock(interfaceMutex_);
        usbInterface_ = std::shared_ptr<UsbVideoControl>(std::move(control));
    }
    if (result != UsbVideoControl::OpenResult::Success &&
        result != UsbVideoControl::OpenResult::ExclusiveAccess) {
        return -1;
    }
    running_ = true;
    linkDead_ = false;  // a fresh device thread carries frames again
    if (!manualCycles_) {
        start();
    }
    return 0;
}

// The descriptors come from the device: every read is bounded by the buffer and by each descriptor's own
// length, and a length below 2 ends the walk.
void UvcDevice::walkDescriptors(const QByteArray& descriptors) {
    const auto* b = reinterpret_cast<const uint8_t*>(descriptors.constData());
    const int size = descriptors.size();
    int header = -1;
    for (int pos = 0; pos + 2 <= size;) {
        const int len = b[pos];
        if (len < 2 || pos + len > size) {
            break;
        }
        if (b[pos + 1] == kDescCsInterface) {
            header = pos;
            break;
        }
        pos += len;
    }
    if (header < 0 || b[header] < 7 || b[header + 2] != kVcHeader) {
        return;
    }
    uvcVersion_ = uint16_t(b[header + 3] | (b[header + 4] << 8));
    const int total = b[header + 5] | (b[header + 6] << 8);
    const int end = std::min(header + total, size);
    for (int pos = header + b[header]; pos + 2 <= end;) {
        const int len = b[pos];
        if (len < 2 || pos + len > end) {
            break;
        }
        const uint8_t* d = b + pos;
        if (d[1] == kDescCsInterface && len >= 3) {
            if (d[2] == kVcInputTerminal && len >= 15) {
                const int controlSize = d[14];
                if (controlSize != 0 && 15 + controlSize <= len) {
                    ctControls_ = QByteArray(reinterpret_cast<const char*>(d + 15), controlSize);
                }
            } else if (d[2] == kVcProcessingUnit && len >= 8) {
                const int controlSize = d[7];
                if (controlSize != 0 && 8 + controlSize <= len) {
                    puUnitId_ = d[3];
                    puControls_ = QByteArray(reinterpret_cast<const char*>(d + 8), controlSize);
                }
            } else if (d[2] == kVcExtensionUnit && len >= 4) {
                xuUnitId_ = d[3];
            }
        }
        pos += len;
    }
}

void UvcDevice::stopThread() {
    running_ = false;
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        pauseCond_.notify_all();
    }
    if (isRunning()) {
        quit();
        // Every step of the loop is bounded, so the thread ends; it is never cut off while it may hold a
        // lock or sit inside a transfer.
        if (!wait(TimeScale::ms(kCloseWaitMs))) {
            qWarning() << "Device thread is still busy, waiting for it to end";
            wait();
        }
    }
}

void UvcDevice::close() {
    stopThread();
    if (devMode() == DevModeNet) {
        return;
    }
    std::shared_ptr<UsbVideoControl> control;
    {
        std::lock_guard<std::mutex> lock(interfaceMutex_);
        control.swap(usbInterface_);
    }
    if (control) {
        control->close();
    }
}

bool UvcDevice::isOpen() const {
    std::lock_guard<std::mutex> lock(interfaceMutex_);
    return usbInterface_ != nullptr;
}

std::shared_ptr<UsbVideoControl> UvcDevice::usbInterface() const {
    std::lock_guard<std::mutex> lock(interfaceMutex_);
    return usbInterface_;
}

int UvcDevice::unitControlRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t unitId, uint8_t selector,
                                  uint8_t* data, uint16_t length) {
    const std::shared_ptr<UsbVideoControl> control = usbInterface();
    if (!control) {
        return -1;
    }
    platform::UsbDevRequest request;
    request.bmRequestType = bmRequestType;
    request.bRequest = bRequest;
    request.wValue = uint16_t(selector << 8);
    request.wIndex = uint16_t((unitId << 8) | interfaceNumber_);
    request.wLength = length;
    request.data = data;
    const int moved = control->controlRequest(request);
    return moved < 0 ? -1 : std::min<int>(moved, length);
}

int UvcDevice::xuControlRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t selector, uint8_t* data,
                                uint16_t length) {
    return unitControlRequest(bmRequestType, bRequest, xuUnitId_, selector, data, length);
}

// ---- sending -------------------------------------------------------------------------------------------

UvcDevice::ErrorType UvcDevice::checkBeforeSend(const ProtocolMsg::FrmPacket& frame) const {
    if (devMode() == DevModeNet) {
        qCritical() << "Net mode not supported";
        return NetModeError;
    }
    if (!isOpen()) {
        qWarning() << "uvc device"
                   << "not open yet!";
        return NotOpenError;
    }
    if (frame.length() > kMaxPayloadLen) {
        qWarning("Data len %d > uvc max payload len %d", frame.length(), kMaxPayloadLen);
        return LengthError;
    }
    return NoError;
}

// Takes the frame's sequence number, converts the caller's frame in place and keeps a copy of its wire bytes.
UvcDevice::PacketRef UvcDevice::preparePacket(ProtocolMsg::FrmPacket& frame) {
    auto packet = std::make_shared<SendPacket>();
    packet->seq = protocolMsg_.nextSeq();
    frame.seq = packet->seq;
    packet->length = uint32_t(frame.length());
    ProtocolMsg::frmHeaderProcessForSend(frame);
    packet->frame = QByteArray(reinterpret_cast<const char*>(frame.bytes()), int(packet->length));
    return packet;
}

// failLink() runs under the same lock, so a packet is either seen by it or refused here.
bool UvcDevice::enqueue(const PacketRef& packet) {
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    if (linkDead_) {
        return false;
    }
    if (packet->receiver) {
        watchReceiver(packet->receiver);
    }
    sendPackets_.append(packet);
    return true;
}

UvcDevice::ErrorType UvcDevice::sendMsgSync(ProtocolMsg::FrmPacket& frame, QByteArray& answer) {
    if (const ErrorType e = checkBeforeSend(frame)) {
        return e;
    }
    if (linkDead_) {
        return SendError;
    }
    AnswerWaiter waiter;
    const PacketRef packet = preparePacket(frame);
    packet->answer = &answer;
    packet->waiter = &waiter;
    if (!enqueue(packet)) {
        return SendError;
    }

    auto waitDone = [&waiter] {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeScale::ms(kSyncWaitMs));
        std::unique_lock<std::mutex> lock(waiter.mutex);
        return waiter.cond.wait_until(lock, deadline, [&waiter] { return waiter.done; });
    };
    if (!waitDone()) {
        {
            std::lock_guard<std::recursive_mutex> lock(sendMutex_);
            if (sendPackets_.contains(packet)) {
                qDebug() << "Try to resend packet: seq =" << packet->seq
                         << ", flag =" << (packet->sent ? "true" : "false");
                packet->sent = false;
            }
        }
        waitDone();
    }
    // Off the list first: a late answer must not fill the buffer after the outcome was decided.
    {
        std::lock_guard<std::recursive_mutex> lock(sendMutex_);
        sendPackets_.removeOne(packet);
    }
    bool done = false;
    bool failed = false;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        done = waiter.done;
        failed = waiter.linkFailed;
        result = waiter.result;
    }
    if (failed) {
        return SendError;
    }
    if (!done) {
        answer.clear();
        return TimeoutError;
    }
    switch (result) {
        case 0:
            return NoError;
        case 5:
            return TimeoutError;
        default:
            return StatusError;
    }
}

UvcDevice::ErrorType UvcDevice::sendMsgSyncNonBlock(ProtocolMsg::FrmPacket& frame,
                                                    QSharedPointer<QString> slotName, QObject* receiver) {
    if (const ErrorType e = checkBeforeSend(frame)) {
        return e;
    }
    if (linkDead_) {
        return SendError;
    }
    const PacketRef packet = preparePacket(frame);
    packet->receiver = receiver;
    packet->slotName = std::move(slotName);
    return enqueue(packet) ? NoError : SendError;
}

UvcDevice::ErrorType UvcDevice::sendMsgAsync(ProtocolMsg::FrmPacket& frame, bool needAck) {
    if (const ErrorType e = checkBeforeSend(frame)) {
        return e;
    }
    if (linkDead_) {
        return SendError;
    }
    frame.flags = needAck ? uint8_t(frame.flags | 0x02) : uint8_t(frame.flags & ~0x02);
    return enqueue(preparePacket(frame)) ? NoError : SendError;
}

UvcDevice::ErrorType UvcDevice::sendMsgAsyncDirectly(ProtocolMsg::FrmPacket& frame) {
    if (const ErrorType e = checkBeforeSend(frame)) {
        return e;
    }
    frame.seq = protocolMsg_.nextSeq();
    ProtocolMsg::FrmPacket copy = frame;
    ProtocolMsg::frmHeaderProcessForSend(copy);
    const int moved = xuControlRequest(platform::uvc::kRequestTypeSet, platform::uvc::kSetCur,
                                       kCommandSelector, copy.bytes(), kMaxPayloadLen);
    if (moved != kMaxPayloadLen) {
        qWarning("UVC_SET failed, expected len %d != sended len %d, retry", kMaxPayloadLen, moved);
        return SendError;
    }
    return NoError;
}

int UvcDevice::queuedPackets() const {
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    return sendPackets_.size();
}

// ---- receivers of non-blocking answers -----------------------------------------------------------------

// Called with sendMutex_ held. A receiver that goes away takes its pending requests with it, so an answer is
// never delivered to a destroyed object.
void UvcDevice::watchReceiver(QObject* receiver) {
    if (receiverWatch_.contains(receiver)) {
        return;
    }
    const std::shared_ptr<ReceiverGate> gate = receiverGate_;
    auto onDestroyed = [this, gate](QObject* gone) {
        {
            std::lock_guard<std::mutex> g(gate->mutex);
            if (!gate->open) {
                return;
            }
            ++gate->busy;
        }
        purgeReceiver(gone);
        std::lock_guard<std::mutex> g(gate->mutex);
        --gate->busy;
        gate->idle.notify_all();
    };
    receiverWatch_.insert(receiver,
                          connect(receiver, &QObject::destroyed, this, onDestroyed, Qt::DirectConnection));
}

void UvcDevice::purgeReceiver(QObject* receiver) {
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    for (auto it = sendPackets_.begin(); it != sendPackets_.end();) {
        if ((*it)->receiver == receiver) {
            it = sendPackets_.erase(it);
        } else {
            ++it;
        }
    }
    const auto c = receiverWatch_.take(receiver);
    disconnect(c);
}

// The device thread stopped on a failed send: nothing would ever carry the queued frames, so waiting callers
// learn it now and later sends fail at once.
void UvcDevice::failLink() {
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    linkDead_ = true;
    for (auto it = sendPackets_.begin(); it != sendPackets_.end();) {
        AnswerWaiter* waiter = (*it)->waiter;
        if (waiter) {
            {
                std::lock_guard<std::mutex> wl(waiter->mutex);
                waiter->linkFailed = true;
                waiter->done = true;
            }
            waiter->cond.notify_all();
            ++it;
        } else {
            it = sendPackets_.erase(it);
        }
    }
}

// ---- the device thread ---------------------------------------------------------------------------------

void UvcDevice::pauseFor(int ms) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseCond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_; });
}

void UvcDevice::run() {
    if (devMode() == DevModeNet) {
        qCritical() << "Net mode not supported";
        return;
    }
    while (running_) {
        if (devMode() == DevModeUpgrading) {
            pauseFor(TimeScale::ms(kUpgradingSleepMs));
            continue;
        }
        pauseFor(TimeScale::ms(kCycleMs));
        if (!running_) {
            break;
        }
        if (!cycleOnce()) {
            break;
        }
    }
}

bool UvcDevice::cycleOnce() {
    if (linkDead_) {
        return false;
    }
    if (devMode() == DevModeUpgrading) {
        return true;
    }
    if (uploadPending) {
        QString localPath;
        QString targetName;
        {
            // Cleared together with taking the paths, so a file queued while this one is moving runs next.
            std::lock_guard<std::mutex> lock(uploadMutex_);
            localPath = uploadLocalPath;
            targetName = uploadTargetName;
            uploadPending = false;
        }
        fileUploadByUvc(localPath, targetName);
        emit fileUploadDone(uploadResult);
    }
    rx_msg();

    uint8_t buffer[kMaxPayloadLen] = {};
    int length = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sendMutex_);
        for (auto it = sendPackets_.begin(); it != sendPackets_.end(); ++it) {
            SendPacket& packet = **it;
            if (packet.sent) {
                continue;
            }
            length = std::min<int>(packet.frame.size(), kMaxPayloadLen);
            std::memcpy(buffer, packet.frame.constData(), size_t(length));
            packet.sent = true;
            if (!packet.answer && !packet.receiver) {
                sendPackets_.erase(it);
            }
            break;
        }
    }
    if (length == 0) {
        return true;
    }
    const int moved = xuControlRequest(platform::uvc::kRequestTypeSet, platform::uvc::kSetCur,
                                       kCommandSelector, buffer, kMaxPayloadLen);
    if (moved != kMaxPayloadLen) {
        qWarning("UVS_SET failed, expected len %d != sent len %d", length, moved);
        failLink();
        return false;
    }
    return true;
}

void UvcDevice::rx_msg() {
    bool readDue = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sendMutex_);
        for (auto it = sendPackets_.begin(); it != sendPackets_.end();) {
            SendPacket& packet = **it;
            if (!packet.sent) {
                ++it;
                continue;
            }
            if (packet.polls++ == 0) {
                ++it;  // the first cycle after a send never reads
                continue;
            }
            if (packet.polls >= kPollLimit && packet.receiver) {
                it = sendPackets_.erase(it);
                continue;
            }
            if (packet.receiver || packet.answer) {
                readDue = true;
                break;
            }
            ++it;
        }
    }
    if (!readDue) {
        return;
    }

    ProtocolMsg::FrmPacket frame;
    std::memset(frame.bytes(), 0, sizeof frame);
    const int moved = xuControlRequest(platform::uvc::kRequestTypeGet, platform::uvc::kGetCur,
                                       kCommandSelector, frame.bytes(), kMaxPayloadLen);
    if (moved < 0) {
        qWarning() << "UVC_GET failed: " << moved;
        return;
    }
    const int check = ProtocolMsg::frmCheckAndParseForRecv(frame.bytes(), moved);
    if (check == ProtocolMsg::CheckBadHead || check == ProtocolMsg::CheckTooShort) {
        return;
    }
    if (check != ProtocolMsg::CheckOk) {
        qCritical() << "Msg check failed, ret_val =" << check;
        return;
    }
    if ((frame.addr & 0x0F) != 0x0E) {
        qWarning() << "Invalid receiver:" << (frame.addr & 0x0F);
        return;
    }
    if ((frame.flags & 0x01) == 0) {
        qWarning() << "Req frame is not supported at present";
        return;
    }

    const int length = frame.length();
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    for (auto it = sendPackets_.begin(); it != sendPackets_.end();) {
        SendPacket& packet = **it;
        if (packet.seq != frame.seq) {
            ++it;
            continue;
        }
        if (packet.answer && packet.waiter) {
            int result = -1;  // no status byte: never a success
            if (length >= kAnswerDataOffset) {
                *packet.answer = QByteArray(reinterpret_cast<const char*>(frame.bytes()) + kAnswerDataOffset,
                                            length - kAnswerDataOffset);
                result = frame.status();
            } else {
                qWarning() << "Answer without status byte, length =" << length << ", seq =" << frame.seq;
                packet.answer->clear();
            }
            {
                std::lock_guard<std::mutex> wl(packet.waiter->mutex);
                packet.waiter->result = result;
                packet.waiter->done = true;
            }
            packet.waiter->cond.notify_all();
            ++it;
        } else if (packet.receiver) {
            parseRecvData(&frame, packet);
            it = sendPackets_.erase(it);
        } else {
            ++it;
        }
    }
}

void UvcDevice::parseRecvData(ProtocolMsg::FrmPacket* frame, SendPacket& packet) {
    if (!frame) {
        return;
    }
    const int set = frame->cmdSet();
    const int id = frame->cmdId();
    // An answer without its status byte counts as an error response.
    const int status = frame->length() >= kAnswerDataOffset ? frame->status() : -1;
    const uint8_t* data = frame->answerData();
    auto deliver = [&packet](int argc, int a, int b) {
        if (!packet.receiver || !packet.slotName) {
            return;
        }
        const QByteArray slot = packet.slotName->toUtf8();
        if (argc == 2) {
            QMetaObject::invokeMethod(packet.receiver, slot.constData(), Qt::AutoConnection, Q_ARG(int, a),
                                      Q_ARG(int, b));
        } else {
            QMetaObject::invokeMethod(packet.receiver, slot.constData(), Qt::AutoConnection, Q_ARG(int, a));
        }
    };
    if (set == 3) {
        if (id == 0x092) {
            if (status == 0) {
                deliver(2, data[30], data[37]);
            } else {
                qCritical() << "Error response =" << status << "in cmd set AI, cmd id AI_FETCH_SHORT_STATUS";
            }
        } else {
            qCritical() << "Unknown cmd id =" << id << "in AI cmd set";
        }
    } else if (set == 1) {
        if (id == 0x1D2 || id == 0x3C2) {
            if (status == 0) {
                deliver(1, data[0], 0);
            } else {
                qCritical() << "Error response =" << status << "in cmd set Camera, cmd id"
                            << (id == 0x1D2 ? "GET_CAMERA_FACEFOCUE" : "SET_CAMERA_DEVSTATUS");
            }
        } else {
            qCritical() << "Unknown cmd id =" << id << "in Camera cmd set";
        }
    } else {
        qCritical() << "Unknown cmd set =" << set;
    }
}

// ---- identity ------------------------------------------------------------------------------------------

QString UvcDevice::name() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.name;
}

QString UvcDevice::ip() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.ip;
}

QByteArray UvcDevice::uuid() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.uuid;
}

QString UvcDevice::version() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.version;
}

QString UvcDevice::latestVersion() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.latestVersion;
}

void UvcDevice::setLatestVersion(const QString& version) {
    updateIdentity([&](Identity& id) { id.latestVersion = version; });
}

QJsonObject UvcDevice::devInfo() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.devInfo;
}

QString UvcDevice::sn() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.sn;
}

int UvcDevice::systype() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.systype;
}

int UvcDevice::socver() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.socver;
}

UvcDevice::ErrorType UvcDevice::sendIdentityRequest(uint16_t id, QByteArray& answer) {
    ProtocolMsg::FrmPacket frame = systemRequest(id, ProtocolMsg::kHeaderLen);
    return sendMsgSync(frame, answer);
}

// The network-mode identity goes over HTTP; that road is not part of the USB link.
bool UvcDevice::initDevNet() {
    qCritical() << "Net mode not supported";
    return false;
}

bool UvcDevice::initDev() {
    if (devMode() == DevModeNet) {
        return initDevNet();
    }
    inited_ = true;

    const QByteArray uuid = getDevUuid();
    if (uuid.isNull()) {
        qWarning() << "Failed to get device's uuid";
        inited_ = false;
        return false;
    }
    updateIdentity([&](Identity& id) { id.uuid = uuid; });
    const QByteArray uuidHex = uuid.toHex().toUpper();
    qDebug() << "Device uuid is:" << uuidHex.right(16);

    const QString version = getDevVersion();
    if (version.isNull()) {
        qWarning() << "Failed to get device's version";
        inited_ = false;
        return false;
    }
    updateIdentity([&](Identity& id) { id.version = version; });
    qDebug() << "Device version is:" << version;

    const QJsonObject info = getDevInfo();
    qDebug() << "Device Info is:" << info;
    const int infoSystype = info.value(QStringLiteral("systype")).toInt();
    const int systype = (infoSystype == 1 || infoSystype == 2) ? infoSystype : 1;
    const QString sn = info.contains(QStringLiteral("devsn")) ? info.value(QStringLiteral("devsn")).toString()
                                                              : QString::fromLatin1(uuidHex.right(14));
    const int socver =
        info.contains(QStringLiteral("socver")) ? info.value(QStringLiteral("socver")).toInt() : 0;
    updateIdentity([&](Identity& id) {
        id.devInfo = info;
        id.systype = systype;
        id.sn = sn;
        id.socver = socver;
    });

    const QString ip = GlobalParams::get().applyForAnIpAddr(uuid, true);
    if (ip.isEmpty()) {
        qWarning() << "There is no ip for current device";
        inited_ = false;
        return false;
    }
    const QString name = QStringLiteral("QUORIX_DoDodu_") + sn.toUpper();
    updateIdentity([&](Identity& id) {
        id.ip = ip;
        id.name = name;
    });
    qDebug() << "Device ip is:" << ip;
    qDebug() << "Device name is:" << name;
    return true;
}

QByteArray UvcDevice::getDevUuid() {
    if (!inited_) {
        qWarning() << "Device has not been inited";
        return QByteArray();
    }
    QByteArray answer;
    const ErrorType e = sendIdentityRequest(kIdUuid, answer);
    if (e != NoError) {
        qCritical() << "Error occurred in sendMsgSync, ret_val =" << int(e);
        return QByteArray();
    }
    if (answer.size() != kUuidLen) {
        qCritical() << "Dev uuid length error, received length is" << answer.size();
        return QByteArray();
    }
    return answer;
}

QString UvcDevice::getDevVersion() {
    if (!inited_) {
        qWarning() << "Device has not been inited";
        return QString();
    }
    QByteArray answer;
    const ErrorType e = sendIdentityRequest(kIdVersion, answer);
    if (e != NoError) {
        qCritical() << "Error occurred in sendMsgSync, ret_val =" << int(e);
        return QString();
    }
    if (answer.size() < 4) {
        qCritical() << "Dev version length error, received length is" << answer.size();
        return QString();
    }
    return Util::verUintToStr(getLe32(answer.constData()));
}

QString UvcDevice::getDevSn() {
    if (!inited_) {
        qWarning() << "Device has not been inited";
        return QString();
    }
    if (devMode() == DevModeNet) {
        qCritical() << "Net mode not supported";
        return QString();
    }
    QByteArray answer;
    const ErrorType e = sendIdentityRequest(kIdSn, answer);
    if (e != NoError) {
        qCritical() << "Error occurred in sendMsgSync, ret_val =" << int(e);
        return QString();
    }
    if (answer.size() != kSnLen) {
        qCritical() << "Wrong sn length =" << answer.size();
        return QString();
    }
    qDebug() << "Dev sn =" << answer;
    return QString::fromLatin1(answer.constData(), int(qstrnlen(answer.constData(), kSnLen)));
}

QJsonObject UvcDevice::getDevInfo() {
    if (!inited_) {
        qWarning() << "Device has not been inited";
        return QJsonObject();
    }
    QByteArray answer;
    const ErrorType e = sendIdentityRequest(kIdDevInfo, answer);
    if (e != NoError) {
        qCritical() << "Error occurred in sendMsgSync, ret_val =" << int(e);
        return QJsonObject();
    }
    if (answer.size() < kDevInfoLen) {
        qCritical() << "Dev info length error, received length is" << answer.size();
        return QJsonObject();
    }
    const auto* d = reinterpret_cast<const uint8_t*>(answer.constData());
    if (d[0] >= nameCount(kProductType) || d[1] >= nameCount(kFirmwareType) ||
        d[2] >= nameCount(kPlatformType) || d[3] >= nameCount(kDeviceType)) {
        qCritical() << "Error response:"
                    << "Product type =" << char(d[0]) << "Firmware type =" << char(d[1])
                    << "Platform type =" << char(d[2]) << "Device type =" << char(d[3]);
        return QJsonObject();
    }
    QJsonObject info;
    info.insert(QStringLiteral("product"), QString::fromLatin1(kProductType[d[0]]));
    info.insert(QStringLiteral("branch"), QString::fromLatin1(kFirmwareType[d[1]]));
    info.insert(QStringLiteral("platform"), QString::fromLatin1(kPlatformType[d[2]]));
    info.insert(QStringLiteral("status"), QString::fromLatin1(kDeviceType[d[3]]));
    info.insert(QStringLiteral("version"), Util::verUintToStr(getLe32(answer.constData() + 4)));
    const QString seqid = QString::fromLatin1(answer.mid(8, 24).toHex().toUpper());
    info.insert(QStringLiteral("seqid"), seqid);
    info.insert(QStringLiteral("systype"), int(int8_t(d[32])));
    info.insert(QStringLiteral("socver"), int(int8_t(d[33])));
    const QString sn = getDevSn();
    info.insert(QStringLiteral("devsn"), sn.isEmpty() ? seqid.right(14) : sn);
    return info;
}

int UvcDevice::reqDevUpgrade() {
    if (!inited_) {
        qWarning() << "Device has not been inited";
        return -1;
    }
    const QString current = ip();
    qInfo() << "Require device to upgrade:" << current;
    // The host's own address on the camera's link network is .20 of the camera's segment.
    const QString host = current.left(current.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".20");
    const bool upgrading = devMode() == DevModeUpgrading;
    ProtocolMsg::FrmPacket frame = systemRequest(kIdUpgrade, 19);
    putLe32(frame.payload, Util::verStrToUint(host));
    const quint16 port = GlobalParams::get().hostPort;
    frame.payload[4] = uint8_t(port);
    frame.payload[5] = uint8_t(port >> 8);
    frame.payload[6] = upgrading ? 0 : 3;
    const ErrorType r = upgrading ? sendMsgAsyncDirectly(frame) : sendMsgAsync(frame, false);
    if (r != NoError) {
        qCritical() << "Error occurred in sendMsgAsync, ret_val =" << int(r);
        return -1;
    }
    return 0;
}

int UvcDevice::reqDevChangeIpAddr(const QString& newIp) {
    if (!inited_) {
        qWarning() << "Device has not been inited";
        return -1;
    }
    qDebug() << "==============" << ip();
    ProtocolMsg::FrmPacket frame = systemRequest(kIdChangeIp, 17);
    putLe32(frame.payload, Util::verStrToUint(newIp));
    frame.payload[4] = 3;
    const ErrorType r = sendMsgAsync(frame, false);
    if (r != NoError) {
        qCritical() << "Error occurred in sendMsgAsync, ret_val =" << int(r);
        return -1;
    }
    return 0;
}

int UvcDevice::isUpgradeNeeded(QString& msg) {
    const QString latest = latestVersion();
    if (latest.isEmpty()) {
        msg = tr("Cannot get latest firmware info from server!");
        return 2;
    }
    if (Util::verStrToUint(latest) > Util::verStrToUint(version())) {
        msg = tr("New firmware is available: ") + latest + tr("!");
        return 1;
    }
    msg = tr("Current firmware is up to date!");
    return 0;
}

}  // namespace pc
}  // namespace zava
