/*
 * Applies one binary patch to an old image in memory. apply() takes the new size from the head,
 * then pulls records from a Bz2Stream: three control numbers, diff bytes that are added to old
 * bytes, and extra bytes that are taken as they are. Two positions run through the loop, one in
 * each image, and the third control number moves the old one. The stream is read strictly in
 * sequence, so the order of the reads is part of the format.
 */
#include "sim/upgrade/SimPatchReader.h"

#include <bzlib.h>
#include <cstring>

namespace zava {
namespace sim {

namespace {

constexpr char kMagic[] = "ENDSLEY/BSDIFF43";
constexpr int kHead = 24;

// Reads the record stream in exact amounts, as the firmware's reader does.
class Bz2Stream {
public:
    // Keeps its own copy: the decompressor reads the input long after a caller's temporary is gone.
    explicit Bz2Stream(const QByteArray& compressed) : input_(compressed) {
        // Zeroed allocator fields make bzlib use its default malloc and free.
        std::memset(&s_, 0, sizeof s_);
        inited_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
        ok_ = inited_;
        s_.next_in = const_cast<char*>(input_.constData());
        s_.avail_in = unsigned(input_.size());
    }
    ~Bz2Stream() {
        // Only a stream whose initialisation succeeded has state to release.
        if (inited_) {
            BZ2_bzDecompressEnd(&s_);
        }
    }
    // bzlib's internal state points back to s_, so a copied object could not continue the stream
    // and would release the state twice.
    Bz2Stream(const Bz2Stream&) = delete;
    Bz2Stream& operator=(const Bz2Stream&) = delete;

    // Exactly n bytes, or false.
    bool read(char* dst, qint64 n) {
        // A read of 0 bytes succeeds even after the stream has ended, which a last record without
        // extra bytes needs.
        while (n > 0) {
            if (!ok_ || ended_) {
                return false;
            }
            const unsigned chunk = unsigned(qMin<qint64>(n, 1 << 30));
            s_.next_out = dst;
            s_.avail_out = chunk;
            const int r = BZ2_bzDecompress(&s_);
            const unsigned got = chunk - s_.avail_out;
            dst += got;
            n -= got;
            if (r == BZ_STREAM_END) {
                // The end may arrive together with the last bytes asked for, so it does not fail
                // this read by itself; only a further read finds nothing.
                ended_ = true;
            } else if (r != BZ_OK || (got == 0 && s_.avail_in == 0)) {
                // No output and no input left means the stream is cut short; without this case the
                // loop would spin forever.
                ok_ = false;
            }
        }
        return true;
    }

private:
    const QByteArray input_;
    bz_stream s_;
    bool inited_ = false;
    bool ok_ = false;
    bool ended_ = false;
};

}  // namespace

// The low 63 bits are the magnitude, lowest byte first, and the top bit of b[7] is the sign. Bytes
// 2C 01 and six zeros give 1 * 256 + 44 = 300; with b[7] = 0x80 the result is -300. Negation
// cannot overflow, as the magnitude fits in 63 bits.
int64_t SimPatchReader::readOff(const uint8_t* b) {
    int64_t y = b[7] & 0x7F;
    for (int i = 6; i >= 0; --i) {
        y = y * 256 + b[i];
    }
    return (b[7] & 0x80) ? -y : y;
}

// A head that stores a negative size yields that negative number, and apply() refuses it like a
// wrong magic.
qint64 SimPatchReader::newSize(const QByteArray& patch) {
    if (patch.size() < kHead || std::memcmp(patch.constData(), kMagic, 16) != 0) {
        return -1;
    }
    return readOff(reinterpret_cast<const uint8_t*>(patch.constData()) + 16);
}

bool SimPatchReader::apply(const QByteArray& old, const QByteArray& patch, QByteArray* out, QString* why) {
    const qint64 size = newSize(patch);
    if (size < 0) {
        *why = QStringLiteral("not a patch");
        return false;
    }
    if (size > kMaxNewSize) {
        *why = QStringLiteral("new size %1 too large").arg(size);
        return false;
    }
    QByteArray result(int(size), '\0');
    Bz2Stream records(patch.mid(kHead));
    const qint64 oldSize = old.size();
    const auto* o = reinterpret_cast<const uint8_t*>(old.constData());
    auto* n = reinterpret_cast<uint8_t*>(result.data());
    qint64 oldPos = 0;
    qint64 newPos = 0;
    while (newPos < size) {
        uint8_t control[24];
        if (!records.read(reinterpret_cast<char*>(control), 24)) {
            *why = QStringLiteral("record stream ends at %1 of %2").arg(newPos).arg(size);
            return false;
        }
        const int64_t x = readOff(control);
        const int64_t y = readOff(control + 8);
        const int64_t z = readOff(control + 16);
        // Signs are tested first, then the lengths by subtraction so that huge values cannot
        // overflow. With size 100 and newPos 60, x = 30 leaves 10, so y = 20 is refused.
        if (x < 0 || y < 0 || x > size - newPos || y > size - newPos - x) {
            *why = QStringLiteral("record %1/%2 beyond the new size at %3").arg(x).arg(y).arg(newPos);
            return false;
        }
        if (!records.read(reinterpret_cast<char*>(n + newPos), x)) {
            *why = QStringLiteral("diff bytes missing");
            return false;
        }
        // Old bytes outside the old image add nothing, as in the format's reference reader.
        for (int64_t i = 0; i < x; ++i) {
            const qint64 at = oldPos + i;
            if (at >= 0 && at < oldSize) {
                // The sum wraps at 256, which lets a diff byte lower a value: 0x03 + 0xFF gives
                // 0x02.
                n[newPos + i] = uint8_t(n[newPos + i] + o[at]);
            }
        }
        newPos += x;
        oldPos += x;
        if (!records.read(reinterpret_cast<char*>(n + newPos), y)) {
            *why = QStringLiteral("extra bytes missing");
            return false;
        }
        newPos += y;
        // A seek may leave the old image, as the loop above skips such positions; the limit keeps
        // extreme values out of the sum.
        if (z < -(qint64(1) << 40) || z > (qint64(1) << 40)) {
            *why = QStringLiteral("seek %1 out of range").arg(z);
            return false;
        }
        // oldPos moves by x and z but not by y, because extra bytes have no counterpart in the old
        // image.
        oldPos += z;
    }
    *out = result;
    return true;
}

}  // namespace sim
}  // namespace zava
