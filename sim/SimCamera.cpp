#include "sim/SimCamera.h"

#include "sim/SimCrc.h"
#include "sim/SimTime.h"
#include "sim/handlers/SimHandlers.h"
#include "sim/usb/SimUsbBus.h"

#include <chrono>
#include <cstring>

namespace zava {
namespace sim {

using zava::pc::platform::UsbDevRequest;
namespace uvc = zava::pc::platform::uvc;

namespace {

// High byte first: 0x1234 is stored as 0x12, 0x34.
void putBe16(QByteArray& b, int offset, uint16_t v) {
    b[offset] = char(v >> 8);
    b[offset + 1] = char(v & 0xFF);
}

// Makes the checksum fit again after bytes were changed on purpose, so that the intended damage is
// the one that shows. Bytes 6 and 7 hold the checksum and are zeroed first, because it is
// calculated with them as zero.
void restoreCrc16(QByteArray& wire, int length) {
    wire[6] = wire[7] = 0;
    putBe16(wire, 6, SimCrc::crc16(reinterpret_cast<const uint8_t*>(wire.constData()), length));
}

}  // namespace

// The values that can change later are copied out of the configuration, which itself keeps serving
// the descriptors, location and interface number. The standard handlers go in last, when the
// handler maps exist; a later registration under the same key replaces them.
SimCamera::SimCamera(const SimCameraConfig& config)
    : config_(config),
      state_(config.state),
      openResult_(config.openResult),
      frameFaults_(config.frameFaults),
      transferFaults_(config.transferFaults),
      answerMode_(config.answerMode) {
    installStandardHandlers(*this);
}

SimCamera::~SimCamera() = default;

QByteArray SimCamera::descriptorBytes() const {
    return config_.descriptors.build();
}

// Applies to later opens; handles that are already open stay open.
void SimCamera::setOpenResult(OpenResult result) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    openResult_ = result;
}

bool SimCamera::isAttached() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return attached_;
}

int SimCamera::generation() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return generation_;
}

// The key includes the personality, so one command can behave differently, or be unknown, in
// another system. A second call with the same key replaces the first handler.
void SimCamera::setCommandHandler(SimPersonality personality, uint8_t set, uint16_t id,
                                  CommandHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    commandHandlers_[CommandKey{personality, set, id}] = std::move(handler);
}

// The personalities are listed by hand, so a new one must be added here to receive the shared
// handlers. The lock is taken separately for each registration.
void SimCamera::setCommandHandlerAll(uint8_t set, uint16_t id, const CommandHandler& handler) {
    for (SimPersonality p :
         {SimPersonality::MainSystem, SimPersonality::UpgradeSystem, SimPersonality::TransferProgram}) {
        setCommandHandler(p, set, id, handler);
    }
}

void SimCamera::setControlHandler(SimPersonality personality, SimUnit unit, uint8_t selector,
                                  ControlHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    controlHandlers_[ControlKey{personality, unit, selector}] = std::move(handler);
}

// The action runs without the lock, at the end of the transfer in progress. Queued outside a
// transfer, it waits for the next one to finish.
void SimCamera::afterTransfer(std::function<void()> action) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    deferred_.push_back(std::move(action));
}

// Does not change the personality itself: the bus applies the change as part of the restart. Since
// the restart is deferred, the current transfer still completes, and is traced, in the old system.
// A camera without a bus skips the restart.
void SimCamera::restartInto(SimPersonality next, int downMs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SimUsbBus* bus = bus_;
    const uint32_t location = config_.location;
    note(QStringLiteral("restart into the %1 system").arg(personalityName(next)));
    deferred_.push_back([bus, location, next, downMs] {
        if (bus) {
            bus->restart(location, downMs, [next](SimCameraState& s) { s.personality = next; });
        }
    });
}

// Text is kept only while dispatch is running, when current_ points to the trace entry; otherwise
// it is dropped. Several notes join up, as in "fault 2; answer queued".
void SimCamera::note(const QString& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (current_) {
        current_->note = current_->note.isEmpty() ? text : current_->note + QStringLiteral("; ") + text;
    }
}

// The list gets the bare reason, the trace entry the same text with a prefix. The reason is listed
// even when no transfer is there to carry the note.
void SimCamera::reject(const QString& why) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const QString text = QStringLiteral("rejected: ") + why;
    rejects_.append(why);
    note(text);
}

void SimCamera::addFrameFault(const SimFrameFault& fault) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    frameFaults_.append(fault);
}

void SimCamera::addTransferFault(const SimTransferFault& fault) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    transferFaults_.append(fault);
}

// Forgetting the withheld sequence numbers matters too: an AnswerOnlyResend fault added later must
// again hold back the first attempt. Answers already queued keep the damage done to them.
void SimCamera::clearFaults() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    frameFaults_.clear();
    transferFaults_.clear();
    unansweredSeqs_.clear();
}

void SimCamera::setAnswerMode(SimAnswerMode mode) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    answerMode_ = mode;
}

void SimCamera::setOpenHook(std::function<void(SimCamera&)> hook) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    openHook_ = std::move(hook);
}

void SimCamera::setTransferHook(std::function<void(SimCamera&, const SimTraceEntry&)> hook) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    transferHook_ = std::move(hook);
}

void SimCamera::clearAnswers() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    answers_.clear();
}

SimCameraState SimCamera::stateSnapshot() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return state_;
}

// The callback runs under the lock, so it must not wait for another thread that needs this camera.
void SimCamera::modify(const std::function<void(SimCameraState&)>& change) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    change(state_);
}

void SimCamera::withLock(const std::function<void(SimCamera&)>& fn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fn(*this);
}

QList<SimTraceEntry> SimCamera::trace() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return trace_;
}

QList<SimCommandRecord> SimCamera::commands() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return commands_;
}

QStringList SimCamera::rejects() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return rejects_;
}

// The running index is not reset, so entries recorded afterwards continue the old numbering.
void SimCamera::clearTrace() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    trace_.clear();
    commands_.clear();
    rejects_.clear();
}

// Counts answers that are still delayed as well as those ready to be fetched.
int SimCamera::pendingAnswers() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return int(answers_.size());
}

int SimCamera::openHandles() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return openHandles_;
}

// Can be read from another thread during a blocked transfer, because the wait there gives up the
// lock.
int SimCamera::blockedTransfers() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return blocked_;
}

void SimCamera::setCaptureDevice(std::shared_ptr<zava::pc::platform::CaptureDevice> device) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    captureDevice_ = std::move(device);
}

std::shared_ptr<zava::pc::platform::CaptureDevice> SimCamera::captureDevice() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return captureDevice_;
}

// ---- bus side

SimTraceEntry SimCamera::makeEntry(SimTraceEntry::Kind kind) const {
    SimTraceEntry e;
    e.timeUs = SimTime::nowUs();
    e.thread = QThread::currentThreadId();
    e.kind = kind;
    e.personality = state_.personality;
    e.generation = generation_;
    return e;
}

// Numbers follow the order of completion, not of start. A blocked transfer gets a higher index
// than an entry recorded during its wait, although its timeUs is earlier.
void SimCamera::record(SimTraceEntry& entry) {
    entry.index = nextIndex_++;
    trace_.append(entry);
}

// The new generation makes handles from before a restart stale. The notification wakes blocked
// transfers, which compare generations and so notice a restart even if the camera is already back.
void SimCamera::attached(SimUsbBus* bus, int generation) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bus_ = bus;
    attached_ = true;
    generation_ = generation;
    ++state_.bootCount;
    SimTraceEntry e = makeEntry(SimTraceEntry::Kind::Attach);
    record(e);
    changed_.notify_all();
}

// Open handles, queued answers and withheld sequence numbers are lost with the connection. Camera
// state, handlers, faults and trace survive it.
void SimCamera::detached() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    attached_ = false;
    openHandles_ = 0;
    answers_.clear();
    unansweredSeqs_.clear();
    SimTraceEntry e = makeEntry(SimTraceEntry::Kind::Detach);
    record(e);
    changed_.notify_all();
}

void SimCamera::busGone() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bus_ = nullptr;
}

// The result is settled and recorded before the hook runs, so what the hook changes affects the
// next open. The hook is copied under the lock and called outside it, which leaves the camera
// usable by other threads meanwhile.
SimCamera::OpenResult SimCamera::openHandle(int generation) {
    std::function<void(SimCamera&)> hook;
    OpenResult result;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        SimTraceEntry e = makeEntry(SimTraceEntry::Kind::Open);
        if (!attached_ || generation != generation_) {
            result = OpenResult::Failed;
            e.note = QStringLiteral("stale handle");
        } else {
            result = openResult_;
            if (result != OpenResult::Failed) {
                ++openHandles_;
            }
        }
        e.result = int(result);
        record(e);
        hook = openHook_;
    }
    if (hook) {
        hook(*this);
    }
    return result;
}

void SimCamera::closeHandle(int generation) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A late close from before a restart must not lower the count of the new connection; detached
    // has already set the old count to zero.
    if (attached_ && generation == generation_ && openHandles_ > 0) {
        --openHandles_;
    }
    SimTraceEntry e = makeEntry(SimTraceEntry::Kind::Close);
    record(e);
}

// Returns the first fault that fits. A negative selector fits every selector, and a negative times
// lasts until cleared. With skip 2 and times 1, two fitting transfers pass and the third is hit.
// While a fault is skipping, a later one in the list can still take the same transfer.
std::optional<SimTransferFault> SimCamera::takeTransferFault(bool set, uint8_t selector) {
    for (int i = 0; i < transferFaults_.size(); ++i) {
        SimTransferFault& f = transferFaults_[i];
        const bool direction = f.direction == SimTransferFault::Direction::Any ||
                               (f.direction == SimTransferFault::Direction::Set) == set;
        if (!direction || (f.selector >= 0 && f.selector != selector) || f.times == 0) {
            continue;
        }
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        // Copied before the removal, which would leave the reference f pointing at a removed
        // element.
        const SimTransferFault taken = f;
        if (f.times > 0 && --f.times == 0) {
            transferFaults_.removeAt(i);
        }
        return taken;
    }
    return std::nullopt;
}

// The calling thread must not already hold the lock: the blocking wait and runDeferred release it
// just once, and a recursive mutex held twice would stay locked.
int SimCamera::transfer(int generation, bool opened, const UsbDevRequest& request) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // Bit 7 gives the direction, set for device to host: 0xA1 reads and 0x21 writes.
    const bool in = request.bmRequestType & 0x80;
    SimTraceEntry entry = makeEntry(in ? SimTraceEntry::Kind::Get : SimTraceEntry::Kind::Set);
    entry.bmRequestType = request.bmRequestType;
    entry.bRequest = request.bRequest;
    // A wValue of 0x0200 means selector 2; a wIndex of 0x0301 means unit 3 on interface 1.
    entry.selector = uint8_t(request.wValue >> 8);
    entry.unitId = uint8_t(request.wIndex >> 8);
    entry.interfaceNumber = uint8_t(request.wIndex & 0xFF);
    entry.wLength = request.wLength;
    if (!in && request.data) {
        entry.data = QByteArray(reinterpret_cast<const char*>(request.data), request.wLength);
    }

    int result = -1;
    // Stale and unopened handles are turned away before a fault is looked up, so such calls do not
    // use one up.
    if (!attached_ || generation != generation_) {
        entry.note = QStringLiteral("stale handle: the device is not on the bus");
    } else if (!opened) {
        rejects_.append(QStringLiteral("interface not open"));
        entry.note = QStringLiteral("rejected: interface not open");
    } else {
        const std::optional<SimTransferFault> fault = takeTransferFault(!in, entry.selector);
        bool gone = false;
        if (fault && fault->kind == SimTransferFault::Kind::Block) {
            // The wait releases the lock, so other threads can detach the camera or use it.
            // Leaving the bus ends the wait early with a failure; after a plain timeout the
            // request is still served, just late.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(SimTime::ms(fault->value));
            ++blocked_;
            changed_.wait_until(lock, until, [&] { return !attached_ || generation != generation_; });
            --blocked_;
            gone = !attached_ || generation != generation_;
            entry.note = QStringLiteral("fault: blocked");
        }
        if (gone) {
            entry.note += QStringLiteral("; the device left the bus");
        } else if (fault && fault->kind == SimTransferFault::Kind::Fail) {
            entry.note = QStringLiteral("fault: transfer fails");
        } else {
            // Set after the blocking wait, because other transfers may run during it and their
            // notes must not land in this entry.
            current_ = &entry;
            result = dispatch(request, entry);
            // The request has already taken effect here; just the reported count changes. A
            // failure stays a failure.
            if (fault && fault->kind == SimTransferFault::Kind::ShortCount && result >= 0) {
                result = fault->value;
                note(QStringLiteral("fault: short count"));
            }
            current_ = nullptr;
        }
    }
    entry.result = result;
    // The scripted count may exceed the buffer, hence the limit to wLength. A count of 10 leaves
    // 10 bytes in the trace.
    if (in && request.data && result > 0) {
        entry.data =
            QByteArray(reinterpret_cast<const char*>(request.data), qMin<int>(result, request.wLength));
    }
    // Recorded before the deferred actions, so a restart's detach entry follows the transfer that
    // asked for it.
    record(entry);
    const auto hook = transferHook_;
    runDeferred(lock);
    if (hook) {
        hook(*this, entry);
    }
    return result;
}

// Returns with the lock released. The swap empties the list first, so an action that defers more
// work leaves it for the next transfer instead of extending this loop.
void SimCamera::runDeferred(std::unique_lock<std::recursive_mutex>& lock) {
    std::vector<std::function<void()>> actions;
    actions.swap(deferred_);
    lock.unlock();
    for (auto& action : actions) {
        action();
    }
}

// Unit 0 is refused because UVC uses it for the interface itself. The processing unit is optional,
// so its id is compared only if the descriptors have one.
std::optional<SimUnit> SimCamera::unitFor(uint8_t unitId) const {
    const SimDescriptors& d = config_.descriptors;
    if (unitId == 0) {
        return std::nullopt;
    }
    if (unitId == d.cameraTerminalId) {
        return SimUnit::CameraTerminal;
    }
    if (d.processingUnitId && unitId == *d.processingUnitId) {
        return SimUnit::ProcessingUnit;
    }
    if (unitId == d.commandUnitId()) {
        return SimUnit::ExtensionUnit;
    }
    return std::nullopt;
}

// Checks from the general to the specific; the first mismatch is noted and returns -1, so one bad
// request gives one reason.
int SimCamera::dispatch(const UsbDevRequest& request, SimTraceEntry& entry) {
    const bool in = request.bmRequestType & 0x80;
    if (request.bmRequestType != uvc::kRequestTypeSet && request.bmRequestType != uvc::kRequestTypeGet) {
        reject(QStringLiteral("request type 0x%1").arg(request.bmRequestType, 2, 16, QLatin1Char('0')));
        return -1;
    }
    // The GET requests are numbered without gaps from 0x81 to 0x87 in UVC, so a range check covers
    // them.
    if ((!in && request.bRequest != uvc::kSetCur) ||
        (in && (request.bRequest < uvc::kGetCur || request.bRequest > uvc::kGetDef))) {
        reject(QStringLiteral("request 0x%1").arg(request.bRequest, 2, 16, QLatin1Char('0')));
        return -1;
    }
    if (entry.interfaceNumber != config_.interfaceNumber) {
        reject(QStringLiteral("interface number %1").arg(entry.interfaceNumber));
        return -1;
    }
    // The selector sits in the high byte and the low byte must be zero: 0x0200 passes, 0x0201 is
    // refused.
    if (request.wValue & 0xFF) {
        reject(QStringLiteral("wValue 0x%1").arg(request.wValue, 4, 16, QLatin1Char('0')));
        return -1;
    }
    // From here on a null buffer implies length 0, and the branches below that write to the buffer
    // require an exact non-zero length.
    if (!request.data && request.wLength > 0) {
        reject(QStringLiteral("no buffer"));
        return -1;
    }
    const std::optional<SimUnit> unit = unitFor(entry.unitId);
    if (!unit) {
        reject(QStringLiteral("unit id %1").arg(entry.unitId));
        return -1;
    }
    // What a UVC driver asks before it moves an extension-unit control: 60-byte blocks, GET and SET.
    if (*unit == SimUnit::ExtensionUnit && entry.selector >= 1 && entry.selector <= 7 &&
        (request.bRequest == uvc::kGetLen || request.bRequest == uvc::kGetInfo)) {
        const bool len = request.bRequest == uvc::kGetLen;
        if (request.wLength != (len ? 2 : 1)) {
            reject(QStringLiteral("length %1 of GET_%2").arg(request.wLength).arg(len ? "LEN" : "INFO"));
            return -1;
        }
        // The length is sent low byte first, 60 then 0. In the info byte, bit 0 stands for GET and
        // bit 1 for SET.
        request.data[0] = len ? uint8_t(kBlockSize) : uint8_t(0x03);
        if (len) {
            request.data[1] = 0;
        }
        return request.wLength;
    }
    if (*unit == SimUnit::ExtensionUnit && entry.selector == kCommandSelector) {
        if (request.bRequest != uvc::kSetCur && request.bRequest != uvc::kGetCur) {
            reject(QStringLiteral("request 0x%1 on the command channel")
                       .arg(request.bRequest, 2, 16, QLatin1Char('0')));
            return -1;
        }
        if (request.wLength != kBlockSize) {
            reject(QStringLiteral("length %1 on the command channel").arg(request.wLength));
            return -1;
        }
        return in ? commandGet(request.data, entry) : commandSet(request.data, entry);
    }
    const auto handler = controlHandlers_.find(ControlKey{state_.personality, *unit, entry.selector});
    if (handler == controlHandlers_.end()) {
        reject(QStringLiteral("selector %1 of unit %2 in the %3 system")
                   .arg(entry.selector)
                   .arg(entry.unitId)
                   .arg(personalityName(state_.personality)));
        return -1;
    }
    SimControlRequest control;
    control.unit = *unit;
    control.unitId = entry.unitId;
    control.selector = entry.selector;
    control.bRequest = request.bRequest;
    control.in = in;
    control.wLength = request.wLength;
    control.data = request.data;
    // Runs a copy, because the handler may register a replacement for itself, which would destroy
    // the function while it runs.
    const ControlHandler fn = handler->second;
    return fn(*this, control);
}

// A refused frame still returns the full block size: the USB transfer worked, and the host notices
// the refusal by the missing answer. The reason is found in the rejects and the trace.
int SimCamera::commandSet(const uint8_t* data, SimTraceEntry& entry) {
    entry.framed = true;
    SimFrame frame;
    const SimFrame::Check check = SimFrame::decode(data, kBlockSize, &frame);
    entry.frameCheck = check;
    if (check != SimFrame::Valid) {
        reject(QStringLiteral("frame check %1").arg(int(check)));
        return kBlockSize;
    }
    entry.seq = frame.seq;
    entry.flags = frame.flags;
    entry.set = frame.set;
    entry.id = frame.id;
    if (frame.isResponse()) {
        reject(QStringLiteral("response frame from the host"));
        return kBlockSize;
    }
    // A host always sends version 0, with flags bit 4 set.
    if (frame.version != 0) {
        reject(QStringLiteral("frame version %1 from the host").arg(frame.version));
        return kBlockSize;
    }
    if (!(frame.flags & 0x10)) {
        reject(QStringLiteral("flags 0x%1 without bit 4").arg(frame.flags, 2, 16, QLatin1Char('0')));
        return kBlockSize;
    }
    // The receiver must equal the command set, with one exception: set 8 id 0x002 needs receiver
    // 8, but set 8 id 0x001 needs receiver 1.
    const uint8_t module = (frame.set == 8 && frame.id == 0x001) ? 1 : frame.set;
    if (frame.sender() != 0x0E || frame.receiver() != module) {
        reject(QStringLiteral("addr 0x%1 for set %2 id 0x%3")
                   .arg(frame.addr, 2, 16, QLatin1Char('0'))
                   .arg(frame.set)
                   .arg(frame.id, 3, 16, QLatin1Char('0')));
        return kBlockSize;
    }

    SimCommandRecord command;
    command.personality = state_.personality;
    command.seq = frame.seq;
    command.flags = frame.flags;
    command.addr = frame.addr;
    command.set = frame.set;
    command.id = frame.id;
    command.payload = frame.payload;

    SimReply reply;
    const auto handler = commandHandlers_.find(CommandKey{state_.personality, frame.set, frame.id});
    if (handler == commandHandlers_.end()) {
        reject(QStringLiteral("unknown command set %1 id 0x%2 in the %3 system")
                   .arg(frame.set)
                   .arg(frame.id, 3, 16, QLatin1Char('0'))
                   .arg(personalityName(state_.personality)));
        // An unknown command gets an error status rather than silence, provided the host asked for
        // an answer.
        reply = SimReply::error(1);
    } else {
        const CommandHandler fn = handler->second;
        reply = fn(*this, frame);
    }
    // Says that an answer was due. A frame fault in queueAnswer can still withhold it, and the
    // record keeps saying true.
    command.answered = frame.wantsAnswer() && reply.answer;
    command.status = reply.status;
    commands_.append(command);
    if (command.answered) {
        queueAnswer(frame, module, reply);
    } else {
        note(QStringLiteral("no answer"));
    }
    return kBlockSize;
}

void SimCamera::queueAnswer(const SimFrame& request, uint8_t module, SimReply reply) {
    SimFrame answer = SimFrame::response(request, module, reply.status, reply.data);
    bool drop = false;
    int delayGets = 0;
    qint64 readyAtUs = 0;
    QList<SimFrameFault::Kind> wire;
    for (int i = 0; i < frameFaults_.size();) {
        SimFrameFault& f = frameFaults_[i];
        if (f.times == 0 || !f.matches(request.set, request.id)) {
            ++i;
            continue;
        }
        bool consume = true;
        switch (f.kind) {
            case SimFrameFault::Kind::Status:
                answer.payload[0] = char(f.value);
                break;
            case SimFrameFault::Kind::NoAnswer:
                drop = true;
                break;
            case SimFrameFault::Kind::AnswerOnlyResend:
                if (!unansweredSeqs_.contains(request.seq)) {
                    unansweredSeqs_.append(request.seq);
                    drop = true;
                    consume = false;
                } else {
                    unansweredSeqs_.removeAll(request.seq);
                }
                break;
            case SimFrameFault::Kind::DelayGets:
                delayGets = f.value;
                break;
            case SimFrameFault::Kind::DelayMs:
                readyAtUs = SimTime::nowUs() + qint64(SimTime::ms(f.value)) * 1000;
                break;
            case SimFrameFault::Kind::WrongSeq:
                answer.seq = uint16_t(answer.seq + 1);
                break;
            case SimFrameFault::Kind::RequestFrame:
                answer.flags = uint8_t(answer.flags & ~0x01);
                break;
            case SimFrameFault::Kind::WrongReceiver:
                answer.addr = uint8_t(module << 4 | 0x01);
                break;
            case SimFrameFault::Kind::Version2:
                answer.version = 2;
                break;
            case SimFrameFault::Kind::TruncateData:
                answer.payload = answer.payload.left(1 + qMax(0, f.value));
                break;
            case SimFrameFault::Kind::HeaderOnly:
                answer.payload.clear();
                break;
            case SimFrameFault::Kind::BadCrc8:
                answer.version = 2;
                wire.append(f.kind);
                break;
            case SimFrameFault::Kind::BadCrc16:
            case SimFrameFault::Kind::BadHead:
            case SimFrameFault::Kind::LengthBeyond:
            case SimFrameFault::Kind::LengthBelowHeader:
                wire.append(f.kind);
                break;
        }
        note(QStringLiteral("fault %1").arg(int(f.kind)));
        if (consume && f.times > 0 && --f.times == 0) {
            frameFaults_.removeAt(i);
        } else {
            ++i;
        }
    }
    if (drop) {
        note(QStringLiteral("answer withheld"));
        return;
    }
    QByteArray bytes = answer.encode();
    for (SimFrameFault::Kind kind : wire) {
        switch (kind) {
            case SimFrameFault::Kind::BadCrc16:
                bytes[7] = char(bytes[7] ^ 0x5A);
                break;
            case SimFrameFault::Kind::BadCrc8:
                bytes[8] = char(bytes[8] ^ 0x5A);
                restoreCrc16(bytes, bytes.size());
                break;
            case SimFrameFault::Kind::BadHead:
                bytes[0] = char(0x55);
                break;
            case SimFrameFault::Kind::LengthBeyond:
                bytes[1] = char((bytes[1] & 0xF0) | 0x00);
                bytes[2] = char(kBlockSize + 1);
                break;
            case SimFrameFault::Kind::LengthBelowHeader:
                bytes[1] = char(bytes[1] & 0xF0);
                bytes[2] = char(5);
                restoreCrc16(bytes, 5);
                break;
            default:
                break;
        }
    }
    bytes = bytes.left(kBlockSize).leftJustified(kBlockSize, '\0');
    if (answerMode_ == SimAnswerMode::LatestOnly) {
        answers_.clear();
    }
    // The firmware's answer buffer holds a few frames: answers nobody fetched (the shell lines of a text
    // upload ask for one each) give way to new ones instead of piling up ahead of them.
    while (answers_.size() >= kAnswerDepth) {
        answers_.pop_front();
        note(QStringLiteral("oldest answer dropped"));
    }
    answers_.push_back(PendingAnswer{bytes, delayGets, readyAtUs});
    note(QStringLiteral("answer queued"));
}

// Having nothing to deliver is no error: the host receives a full block of zeros and has to ask
// again.
int SimCamera::commandGet(uint8_t* data, SimTraceEntry& entry) {
    entry.framed = true;
    std::memset(data, 0, kBlockSize);
    if (answers_.empty()) {
        note(QStringLiteral("nothing waiting"));
        return kBlockSize;
    }
    PendingAnswer& head = answers_.front();
    // An answer needs both its GET count and its time to have passed. With a delay of 2 GETs, two
    // reads return zeros and the third gets the answer. Answers behind the first wait even if they
    // are ready themselves.
    if (head.getsBeforeReady > 0 || head.readyAtUs > SimTime::nowUs()) {
        head.getsBeforeReady = qMax(0, head.getsBeforeReady - 1);
        note(QStringLiteral("answer not ready"));
        return kBlockSize;
    }
    std::memcpy(data, head.bytes.constData(), size_t(qMin(kBlockSize, head.bytes.size())));
    // Copied before pop_front, which destroys the element head refers to.
    const QByteArray bytes = head.bytes;
    answers_.pop_front();
    SimFrame frame;
    entry.frameCheck = SimFrame::decode(bytes, &frame);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.constData());
    // Read straight from the bytes, so the trace shows these fields even when the decode above
    // fails on a damaged answer. Bytes 0x81, 0x05 at 10 and 11 mean set 8, id 0x105.
    entry.flags = b[3];
    entry.seq = uint16_t(b[4] << 8 | b[5]);
    entry.set = uint8_t(b[10] >> 4);
    entry.id = uint16_t((b[10] & 0x0F) << 8 | b[11]);
    note(QStringLiteral("answer taken"));
    return kBlockSize;
}

}  // namespace sim
}  // namespace zava
