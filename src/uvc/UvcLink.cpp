/*
 * Queues command frames for one camera and carries them, with their answers, over USB control
 * requests on a device thread. Apart from the direct send, the send methods check a frame, number
 * it and append it to a list; each working cycle runs the client's hook, polls for an answer if a
 * sent request is due one, then puts at most one unsent frame on the wire. An answer finds its
 * request by sequence number and wakes the blocked caller or invokes the receiver's slot. open()
 * comes before any send; close() stops the thread before giving up the interface, and the link can
 * then be reopened.
 */
#include "uvc/UvcLink.h"

#include "comm/TimeScale.h"

#include <QDebug>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zava {
namespace pc {

using platform::UsbVideoControl;

namespace {

// At most one queued frame leaves per cycle, so ten waiting frames need at least 200 ms.
constexpr int kCycleMs = 20;
constexpr int kUpgradingSleepMs = 1000;
constexpr int kSyncWaitMs = 1000;
constexpr int kCloseWaitMs = 1500;
// The count is raised before it is compared: cycle 1 after the send never reads, cycles 2 to 49
// may, and cycle 50 drops a non-blocking request, which at 20 ms a cycle is about a second.
constexpr uint32_t kPollLimit = 50;  // cycles, never scaled
// The shortest answer that carries a status has 13 bytes and empty data; one of 16 bytes gives the
// caller 3 bytes of data.
constexpr int kAnswerDataOffset = 13;

// Descriptor type and subtypes of the USB Video Class control interface, matched against bytes 1
// and 2 of a descriptor in walkDescriptors().
constexpr uint8_t kDescCsInterface = 0x24;
constexpr uint8_t kVcHeader = 1;
constexpr uint8_t kVcInputTerminal = 2;
constexpr uint8_t kVcProcessingUnit = 5;
constexpr uint8_t kVcExtensionUnit = 6;

// The device thread: the link's loop, restartable after a close and a new open.
class DeviceThread : public QThread {
public:
    explicit DeviceThread(UvcLink& link) : link_(link) { setObjectName(QStringLiteral("UvcDevice")); }

protected:
    // No event loop is started, so the thread ends as soon as the link's loop returns.
    void run() override { link_.run(); }

private:
    UvcLink& link_;
};

}  // namespace

// Only creates the thread object; nothing runs until open(). A null service is accepted here and
// makes open() return -1.
UvcLink::UvcLink(platform::UsbServiceRef service, DevMode mode, QObject* parent)
    : QObject(parent),
      devMode_(mode),
      service_(std::move(service)),
      thread_(std::make_unique<DeviceThread>(*this)) {
    setObjectName(QStringLiteral("UvcLink"));
}

UvcLink::~UvcLink() {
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

int UvcLink::open() {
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
    // The interface number and unit ids must be in place before the thread starts, as they go into
    // the wIndex of every request it makes.
    interfaceNumber_ = control->interfaceNumber();
    walkDescriptors(control->associatedDescriptors());
    const UsbVideoControl::OpenResult result = control->open();
    {
        std::lock_guard<std::mutex> lock(interfaceMutex_);
        usbInterface_ = std::shared_ptr<UsbVideoControl>(std::move(control));
    }
    // ExclusiveAccess does not count as a failure: the thread is started and requests are tried
    // over this interface as well.
    if (result != UsbVideoControl::OpenResult::Success &&
        result != UsbVideoControl::OpenResult::ExclusiveAccess) {
        return -1;
    }
    // Set again because a previous close() cleared it; otherwise the new thread would leave its
    // loop at once.
    running_ = true;
    linkDead_ = false;  // a fresh device thread carries frames again
    if (!manualCycles_) {
        thread_->start();
    }
    return 0;
}

// The descriptors come from the device: every read is bounded by the buffer and by each descriptor's own
// length, and a length below 2 ends the walk.
void UvcLink::walkDescriptors(const QByteArray& descriptors) {
    const auto* b = reinterpret_cast<const uint8_t*>(descriptors.constData());
    const int size = descriptors.size();
    int header = -1;
    for (int pos = 0; pos + 2 <= size;) {
        const int len = b[pos];
        if (len < 2 || pos + len > size) {
            break;
        }
        // Anything before the first class-specific descriptor, such as a standard interface
        // descriptor, is stepped over by its own length.
        if (b[pos + 1] == kDescCsInterface) {
            header = pos;
            break;
        }
        pos += len;
    }
    // The length test comes first, so the reads up to byte 6 below stay inside the header, which
    // the walk has already checked against the buffer.
    if (header < 0 || b[header] < 7 || b[header + 2] != kVcHeader) {
        return;
    }
    // Little-endian: bytes 0x10 0x01 give 0x0110.
    uvcVersion_ = uint16_t(b[header + 3] | (b[header + 4] << 8));
    const int total = b[header + 5] | (b[header + 6] << 8);
    // The header's total covers itself and the units behind it. With the header at 9, a total of
    // 51 and a buffer of 80 bytes the walk ends at 60; a total too large is cut to the buffer, and
    // one smaller than the header leaves nothing to walk.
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
                // The bitmap must lie inside its own descriptor: with a length of 18 and a control
                // size of 3, 15 + 3 fits exactly and bytes 15 to 17 are taken. Otherwise the
                // earlier bitmap stays.
                if (controlSize != 0 && 15 + controlSize <= len) {
                    ctControls_ = QByteArray(reinterpret_cast<const char*>(d + 15), controlSize);
                }
            } else if (d[2] == kVcProcessingUnit && len >= 8) {
                const int controlSize = d[7];
                // Unit id and bitmap are taken together or not at all, so a malformed unit leaves
                // the previous pair, at first id 2 and an empty bitmap.
                if (controlSize != 0 && 8 + controlSize <= len) {
                    puUnitId_ = d[3];
                    puControls_ = QByteArray(reinterpret_cast<const char*>(d + 8), controlSize);
                }
            } else if (d[2] == kVcExtensionUnit && len >= 4) {
                // With several extension units the last one wins; with none, the id keeps its
                // earlier value, initially 3.
                xuUnitId_ = d[3];
            }
        }
        pos += len;
    }
}

// Must be called from a thread other than the device thread, as a thread cannot wait for its own
// end.
void UvcLink::stopThread() {
    running_ = false;
    {
        // Taking the lock closes the gap between pauseFor() testing running_ and going to sleep; a
        // notify in that gap would be lost and the sleep would last its full time.
        std::lock_guard<std::mutex> lock(pauseMutex_);
        pauseCond_.notify_all();
    }
    if (thread_->isRunning()) {
        thread_->quit();
        // Every step of the loop is bounded, so the thread ends; it is never cut off while it may hold a
        // lock or sit inside a transfer.
        if (!thread_->wait(TimeScale::ms(kCloseWaitMs))) {
            qWarning() << "Device thread is still busy, waiting for it to end";
            thread_->wait();
        }
    }
}

void UvcLink::close() {
    stopThread();
    endGetFailureRun();
    if (devMode() == DevModeNet) {
        return;
    }
    std::shared_ptr<UsbVideoControl> control;
    {
        std::lock_guard<std::mutex> lock(interfaceMutex_);
        // Taken out under the lock but closed outside it: new requests find no interface and
        // return -1, while one in progress keeps the object alive through its own reference.
        control.swap(usbInterface_);
    }
    if (control) {
        control->close();
    }
}

bool UvcLink::isOpen() const {
    std::lock_guard<std::mutex> lock(interfaceMutex_);
    return usbInterface_ != nullptr;
}

std::shared_ptr<UsbVideoControl> UvcLink::usbInterface() const {
    std::lock_guard<std::mutex> lock(interfaceMutex_);
    return usbInterface_;
}

int UvcLink::unitControlRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t unitId, uint8_t selector,
                                uint8_t* data, uint16_t length) {
    // The local reference keeps the interface object alive to the end of the request, even if
    // close() runs meanwhile.
    const std::shared_ptr<UsbVideoControl> control = usbInterface();
    if (!control) {
        return -1;
    }
    platform::UsbDevRequest request;
    request.bmRequestType = bmRequestType;
    request.bRequest = bRequest;
    // Selector and unit id go into the high bytes: selector 2 gives wValue 0x0200, and unit 3 on
    // interface 1 gives wIndex 0x0301.
    request.wValue = uint16_t(selector << 8);
    request.wIndex = uint16_t((unitId << 8) | interfaceNumber_);
    request.wLength = length;
    request.data = data;
    const int moved = control->controlRequest(request);
    // Capped at the requested length, so a caller may use the result as a count of valid bytes in
    // its buffer.
    return moved < 0 ? -1 : std::min<int>(moved, length);
}

int UvcLink::xuControlRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t selector, uint8_t* data,
                              uint16_t length) {
    return unitControlRequest(bmRequestType, bRequest, xuUnitId_, selector, data, length);
}

// ---- sending -------------------------------------------------------------------------------------------

UvcLink::ErrorType UvcLink::checkBeforeSend(const ProtocolMsg::FrmPacket& frame) const {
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
UvcLink::PacketRef UvcLink::preparePacket(ProtocolMsg::FrmPacket& frame) {
    auto packet = std::make_shared<SendPacket>();
    // Sequence number and length are kept while the header is still in host form; rx_msg() later
    // compares this number with that of the parsed answer.
    packet->seq = protocolMsg_.nextSeq();
    frame.seq = packet->seq;
    packet->length = uint32_t(frame.length());
    ProtocolMsg::frmHeaderProcessForSend(frame);
    packet->frame = QByteArray(reinterpret_cast<const char*>(frame.bytes()), int(packet->length));
    return packet;
}

// failLink() runs under the same lock, so a non-blocking packet is either dropped by it or refused here.
// A blocking one is always taken: its caller removes it after its waits.
bool UvcLink::enqueue(const PacketRef& packet) {
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    if (linkDead_ && !packet->waiter) {
        return false;
    }
    if (packet->receiver) {
        watchReceiver(packet->receiver);
    }
    sendPackets_.append(packet);
    return true;
}

// A link whose device thread ended on a failed send still takes the frame: nothing carries it, and the
// caller hears of it as a time-out after both waits.
UvcLink::ErrorType UvcLink::sendMsgSync(ProtocolMsg::FrmPacket& frame, QByteArray& answer) {
    if (const ErrorType e = checkBeforeSend(frame)) {
        return e;
    }
    AnswerWaiter waiter;
    const PacketRef packet = preparePacket(frame);
    // Both pointers lead to objects of the calling thread, so the packet has to be off the list
    // before this method returns.
    packet->answer = &answer;
    packet->waiter = &waiter;
    enqueue(packet);

    auto waitDone = [&waiter] {
        // A fixed deadline on the steady clock, so neither spurious wake-ups nor changes of the
        // system time stretch the wait. An answer that came before the wait began is seen through
        // `done`.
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
                // Only the mark is cleared: the same bytes go out again under the same sequence
                // number, so an answer to either transmission is accepted.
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
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        done = waiter.done;
        result = waiter.result;
    }
    if (!done) {
        answer.clear();
        return TimeoutError;
    }
    // Status 5 from the camera is reported like a local time-out. The -1 that rx_msg() sets for a
    // missing status byte falls into the default case; there `answer` is not cleared here.
    switch (result) {
        case 0:
            return NoError;
        case 5:
            return TimeoutError;
        default:
            return StatusError;
    }
}

// NoError means queued, not answered. The slot is called only for an answer with status 0 and a
// known route; on an error status, too many polls or a dead link the request is dropped without a
// call to the receiver. A null receiver makes the frame leave the list once it is sent.
UvcLink::ErrorType UvcLink::sendMsgSyncNonBlock(ProtocolMsg::FrmPacket& frame,
                                                QSharedPointer<QString> slotName, QObject* receiver) {
    if (const ErrorType e = checkBeforeSend(frame)) {
        return e;
    }
    // An early refusal that uses up no sequence number; the deciding test is the one enqueue()
    // makes under the lock.
    if (linkDead_) {
        return SendError;
    }
    const PacketRef packet = preparePacket(frame);
    packet->receiver = receiver;
    packet->slotName = std::move(slotName);
    return enqueue(packet) ? NoError : SendError;
}

UvcLink::ErrorType UvcLink::sendMsgAsync(ProtocolMsg::FrmPacket& frame, bool needAck) {
    if (const ErrorType e = checkBeforeSend(frame)) {
        return e;
    }
    if (linkDead_) {
        return SendError;
    }
    // Bit 0x02 asks for an acknowledgement: flags 0x05 become 0x07 with it, and 0x07 become 0x05
    // without. Either way no one waits on the packet, so it leaves the list when it is sent.
    frame.flags = needAck ? uint8_t(frame.flags | 0x02) : uint8_t(frame.flags & ~0x02);
    return enqueue(preparePacket(frame)) ? NoError : SendError;
}

// Runs the transfer on the calling thread, past the queue. A failure is reported to this caller
// alone: it neither marks the link dead nor touches waiting frames.
UvcLink::ErrorType UvcLink::sendMsgAsyncDirectly(ProtocolMsg::FrmPacket& frame) {
    if (const ErrorType e = checkBeforeSend(frame)) {
        return e;
    }
    frame.seq = protocolMsg_.nextSeq();
    // The copy is converted, so the caller's frame stays in host form and gains only its sequence
    // number.
    ProtocolMsg::FrmPacket copy = frame;
    ProtocolMsg::frmHeaderProcessForSend(copy);
    const int moved = xuControlRequest(uvcreq::kRequestTypeSet, uvcreq::kSetCur, kCommandSelector,
                                       copy.bytes(), kMaxPayloadLen);
    if (moved != kMaxPayloadLen) {
        qWarning("UVC_SET failed, expected len %d != sended len %d, retry", kMaxPayloadLen, moved);
        return SendError;
    }
    return NoError;
}

// Counts requests already sent but still awaiting an answer as well as unsent frames.
int UvcLink::queuedPackets() const {
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    return sendPackets_.size();
}

// ---- receivers of non-blocking answers -----------------------------------------------------------------

// Called with sendMutex_ held. A receiver that goes away takes its pending requests with it, so an answer is
// never delivered to a destroyed object.
void UvcLink::watchReceiver(QObject* receiver) {
    if (receiverWatch_.contains(receiver)) {
        return;
    }
    const std::shared_ptr<ReceiverGate> gate = receiverGate_;
    // Holds its own reference to the gate, because it may run when the link is already gone;
    // `this` is touched only after the gate was found open and `busy` raised, which makes the
    // destructor wait.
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
    // Direct, so the purge runs in the destroying thread and is finished before the receiver's
    // memory is released.
    receiverWatch_.insert(receiver,
                          connect(receiver, &QObject::destroyed, this, onDestroyed, Qt::DirectConnection));
}

void UvcLink::purgeReceiver(QObject* receiver) {
    // A delivery in progress holds this lock, so it ends before the purge; later answers no longer
    // find the request.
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

// The device thread stopped on a failed send: nothing would ever carry the queued frames. Non-blocking ones
// are dropped and later ones refused; a blocking caller keeps its packet and times out after its waits.
void UvcLink::failLink() {
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    linkDead_ = true;
    for (auto it = sendPackets_.begin(); it != sendPackets_.end();) {
        if ((*it)->waiter) {
            ++it;
        } else {
            it = sendPackets_.erase(it);
        }
    }
}

// ---- the device thread ---------------------------------------------------------------------------------

void UvcLink::pauseFor(int ms) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseCond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_; });
}

void UvcLink::run() {
    if (devMode() == DevModeNet) {
        qCritical() << "Net mode not supported";
        return;
    }
    while (running_) {
        // While upgrading, nothing is sent or read; queued frames stay on the list until the mode
        // changes back.
        if (devMode() == DevModeUpgrading) {
            pauseFor(TimeScale::ms(kUpgradingSleepMs));
            continue;
        }
        pauseFor(TimeScale::ms(kCycleMs));
        // The pause may have ended because of a stop request, and no further transfer should start
        // then.
        if (!running_) {
            break;
        }
        if (!cycleOnce()) {
            break;
        }
    }
    endGetFailureRun();
}

void UvcLink::endGetFailureRun() {
    // Read and reset in one step, so the loop's end and close() cannot both report the same run. A
    // single failure was already logged by rx_msg(); five in a row give that first line and one
    // summary.
    const int failures = getFailures_.exchange(0);
    if (failures > 1) {
        qWarning("UVC_GET failed %d times in a row", failures);
    }
}

bool UvcLink::cycleOnce() {
    if (linkDead_) {
        return false;
    }
    // Tested again because the mode can change during the pause, and because manual cycles do not
    // pass through run().
    if (devMode() == DevModeUpgrading) {
        return true;
    }
    if (cycleHook_) {
        // Runs on the thread that carries the frames, so a blocking send from the hook would get
        // no answer and end in a time-out; frames it queues can leave in this same cycle.
        cycleHook_();
    }
    // Reading before sending means a frame sent in cycle 1 is counted in cycle 2 and first polled
    // for in cycle 3.
    rx_msg();
    return sendOne();
}

// Puts the first unsent frame on the wire: false when the transfer failed and the link is dead.
bool UvcLink::sendOne() {
    // The transfer always has the full length, so a shorter frame goes out padded with zeros.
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
            // Marked before the transfer while the lock is held; afterwards the packet may already
            // have been removed by its caller or purged.
            packet.sent = true;
            // Must go now, as rx_msg() drops only requests with a receiver and this one would stay
            // listed for good. Its bytes are already copied and the loop ends here, so the erased
            // iterator is not used again.
            if (!packet.answer && !packet.receiver) {
                sendPackets_.erase(it);
            }
            break;
        }
    }
    if (length == 0) {
        return true;
    }
    // The lock is released by now, so other threads can queue frames during the transfer.
    const int moved =
        xuControlRequest(uvcreq::kRequestTypeSet, uvcreq::kSetCur, kCommandSelector, buffer, kMaxPayloadLen);
    if (moved != kMaxPayloadLen) {
        qWarning("UVS_SET failed, expected len %d != sent len %d", length, moved);
        failLink();
        return false;
    }
    return true;
}

void UvcLink::rx_msg() {
    bool readDue = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sendMutex_);
        // Stops at the first request that is due: one read serves the cycle, and the counts of
        // requests behind it stand still until it leaves the list.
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
    const int moved = xuControlRequest(uvcreq::kRequestTypeGet, uvcreq::kGetCur, kCommandSelector,
                                       frame.bytes(), kMaxPayloadLen);
    if (moved < 0) {
        // A camera that left fails every poll until the resend finds it gone: one line for the whole run.
        if (getFailures_++ == 0) {
            qWarning() << "UVC_GET failed: " << moved;
        }
        return;
    }
    endGetFailureRun();
    const int check = ProtocolMsg::frmCheckAndParseForRecv(frame.bytes(), moved);
    // Taken as no answer yet: nothing is logged, the request stays listed and a later cycle polls
    // again.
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
    // The read may return an answer to a request other than the one that made it due, so the whole
    // list is searched; an answer whose request is gone matches nothing and is discarded.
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
            // The send lock is still held, so the caller cannot take its packet off the list and
            // destroy the waiter during this call.
            packet.waiter->cond.notify_all();
            ++it;
        } else if (packet.receiver) {
            parseRecvData(&frame, packet);
            // Removed whatever parseRecvData() made of the answer, so a request reaches its slot
            // at most once.
            it = sendPackets_.erase(it);
        } else {
            ++it;
        }
    }
}

void UvcLink::parseRecvData(ProtocolMsg::FrmPacket* frame, SendPacket& packet) {
    if (!frame) {
        return;
    }
    const int set = frame->cmdSet();
    const int id = frame->cmdId();
    // An answer without its status byte counts as an error response.
    const int status = frame->length() >= kAnswerDataOffset ? frame->status() : -1;
    const uint8_t* data = frame->answerData();
    // rx_msg() already holds this lock, which works only because the mutex is recursive. It also
    // keeps the route pointers below valid against setAnswerRoutes().
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    const AnswerRoute* setRoute = nullptr;
    const AnswerRoute* route = nullptr;
    for (const AnswerRoute& r : routes_) {
        if (r.set == set) {
            // Remembered apart from the full match, so the log can tell an unknown set from an
            // unknown id in a known set.
            setRoute = &r;
            if (r.id == id) {
                route = &r;
                break;
            }
        }
    }
    if (!setRoute) {
        qCritical() << "Unknown cmd set =" << set;
        return;
    }
    if (!route) {
        qCritical().noquote() << "Unknown cmd id =" << id
                              << QStringLiteral("in %1 cmd set").arg(setRoute->setName);
        return;
    }
    if (status != 0) {
        qCritical().noquote()
            << "Error response =" << status
            << QStringLiteral("in cmd set %1, cmd id %2").arg(route->setName, route->idName);
        return;
    }
    if (!packet.receiver || !packet.slotName) {
        return;
    }
    const QByteArray slot = packet.slotName->toUtf8();
    if (route->argc == 2) {
        // For a receiver living in another thread the call is queued there, so its slot does not
        // run under the send lock. The slot has to be invokable by name with exactly the route's
        // number of int arguments.
        QMetaObject::invokeMethod(packet.receiver, slot.constData(), Qt::AutoConnection,
                                  Q_ARG(int, data[route->dataByte[0]]), Q_ARG(int, data[route->dataByte[1]]));
    } else {
        QMetaObject::invokeMethod(packet.receiver, slot.constData(), Qt::AutoConnection,
                                  Q_ARG(int, data[route->dataByte[0]]));
    }
}

void UvcLink::setAnswerRoutes(std::vector<AnswerRoute> routes) {
    // Replaces the whole table; answers handled afterwards use the new routes, even for requests
    // queued earlier.
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    routes_ = std::move(routes);
}

void UvcLink::setCycleHook(std::function<void()> hook) {
    // Stored without a lock, so it belongs before open(), while no device thread reads it.
    cycleHook_ = std::move(hook);
}

bool UvcLink::isRunning() const {
    return thread_->isRunning();
}

// False until the thread has run once, and false again after a reopening starts it anew.
bool UvcLink::isFinished() const {
    return thread_->isFinished();
}

}  // namespace pc
}  // namespace zava
