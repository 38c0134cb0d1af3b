// The camera side of the link is outside input: received frames, the class-specific descriptors and the
// answers the device thread reads back. The first byte picks which one the rest of the input feeds.
#include "platform/usb/UsbService.h"
#include "platform/usb/UsbVideoControl.h"
#include "uvc/ProtocolMsg.h"
#include "uvc/UvcDevice.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zava::pc;

namespace {

// Plays the camera's control interface from two fixed byte arrays: one is what a descriptor walk
// sees, the other is the reply to read requests, so the fuzzer's input takes the place of the
// hardware.
class FuzzControl : public platform::UsbVideoControl {
public:
    FuzzControl(QByteArray descriptors, QByteArray answer)
        : descriptors_(std::move(descriptors)), answer_(answer) {}
    uint8_t interfaceNumber() const override { return 0; }
    QByteArray associatedDescriptors() const override { return descriptors_; }
    OpenResult open() override { return OpenResult::Success; }
    int controlRequest(const platform::UsbDevRequest& r) override {
        // 0xA1 marks a class request to the interface with data coming from the device, that is, a
        // read. The copy is cut to wLength: a 60-byte answer to a 13-byte request returns 13, a
        // 3-byte answer returns 3.
        if (r.bmRequestType == 0xA1) {
            const int n = std::min<int>(answer_.size(), r.wLength);
            std::memcpy(r.data, answer_.constData(), size_t(n));
            return n;
        }
        // Other requests claim their full wLength as transferred, so writes to this camera
        // succeed.
        return r.wLength;
    }
    void close() override {}

private:
    QByteArray descriptors_;
    QByteArray answer_;
};

class FuzzService : public platform::UsbService {
public:
    FuzzService(QByteArray descriptors, QByteArray answer)
        : descriptors_(std::move(descriptors)), answer_(std::move(answer)) {}
    std::optional<uint32_t> property(const char*) const override { return std::nullopt; }
    QString name() const override { return QString(); }
    // Each control gets the same descriptors and answer, so opening again meets the same camera.
    std::unique_ptr<platform::UsbVideoControl> videoControl() const override {
        return std::make_unique<FuzzControl>(descriptors_, answer_);
    }

private:
    QByteArray descriptors_;
    QByteArray answer_;
};

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// Hands one frame to the parser and, if it is accepted, checks that the length it states covers
// the header and stays within the bytes received.
void checkFrame(const uint8_t* data, size_t size) {
    // An exact-size copy, so any read past the received bytes is caught.
    std::vector<uint8_t> buf(data, data + size);
    const int r = ProtocolMsg::frmCheckAndParseForRecv(buf.empty() ? nullptr : buf.data(), int(buf.size()));
    if (r == 0) {
        uint16_t verLen = 0;  // host order after a successful check
        std::memcpy(&verLen, buf.data() + 1, sizeof verLen);
        // The low 12 bits hold the length: a field of 0x100D gives 0x00D, or 13.
        const int length = verLen & 0x0FFF;
        if (length < ProtocolMsg::kHeaderLen || length > int(size)) {
            std::abort();
        }
    }
}

// Opens a device on arbitrary descriptors with empty answers. The result of open() is ignored,
// because the bound on the control lists has to hold after a failed open as well.
void walkDescriptors(const uint8_t* data, size_t size) {
    auto service = std::make_shared<FuzzService>(QByteArray(reinterpret_cast<const char*>(data), int(size)),
                                                 QByteArray());
    UvcDevice dev(service, UvcDevice::DevModeUvc);
    dev.setManualCycles(true);
    dev.open();
    if (dev.ctControls().size() > int(size) || dev.puControls().size() > int(size)) {
        std::abort();
    }
}

// The reverse of walkDescriptors(): there are no descriptors, and the input is what each read
// request returns while two messages are sent.
void receiveAnswer(const uint8_t* data, size_t size) {
    auto service = std::make_shared<FuzzService>(QByteArray(),
                                                 QByteArray(reinterpret_cast<const char*>(data), int(size)));
    UvcDevice dev(service, UvcDevice::DevModeUvc);
    dev.setManualCycles(true);
    if (dev.open() != 0) {
        return;
    }
    QObject receiver;
    ProtocolMsg::FrmPacket status;
    status.addr = 0xE3;
    status.setCmd(3, 0x092);
    dev.sendMsgSyncNonBlock(status, QSharedPointer<QString>::create("onDevStateUpdate"), &receiver);
    ProtocolMsg::FrmPacket focus;
    focus.setCmd(1, 0x1D2);
    focus.setLength(13);
    dev.sendMsgSyncNonBlock(focus, QSharedPointer<QString>::create("onFocus"), &receiver);
    // The number of cycles is fixed, so the answer cannot decide how many rounds are run.
    for (int i = 0; i < 6; ++i) {
        dev.cycleOnce();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = [] {
        qInstallMessageHandler(&quiet);
        return true;
    }();
    (void)init;
    if (size == 0) {
        return 0;
    }
    // A first byte of 7 gives 7 % 3 = 1 and so the descriptor walk; the chosen target does not see
    // that byte.
    switch (data[0] % 3) {
        case 0:
            checkFrame(data + 1, size - 1);
            break;
        case 1:
            walkDescriptors(data + 1, size - 1);
            break;
        default:
            // Bytes after the 60th are dropped, so longer inputs behave like their first 61 bytes.
            receiveAnswer(data + 1, std::min<size_t>(size - 1, 60));
            break;
    }
    return 0;
}
