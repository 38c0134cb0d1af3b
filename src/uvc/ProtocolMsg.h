#pragma once

#include "uvc/UvcTransfer.h"

#include <QObject>

#include <atomic>
#include <cstdint>

namespace zava {
namespace pc {

// The command-frame codec of one camera: header conversion, checksums and the sequence counter.
class ProtocolMsg : public QObject {
    Q_OBJECT

public:
#pragma pack(push, 1)
    // One frame: 12-byte header and a payload area. While a frame is built the 16-bit header fields hold
    // host-order numbers; frmHeaderProcessForSend turns them into wire order in place.
    struct FrmPacket {
        uint8_t head = 0xAA;
        uint16_t verLen = 12;  // bits 15-12 version, bits 11-0 total length
        uint8_t flags = 0x12;  // bit0 response, bit1 answer wanted, bit4 always set
        uint16_t seq = 0;
        uint16_t crc16 = 0;
        uint8_t crc8 = 0;
        uint8_t addr = 0xE1;  // sender nibble high, receiver nibble low
        uint16_t cmd = 0;     // bits 15-12 command set, bits 11-0 id
        uint8_t payload[64] = {};

        // Accessors for a header in host order.
        int length() const { return verLen & 0x0FFF; }
        void setLength(int len) { verLen = uint16_t((verLen & 0xF000) | (len & 0x0FFF)); }
        int version() const { return verLen >> 12; }
        void setVersion(int v) { verLen = uint16_t(((v & 0xF) << 12) | (verLen & 0x0FFF)); }
        int cmdSet() const { return cmd >> 12; }
        int cmdId() const { return cmd & 0x0FFF; }
        void setCmd(int set, int id) { cmd = uint16_t(((set & 0xF) << 12) | (id & 0x0FFF)); }
        // Response frames: byte 12 is the status, data start at byte 13.
        uint8_t status() const { return payload[0]; }
        const uint8_t* answerData() const { return payload + 1; }

        uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
        const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    };
#pragma pack(pop)

    static constexpr int kHeaderLen = 12;
    static constexpr int kMaxFrameLen = kXuBlockLen;  // a frame rides in one extension-unit block

    // Results of frmCheckAndParseForRecv, in the order the checks are made.
    enum CheckResult {
        CheckOk = 0,
        CheckBadHead = 1,
        CheckTooShort = 2,
        CheckBadLength = 3,
        CheckBadHeaderCrc = 4,
        CheckBadCrc = 5,
    };

    explicit ProtocolMsg(QObject* parent = nullptr);

    static void frmHeaderProcessForSend(FrmPacket& frame);
    // Checks `size` received bytes as one frame; on success the header is in host order again.
    static int frmCheckAndParseForRecv(uint8_t* data, int size);

    // The number for the next frame: the counter before its increment, wrapping 65535 -> 0.
    uint16_t nextSeq() {
        return seq_.fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::atomic<uint16_t> seq_{0};
};

static_assert(sizeof(ProtocolMsg::FrmPacket) == 76, "frame record layout is wire format");

}  // namespace pc
}  // namespace zava
