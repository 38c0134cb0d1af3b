#pragma once

#include <cstdint>

namespace zava {
namespace sim {

// A fault applied to the camera's answers on the command channel. Several can match one answer; each one
// that matches is applied and counts down its `times`.
struct SimFrameFault {
    enum class Kind {
        Status,            // status byte = value
        NoAnswer,          // the camera never answers
        AnswerOnlyResend,  // the first frame of a seq goes unanswered, a repeat of it is answered
        DelayGets,         // the answer shows only after `value` GETs
        DelayMs,           // the answer shows only `value` camera ms after the request
        WrongSeq,          // seq + 1
        RequestFrame,      // response bit clear
        WrongReceiver,     // low nibble of addr not 0xE
        BadCrc16,
        BadCrc8,  // a version-2 answer with a wrong header checksum
        BadHead,
        LengthBeyond,       // length field larger than the 60 bytes a GET moves
        LengthBelowHeader,  // length field 5, with a CRC that matches those 5 bytes
        HeaderOnly,         // a 12-byte answer: no status byte
        TruncateData,       // keep `value` data bytes
        Version2,           // answer in a version-2 frame (with its header checksum)
    };

    Kind kind = Kind::Status;
    int value = 0;
    int set = -1;    // -1: any command set
    int id = -1;     // -1: any id
    int times = -1;  // -1: every matching answer

    bool matches(uint8_t s, uint16_t i) const { return (set < 0 || set == s) && (id < 0 || id == i); }
};

// A fault of the control transfer itself.
struct SimTransferFault {
    enum class Kind {
        Fail,        // -1
        ShortCount,  // the transfer reports `value` bytes moved
        Block,       // the transfer stalls for `value` camera ms (cut short when the camera leaves)
    };
    enum class Direction { Any, Set, Get };

    Kind kind = Kind::Fail;
    Direction direction = Direction::Any;
    int selector = -1;  // -1: any
    int skip = 0;       // matching transfers to let through first ("fail the k-th": skip = k - 1)
    int times = 1;      // -1: always
    int value = 0;
};

// How the command channel keeps answers for GETs.
enum class SimAnswerMode {
    Fifo,        // each GET takes the oldest answer
    LatestOnly,  // one register: a new answer replaces an unread one
};

}  // namespace sim
}  // namespace zava
