#pragma once

#include "uvc/UvcRecords.h"
#include "uvc/UvcUploadState.h"

#include <QByteArray>

#include <cstdint>

namespace zava {
namespace pc {

// The 60-byte blocks the upgrade and log jobs exchange with the camera's transfer service and upgrade
// system, and the data packet carried at the start of a video frame. Integers are little-endian and
// unaligned unless a builder says otherwise; bytes a builder does not name are 0.
namespace UpgradeBlocks {

constexpr int kBlockLen = 60;

// Upload (selectors 1 and 6).
constexpr int kUploadPacketData = 52;
constexpr int kUploadPacketHead = 8;
constexpr int kUploadPathMax = 51;
constexpr uint8_t kUploadFlagLzma = 4;

// Download (selector 4 and the video stream).
constexpr uint32_t kDownloadPackLen = 262144;
constexpr int kDownloadPathMax = 46;
constexpr int kStreamHeadLen = 12;
constexpr uint8_t kDownloadSending = 1;
constexpr uint8_t kDownloadFinished = 2;
constexpr uint8_t kDownloadFailed = 3;  // the job's own mark: writing the file failed
constexpr uint8_t kDownloadGenerating = 7;

enum DownloadCmd : uint8_t {
    DownloadStart = 0,
    DownloadEnd = 2,
    DownloadResume = 3,
    DownloadStartGenerated = 5,
};

// Upgrade command codes (selector 5).
enum UpCmd : uint8_t {
    UG_UVC_UP_CMD_FORMAT_UPDATER = 1,
    UG_UVC_UP_CMD_FORMAT_UPDATER_2 = 2,
    UG_UVC_UP_CMD_RENAME_FW = 3,
    UG_UVC_UP_CMD_FREE_SOURCE = 4,
    UG_UVC_UP_CMD_BSPATCH = 5,
    UG_UVC_UP_CMD_RESET_TRANS_STATE = 8,
    UG_UVC_UP_CMD_PACK_LOG = 9,
    UG_UVC_UP_CMD_STREAM_TYPE = 10,
};

// Patching state (command state byte 1 after BSPATCH).
constexpr uint8_t kBspatchIdle = 0;
constexpr uint8_t kBspatchDone = 2;
constexpr uint8_t kBspatchFailed = 3;

// Camera-side paths and shell lines.
extern const char kFwPath[];          // "/app/updater/fw"
extern const char kPatchListPath[];   // "/app/updater/fwpt"
extern const char kRenamePathText[];  // "/app/updater/fw " (16 characters with the blank)
extern const char kShellRemovePatchList[];
extern const char kShellDropCaches[];

enum class Marker { None, TransferService, UpgradeSystem };

// Selector 5: a command with nothing after its code.
void command(uint8_t* block, uint8_t code);
// Selector 5 code 10 (and code 9, which carries the same byte).
void commandWithByte(uint8_t* block, uint8_t code, uint8_t value);
// Selector 5 code 3: build type, version big-endian, the fixed path text.
void renameCommand(uint8_t* block, uint8_t buildType, uint32_t version);
// Selector 5 code 5: "old#new#list#"; false when the text does not fit (58 characters).
bool bspatchCommand(uint8_t* block, const QByteArray& listPath);

// Selector 1: transfer start; the path is cut to 51 characters.
void transferStart(uint8_t* block, bool lzma, uint32_t length, const QByteArray& path);
// Selector 6: data packet `number` (from 1) with the file bytes from (number - 1) x 52; returns n.
int dataPacket(uint8_t* block, uint32_t number, const QByteArray& file);
// Selector 4: a download request; the path is cut to 46 characters.
void downloadRequest(uint8_t* block, uint8_t cmd, uint32_t offset, uint32_t length, const QByteArray& path);
// Selector 3: a shell line, NUL-terminated; false when it does not fit.
bool shellLine(uint8_t* block, const QByteArray& text);

// Selector 6 read: which marker the block holds, compared with its NUL.
Marker marker(const uint8_t* block);

// The packet count of an upload of `length` bytes.
inline uint32_t uploadPackets(uint64_t length) {
    return uint32_t((length + kUploadPacketData - 1) / kUploadPacketData);
}

void putLe32(uint8_t* p, uint32_t v);
uint32_t le32(const uint8_t* p);

}  // namespace UpgradeBlocks

}  // namespace pc
}  // namespace zava
