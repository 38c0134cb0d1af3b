#pragma once

#include "platform/usb/UsbDevRequest.h"
#include "platform/usb/UsbVideoControl.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimCameraState.h"
#include "sim/SimFaults.h"
#include "sim/SimFrame.h"
#include "sim/SimTraceEntry.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <typeindex>
#include <unordered_map>

namespace zava {
namespace pc {
namespace platform {
class CaptureDevice;
}
}  // namespace pc
}  // namespace zava

namespace zava {
namespace sim {

class SimUsbBus;

// The unit a control request addresses, found from its unit id.
enum class SimUnit { CameraTerminal, ProcessingUnit, ExtensionUnit };

// The camera's answer to one framed command.
struct SimReply {
    bool answer = true;  // false: the firmware sends nothing back even when asked
    uint8_t status = 0;
    QByteArray data;

    static SimReply ok(const QByteArray& data = QByteArray()) { return {true, 0, data}; }
    static SimReply error(uint8_t status) { return {true, status, QByteArray()}; }
    static SimReply none() { return {false, 0, QByteArray()}; }
};

// One control request other than the command channel, as a handler sees it.
struct SimControlRequest {
    SimUnit unit = SimUnit::ExtensionUnit;
    uint8_t unitId = 0;
    uint8_t selector = 0;
    uint8_t bRequest = 0;
    bool in = false;  // GET_*
    uint16_t wLength = 0;
    uint8_t* data = nullptr;
};

// The firmware of one camera: answers every exchange from its state, strictly. It persists across restarts;
// each stay on the bus is one generation, and handles from an earlier generation are stale.
//
// Handlers run on the calling thread with the camera's lock held: they may use state(), ext() and
// afterTransfer(), and must not call into the bus (afterTransfer() is for that).
class SimCamera : public std::enable_shared_from_this<SimCamera> {
public:
    using CommandHandler = std::function<SimReply(SimCamera&, const SimFrame&)>;
    using ControlHandler = std::function<int(SimCamera&, SimControlRequest&)>;
    using OpenResult = zava::pc::platform::UsbVideoControl::OpenResult;

    static constexpr uint8_t kCommandSelector = 2;
    static constexpr int kBlockSize = 60;

    explicit SimCamera(const SimCameraConfig& config);
    ~SimCamera();
    SimCamera(const SimCamera&) = delete;
    SimCamera& operator=(const SimCamera&) = delete;

    // ---- on the bus
    uint32_t location() const { return config_.location; }
    uint16_t vendorId() const { return config_.vendorId; }
    std::optional<uint16_t> productId() const { return config_.productId; }
    QString name() const { return config_.name; }
    bool hasVideoControl() const { return config_.hasVideoControl; }
    uint8_t interfaceNumber() const { return config_.interfaceNumber; }
    const SimDescriptors& descriptors() const { return config_.descriptors; }
    const QJsonObject& extra() const { return config_.extra; }
    QByteArray descriptorBytes() const;
    void setOpenResult(OpenResult result);
    bool isAttached() const;
    int generation() const;

    // ---- handler tables, one per personality (a later registration replaces an earlier one)
    void setCommandHandler(SimPersonality personality, uint8_t set, uint16_t id, CommandHandler handler);
    void setControlHandler(SimPersonality personality, SimUnit unit, uint8_t selector,
                           ControlHandler handler);
    // The same handler in every personality.
    void setCommandHandlerAll(uint8_t set, uint16_t id, const CommandHandler& handler);

    // ---- for handlers (under the camera's lock)
    SimCameraState& state() { return state_; }
    // Per-camera state of a handler file, created on first use; lives as long as the camera.
    template <class T>
    T& ext() {
        std::shared_ptr<void>& slot = ext_[std::type_index(typeid(T))];
        if (!slot) {
            slot = std::make_shared<T>();
        }
        return *static_cast<T*>(slot.get());
    }
    // Runs once the current transfer has returned, without the camera's lock.
    void afterTransfer(std::function<void()> action);
    // Leaves the bus after the current transfer and comes back after `downMs` camera ms (negative: never)
    // running `next`.
    void restartInto(SimPersonality next, int downMs);
    // Adds a note to the current exchange's trace entry; "rejected: ..." notes are also kept in rejects().
    void note(const QString& text);
    void reject(const QString& why);

    // ---- fault knobs
    void addFrameFault(const SimFrameFault& fault);
    void addTransferFault(const SimTransferFault& fault);
    void clearFaults();
    void setAnswerMode(SimAnswerMode mode);
    // Called (without locks) each time the app opens the video-control interface.
    void setOpenHook(std::function<void(SimCamera&)> hook);
    // Called (without locks, on the transferring thread) after each control transfer with its trace entry;
    // places an event exactly after the k-th exchange.
    void setTransferHook(std::function<void(SimCamera&, const SimTraceEntry&)> hook);
    // Drops unread answers (a real camera loses them when it restarts).
    void clearAnswers();

    // ---- inspection (thread-safe)
    SimCameraState stateSnapshot() const;
    void modify(const std::function<void(SimCameraState&)>& change);
    // Runs `fn` under the camera's lock, for handler-file state kept with ext().
    void withLock(const std::function<void(SimCamera&)>& fn);
    QList<SimTraceEntry> trace() const;
    QList<SimCommandRecord> commands() const;
    QStringList rejects() const;
    void clearTrace();
    int pendingAnswers() const;
    int openHandles() const;
    // Transfers stalled by a Block fault right now.
    int blockedTransfers() const;

    // ---- capture device of this camera, filled by the capture side of the simulator
    void setCaptureDevice(std::shared_ptr<zava::pc::platform::CaptureDevice> device);
    std::shared_ptr<zava::pc::platform::CaptureDevice> captureDevice() const;

    // ---- used by the bus and the handles
    void attached(SimUsbBus* bus, int generation);
    void detached();
    void busGone();
    OpenResult openHandle(int generation);
    void closeHandle(int generation);
    int transfer(int generation, bool opened, const zava::pc::platform::UsbDevRequest& request);

private:
    struct PendingAnswer {
        QByteArray bytes;
        int getsBeforeReady = 0;
        qint64 readyAtUs = 0;
    };
    struct ControlKey {
        SimPersonality personality;
        SimUnit unit;
        uint8_t selector;
        bool operator<(const ControlKey& o) const {
            return std::tie(personality, unit, selector) < std::tie(o.personality, o.unit, o.selector);
        }
    };
    struct CommandKey {
        SimPersonality personality;
        uint8_t set;
        uint16_t id;
        bool operator<(const CommandKey& o) const {
            return std::tie(personality, set, id) < std::tie(o.personality, o.set, o.id);
        }
    };

    SimTraceEntry makeEntry(SimTraceEntry::Kind kind) const;
    void record(SimTraceEntry& entry);
    std::optional<SimTransferFault> takeTransferFault(bool set, uint8_t selector);
    int dispatch(const zava::pc::platform::UsbDevRequest& request, SimTraceEntry& entry);
    int commandSet(const uint8_t* data, SimTraceEntry& entry);
    int commandGet(uint8_t* data, SimTraceEntry& entry);
    void queueAnswer(const SimFrame& request, uint8_t module, SimReply reply);
    std::optional<SimUnit> unitFor(uint8_t unitId) const;
    void runDeferred(std::unique_lock<std::recursive_mutex>& lock);

    const SimCameraConfig config_;
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    SimCameraState state_;
    OpenResult openResult_;
    SimUsbBus* bus_ = nullptr;
    bool attached_ = false;
    int generation_ = 0;
    int openHandles_ = 0;
    int blocked_ = 0;

    std::map<CommandKey, CommandHandler> commandHandlers_;
    std::map<ControlKey, ControlHandler> controlHandlers_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> ext_;

    QList<SimFrameFault> frameFaults_;
    QList<SimTransferFault> transferFaults_;
    QList<uint16_t> unansweredSeqs_;  // for AnswerOnlyResend
    SimAnswerMode answerMode_ = SimAnswerMode::Fifo;
    static constexpr size_t kAnswerDepth = 8;
    std::deque<PendingAnswer> answers_;
    std::function<void(SimCamera&)> openHook_;
    std::function<void(SimCamera&, const SimTraceEntry&)> transferHook_;
    std::vector<std::function<void()>> deferred_;

    QList<SimTraceEntry> trace_;
    QList<SimCommandRecord> commands_;
    QStringList rejects_;
    qint64 nextIndex_ = 0;
    SimTraceEntry* current_ = nullptr;

    std::shared_ptr<zava::pc::platform::CaptureDevice> captureDevice_;
};

}  // namespace sim
}  // namespace zava
