#include "upgrade/UvcUpgradeBlocks.h"

#include "comm/Util.h"

#include <QtDebug>

#include <algorithm>
#include <cstring>

namespace zava {
namespace pc {
namespace UpgradeBlocks {

const char kFwPath[] = "/app/updater/fw";
const char kPatchListPath[] = "/app/updater/fwpt";
const char kRenamePathText[] = "/app/updater/fw ";
const char kShellRemovePatchList[] = "rm -f /app/updater/fwpt &";
const char kShellDropCaches[] = "echo 3 > /proc/sys/vm/drop_caches; free &";

namespace {

const char kMarkerTransfer[] = "010203.ZV";
const char kMarkerUpgrade[] = "010203.ZV_upgrade";
constexpr int kBspatchTextMax = 58;

void putText(uint8_t* at, const QByteArray& text, int max) {
    const int n = std::min<int>(text.size(), max);
    std::memcpy(at, text.constData(), size_t(n));
    at[n] = 0;
}

}  // namespace

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void command(uint8_t* block, uint8_t code) {
    std::memset(block, 0, kBlockLen);
    block[0] = code;
}

void commandWithByte(uint8_t* block, uint8_t code, uint8_t value) {
    command(block, code);
    block[1] = value;
}

void renameCommand(uint8_t* block, uint8_t buildType, uint32_t version) {
    command(block, UG_UVC_UP_CMD_RENAME_FW);
    block[1] = buildType;
    for (int i = 0; i < 4; ++i) {
        block[2 + i] = uint8_t(version >> (24 - 8 * i));
    }
    std::memcpy(block + 6, kRenamePathText, 16);
    block[22] = 0;
}

bool bspatchCommand(uint8_t* block, const QByteArray& listPath) {
    const QByteArray text = QByteArray(kFwPath) + '#' + kFwPath + '#' + listPath + '#';
    if (text.size() > kBspatchTextMax) {
        return false;
    }
    command(block, UG_UVC_UP_CMD_BSPATCH);
    putText(block + 1, text, kBspatchTextMax);
    return true;
}

void transferStart(uint8_t* block, bool lzma, uint32_t length, const QByteArray& path) {
    std::memset(block, 0, kBlockLen);
    block[0] = lzma ? kUploadFlagLzma : 0;
    putLe32(block + 1, length);
    block[5] = uint8_t(kUploadPacketData);
    block[6] = 0;
    putText(block + 7, path, kUploadPathMax);
    block[59] = 0;
}

int dataPacket(uint8_t* block, uint32_t number, const QByteArray& file) {
    std::memset(block, 0, kBlockLen);
    const qint64 offset = qint64(number - 1) * kUploadPacketData;
    const int n = int(std::min<qint64>(kUploadPacketData, std::max<qint64>(0, file.size() - offset)));
    putLe32(block, number);
    block[6] = uint8_t(n);
    block[7] = uint8_t(n >> 8);
    if (n > 0) {
        std::memcpy(block + kUploadPacketHead, file.constData() + offset, size_t(n));
    }
    const uint16_t crc = Util::crc16ForBuf(block, quint32(kUploadPacketHead + n));
    block[4] = uint8_t(crc);
    block[5] = uint8_t(crc >> 8);
    return n;
}

void downloadRequest(uint8_t* block, uint8_t cmd, uint32_t offset, uint32_t length, const QByteArray& path) {
    std::memset(block, 0, kBlockLen);
    block[0] = cmd;
    putLe32(block + 1, offset);
    putLe32(block + 5, length);
    putLe32(block + 9, kDownloadPackLen);
    putText(block + 13, path, kDownloadPathMax);
}

bool shellLine(uint8_t* block, const QByteArray& text) {
    if (text.size() >= kBlockLen) {
        return false;
    }
    std::memset(block, 0, kBlockLen);
    putText(block, text, kBlockLen - 1);
    return true;
}

Marker marker(const uint8_t* block) {
    if (std::memcmp(block, kMarkerUpgrade, sizeof kMarkerUpgrade) == 0) {
        return Marker::UpgradeSystem;
    }
    if (std::memcmp(block, kMarkerTransfer, sizeof kMarkerTransfer) == 0) {
        return Marker::TransferService;
    }
    return Marker::None;
}

}  // namespace UpgradeBlocks
}  // namespace pc
}  // namespace zava
