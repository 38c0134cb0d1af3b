#pragma once

#include "platform/usb/UsbService.h"
#include "platform/usb/UsbVideoControl.h"
#include "uvc/ProtocolMsg.h"
#include "uvc/UvcTransfer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace zava {
namespace pc {

// The command link of one camera: its video-control interface, the queue of frames, the device thread that
// carries one frame and one answer read over extension-unit selector 2 every 20 ms, resend and drop, and the
// delivery of answers into a waiting caller's buffer or to a named slot of a receiver. The camera object is
// its client: it fills the table that routes non-blocking answers and hands work to the device thread.
//
// Threads: the device thread runs run(); blocking sends come from the device-list thread and the upgrade
// workers, non-blocking ones from the GUI. The link alone owns the device thread.
class UvcLink : public QObject {
    Q_OBJECT

public:
    enum DevMode { DevModeUvc = 0, DevModeNet = 1, DevModeUpgrading = 2 };
    Q_ENUM(DevMode)

    enum ErrorType {
        NoError = 0,
        NetModeError = 1,
        NotOpenError = 2,
        LengthError = 3,
        SendError = 4,
        TimeoutError = 5,
        StatusError = 6,
    };
    Q_ENUM(ErrorType)

    // The waiter of one blocking send.
    struct AnswerWaiter {
        int result = 0;
        bool done = false;
        std::mutex mutex;
        std::condition_variable cond;
    };

    // One queued frame.
    struct SendPacket {
        QByteArray frame;  // the frame's length bytes in wire order
        uint32_t length = 0;
        uint16_t seq = 0;
        bool sent = false;
        QByteArray* answer = nullptr;    // blocking sends only
        AnswerWaiter* waiter = nullptr;  // blocking sends only
        QObject* receiver = nullptr;     // non-blocking sends only
        QSharedPointer<QString> slotName;
        uint32_t polls = 0;
    };

    // Where the answer to a non-blocking request goes: the receiver's slot gets `argc` ints, the answer data
    // bytes at `dataByte`. The names are those of the log lines.
    struct AnswerRoute {
        int set = 0;
        const char* setName = "";
        int id = 0;
        const char* idName = "";
        int argc = 1;
        int dataByte[2] = {0, 0};
    };

    static constexpr int kMaxPayloadLen = ProtocolMsg::kMaxFrameLen;
    static constexpr uint8_t kCommandSelector = 2;

    UvcLink(platform::UsbServiceRef service, DevMode mode, QObject* parent = nullptr);
    ~UvcLink() override;

    // Opens the video-control interface, learns the unit ids and starts the device thread: 0, or -1.
    int open();
    void close();
    bool isOpen() const;

    ErrorType sendMsgSync(ProtocolMsg::FrmPacket& frame, QByteArray& answer);
    ErrorType sendMsgSyncNonBlock(ProtocolMsg::FrmPacket& frame, QSharedPointer<QString> slotName,
                                  QObject* receiver);
    ErrorType sendMsgAsync(ProtocolMsg::FrmPacket& frame, bool needAck);
    ErrorType sendMsgAsyncDirectly(ProtocolMsg::FrmPacket& frame);

    // The client's table for non-blocking answers; a set with no route is unknown.
    void setAnswerRoutes(std::vector<AnswerRoute> routes);
    // Work the client hands to the device thread: run at the start of every cycle that is not idle.
    void setCycleHook(std::function<void()> hook);

    DevMode devMode() const { return devMode_.load(); }
    void setDevMode(DevMode mode) { devMode_.store(mode); }
    platform::UsbServiceRef service() const { return service_; }

    // Unit ids and control bitmaps found by open().
    uint8_t interfaceNumber() const { return interfaceNumber_; }
    uint8_t ctUnitId() const { return ctUnitId_; }
    uint8_t puUnitId() const { return puUnitId_; }
    uint8_t xuUnitId() const { return xuUnitId_; }
    uint16_t uvcVersion() const { return uvcVersion_; }
    QByteArray ctControls() const { return ctControls_; }
    QByteArray puControls() const { return puControls_; }

    // One control request to a unit of the video-control interface: the moved count, or -1 (also when the
    // interface is not open). Safe from any thread.
    int unitControlRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t unitId, uint8_t selector,
                           uint8_t* data, uint16_t length);
    // The same on the extension unit.
    int xuControlRequest(uint8_t bmRequestType, uint8_t bRequest, uint8_t selector, uint8_t* data,
                         uint16_t length);

    // Tests drive the device thread's cycles by hand: open() then starts no thread, and every call runs one
    // cycle without its sleep. Set before open().
    void setManualCycles(bool manual) { manualCycles_ = manual; }
    // One cycle of the device thread after its sleep: false when a failed send ended the thread.
    bool cycleOnce();
    int queuedPackets() const;
    // The device thread's state.
    bool isRunning() const;
    bool isFinished() const;

    // The device thread's body, one receive poll, and the delivery of one non-blocking answer.
    void run();
    void rx_msg();
    void parseRecvData(ProtocolMsg::FrmPacket* frame, SendPacket& packet);

private:
    using PacketRef = std::shared_ptr<SendPacket>;

    ErrorType checkBeforeSend(const ProtocolMsg::FrmPacket& frame) const;
    PacketRef preparePacket(ProtocolMsg::FrmPacket& frame);
    bool enqueue(const PacketRef& packet);
    bool sendOne();
    void watchReceiver(QObject* receiver);
    void purgeReceiver(QObject* receiver);
    void failLink();
    // Logs the length of a run of failed answer reads, if there was one, and starts counting anew.
    void endGetFailureRun();
    // Sleeps up to `ms` (already scaled); returns early when the thread is asked to stop.
    void pauseFor(int ms);
    std::shared_ptr<platform::UsbVideoControl> usbInterface() const;
    void walkDescriptors(const QByteArray& descriptors);
    void stopThread();

    std::atomic<DevMode> devMode_;
    const platform::UsbServiceRef service_;
    mutable std::mutex interfaceMutex_;
    std::shared_ptr<platform::UsbVideoControl> usbInterface_;
    uint8_t interfaceNumber_ = 0;
    uint8_t ctUnitId_ = 1;
    uint8_t puUnitId_ = 2;
    uint8_t xuUnitId_ = 3;
    uint16_t uvcVersion_ = 0;
    QByteArray ctControls_;
    QByteArray puControls_;

    QList<PacketRef> sendPackets_;
    mutable std::recursive_mutex sendMutex_;
    std::vector<AnswerRoute> routes_;  // under sendMutex_
    QHash<QObject*, QMetaObject::Connection> receiverWatch_;
    // Lets a receiver destroyed on another thread finish its purge before this object goes, or skip it
    // once this object is on its way out; shared because the watch connection may outlive the object.
    struct ReceiverGate {
        std::mutex mutex;
        std::condition_variable idle;
        bool open = true;
        int busy = 0;
    };
    std::shared_ptr<ReceiverGate> receiverGate_ = std::make_shared<ReceiverGate>();
    ProtocolMsg protocolMsg_;
    std::atomic<bool> running_{true};
    std::atomic<bool> linkDead_{false};
    std::atomic<int> getFailures_{0};  // failed answer reads in a row
    bool manualCycles_ = false;
    std::mutex pauseMutex_;
    std::condition_variable pauseCond_;
    std::function<void()> cycleHook_;
    std::unique_ptr<QThread> thread_;
};

}  // namespace pc
}  // namespace zava
