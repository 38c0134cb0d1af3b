#pragma once

#include "uvc/ProtocolMsg.h"

#include <QByteArray>

#include <cstdint>

namespace zava {
namespace pc {

class UvcDevice;

// Building blocks shared by the camera commands.
namespace UvcCommandHelpers {

// The checks a command makes before it sends, as a set of flags. They run in the order inited, USB mode,
// main system (MainSysFirst moves the main-system check before the mode check); the first that fails logs
// its line, and false means the command must send nothing.
enum Guard : unsigned {
    NeedInited = 1u << 0,    // the identity was read, else "Device has not been inited"
    NeedUsbMode = 1u << 1,   // not in network mode, else "Net mode not supported"
    NeedMainSys = 1u << 2,   // the camera runs its main system, else "Only supported in main sys"
    MainSysFirst = 1u << 3,  // the main-system check comes before the mode check
};
constexpr Guard operator|(Guard a, Guard b) {
    return Guard(unsigned(a) | unsigned(b));
}
// The set most commands check.
constexpr Guard kCommandGuards = NeedInited | NeedUsbMode | NeedMainSys;

bool guards(const UvcDevice& dev, Guard set);

// A frame with the record's defaults and the given address, command and total length; `payload` from
// frame byte 12 on, the rest zero.
ProtocolMsg::FrmPacket frame(uint8_t addr, int set, int id, int length,
                             const QByteArray& payload = QByteArray());

// Sends in the three modes and turns the outcome into 0 / -1 with the usual failure lines.
int sendAsync(UvcDevice& dev, ProtocolMsg::FrmPacket& f);
int sendSync(UvcDevice& dev, ProtocolMsg::FrmPacket& f, QByteArray& answer);

// Answers shorter than the fields a command reads are failures.
bool answerHolds(const QByteArray& answer, int needed);

// value x 100 truncated toward zero, limited to int16 (NaN gives 0).
int16_t hundredthsToInt16(double value);
// Nearest integer, halves up; limited to int64 (NaN gives 0).
int64_t roundHalfUp(double value);

void putLe16(QByteArray& b, int offset, uint16_t v);
void putLe32(QByteArray& b, int offset, uint32_t v);
void putF32(QByteArray& b, int offset, float f);
uint16_t le16(const uint8_t* p);
uint32_t le32(const uint8_t* p);
float f32(const uint8_t* p);

}  // namespace UvcCommandHelpers

}  // namespace pc
}  // namespace zava
