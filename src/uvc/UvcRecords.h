#pragma once

#include <QMetaType>

#include <cstdint>

namespace zava {
namespace pc {

#pragma pack(push, 1)

// The camera's AI status as the blocking status read fills it.
struct AiStatus {
    uint8_t gestureTarget = 0;  // answer byte 30
    uint8_t byte31 = 0;         // answer byte 31
    uint8_t trackingMode = 0;   // answer byte 32 when at most 2 (signed), else 0
    uint8_t secondMode = 0;     // answer byte 37 when at most 2 (unsigned), else 0
    uint8_t buttonSwitch = 0;   // answer byte 37
    float value = 0.0f;         // answer bytes 33-36
};
static_assert(sizeof(AiStatus) == 9, "AiStatus is a 9-byte record");

// One stored gimbal preset as the camera keeps it. The name area is sized so that the add block (up to 59
// record bytes) and the preset answer (up to 57) stay inside the record.
struct UvcPreSetPosInfo {
    uint8_t id = 0;
    uint8_t reserved[2] = {};
    int16_t t = 0;   // hundredths
    int16_t p = 0;   // hundredths
    uint16_t z = 0;  // hundredths
    uint8_t nameLen = 0;
    uint8_t name[50] = {};
};
static_assert(sizeof(UvcPreSetPosInfo) == 60, "preset record is 60 bytes");

// 60 bytes copied whole from the camera (extension-unit selector 6).
struct CameraStatus {
    uint8_t bytes[60] = {};
};
static_assert(sizeof(CameraStatus) == 60, "CameraStatus is 60 bytes");

// Transfer state of an upload (selector 1).
struct UpgradeFileUpState {
    uint8_t state = 0;  // 1 receiving, 2 complete
    uint32_t done_seq = 0;
    uint32_t file_len = 0;
    uint8_t reserved[51] = {};
};
static_assert(sizeof(UpgradeFileUpState) == 60, "transfer state is 60 bytes");

// State of a download from the camera (selector 4).
struct UpgradeFileDownloadState {
    uint8_t state = 0;  // 7 generating, 1 sending, 2 finished
    uint8_t reserved[4] = {};
    uint32_t file_len = 0;
    uint32_t offset = 0;
    uint32_t pack_len = 0;
    char file_name[43] = {};
};
static_assert(sizeof(UpgradeFileDownloadState) == 60, "download state is 60 bytes");

#pragma pack(pop)

}  // namespace pc
}  // namespace zava

Q_DECLARE_METATYPE(zava::pc::CameraStatus)
