/*
 * Unpacks an upload file held in memory. unpack() checks the tag, dictionary byte and size in the
 * head before liblzma sees any data. A raw stream carries no settings of its own, so the filter
 * chain is built by hand. Afterwards the byte counts on both sides must match exactly, and *out is
 * written only on success.
 */
#include "sim/upgrade/SimLzmaFile.h"

#include "sim/upgrade/SimBytes.h"

#include <lzma.h>

namespace zava {
namespace sim {

namespace {
constexpr int kHead = 9;
constexpr uint8_t kDictProp = 0x18;  // 16 MiB, what the host's encoder writes
}  // namespace

bool SimLzmaFile::unpack(const QByteArray& file, QByteArray* out, QString* why) {
    if (file.size() < kHead || !file.startsWith("lzma")) {
        *why = QStringLiteral("no lzma head");
        return false;
    }
    const uint8_t prop = uint8_t(file[4]);
    if (prop != kDictProp) {
        *why = QStringLiteral("dictionary byte 0x%1").arg(prop, 2, 16, QLatin1Char('0'));
        return false;
    }
    const uint32_t size = le32At(file, 5);
    // Limits the size before int(size) + 1 below, so the cast and the allocation stay in range.
    if (size > uint32_t(kMaxUnpacked)) {
        *why = QStringLiteral("unpacked size %1 too large").arg(size);
        return false;
    }
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 5)) {
        *why = QStringLiteral("no decoder options");
        return false;
    }
    // LZMA2 codes a dictionary size as (2 | (p & 1)) << (p / 2 + 11); for 0x18 that is 2 << 23,
    // the same 16 MiB.
    options.dict_size = 1u << 24;
    lzma_filter filters[2];
    filters[0].id = LZMA_FILTER_LZMA2;
    filters[0].options = &options;
    filters[1].id = LZMA_VLI_UNKNOWN;
    filters[1].options = nullptr;

    // One byte more than announced, so a longer stream shows instead of being cut.
    QByteArray result(int(size) + 1, '\0');
    size_t inPos = kHead;
    size_t outPos = 0;
    const lzma_ret r = lzma_raw_buffer_decode(
        filters, nullptr, reinterpret_cast<const uint8_t*>(file.constData()), &inPos, size_t(file.size()),
        reinterpret_cast<uint8_t*>(result.data()), &outPos, size_t(result.size()));
    if (r != LZMA_OK) {
        *why = QStringLiteral("lzma stream does not decode (%1)").arg(int(r));
        return false;
    }
    // A stream one byte too long ends here with outPos at size + 1; a still longer one has already
    // failed to decode.
    if (outPos != size) {
        *why = QStringLiteral("lzma stream holds %1 bytes, the head says %2").arg(outPos).arg(size);
        return false;
    }
    if (inPos != size_t(file.size())) {
        *why = QStringLiteral("%1 bytes after the lzma stream").arg(file.size() - qint64(inPos));
        return false;
    }
    result.resize(int(size));
    *out = result;
    return true;
}

}  // namespace sim
}  // namespace zava
