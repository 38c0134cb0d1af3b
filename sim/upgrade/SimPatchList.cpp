/*
 * Proves a whole patch list consistent before any of it is used, then rebuilds an image segment by
 * segment. The check walks the table once with two running ends, one in the image and one in the
 * list, so gaps, overlaps and reordered entries all fail. Applying starts with that check, against
 * the old image's size, and then reads the same entries again without testing their ranges. Old
 * and new image therefore have the same length. `out` is written only when every patch succeeded.
 */
#include "sim/upgrade/SimPatchList.h"

#include "sim/SimCrc.h"
#include "sim/upgrade/SimBytes.h"
#include "sim/upgrade/SimPatchReader.h"

#include <QCryptographicHash>

#include <cstring>

namespace zava {
namespace sim {

namespace {

constexpr int kE = SimPatchList::kEntry;

bool fail(QString* why, const QString& text) {
    *why = text;
    return false;
}

// Header and entries share this layout: the last four bytes of the 64-byte block hold the CRC of
// the 60 bytes before them.
bool crcOk(const QByteArray& list, qint64 at) {
    return SimCrc::crc32(list.mid(int(at), kE - 4)) == le32At(list, at + kE - 4);
}

}  // namespace

bool SimPatchList::check(const QByteArray& list, qint64 imageSize, QString* why) {
    if (list.size() < kE || !list.startsWith("bspt")) {
        return fail(why, QStringLiteral("no bspt header"));
    }
    if (!crcOk(list, 0)) {
        return fail(why, QStringLiteral("list header crc"));
    }
    const uint32_t table = le32At(list, 4);
    const uint32_t fileSize = le32At(list, 8);
    const uint32_t n = le32At(list, 12);
    if (fileSize != uint32_t(list.size())) {
        return fail(why, QStringLiteral("list size %1 in a %2-byte file").arg(fileSize).arg(list.size()));
    }
    // The count is bounded by the file size first, so the 32-bit product cannot wrap round to a
    // matching value. Two entries need a table of 64 * 3 = 192 bytes, header included.
    if (n > uint32_t(list.size() / kE) || table != uint32_t(kE) * (n + 1)) {
        return fail(why, QStringLiteral("table size %1 for %2 entries").arg(table).arg(n));
    }
    if (list.mid(16, 44).count('\0') != 44) {
        return fail(why, QStringLiteral("list header reserved bytes 16-59 not zero"));
    }
    qint64 segmentEnd = 0;
    qint64 patchEnd = table;  // the patches follow the table in entry order, with nothing in between
    for (uint32_t i = 0; i < n; ++i) {
        const qint64 e = qint64(kE) * (i + 1);
        if (!crcOk(list, e)) {
            return fail(why, QStringLiteral("entry %1 crc").arg(i));
        }
        const uint32_t index = le32At(list, e);
        const qint64 offset = le32At(list, e + 4);
        const qint64 size = le32At(list, e + 8);
        const qint64 start = le32At(list, e + 12);
        const qint64 length = le32At(list, e + 16);
        if (index != i) {
            return fail(why, QStringLiteral("entry %1 carries index %2").arg(i).arg(index));
        }
        // Subtracting in 64 bits avoids an overflowing sum. An offset of 300 in a 256-byte list
        // leaves -44, so even a patch of size 0 is refused.
        if (offset < table || size > fileSize - offset) {
            return fail(why,
                        QStringLiteral("patch %1 at %2+%3 outside the list").arg(i).arg(offset).arg(size));
        }
        if (offset != patchEnd) {
            return fail(why,
                        QStringLiteral("patch %1 at %2, expected at %3").arg(i).arg(offset).arg(patchEnd));
        }
        const QByteArray patch = list.mid(int(offset), int(size));
        if (QCryptographicHash::hash(patch, QCryptographicHash::Md5) != list.mid(int(e + 20), 16)) {
            return fail(why, QStringLiteral("patch %1 md5").arg(i));
        }
        if (start != segmentEnd) {
            return fail(
                why,
                QStringLiteral("segment %1 starts at %2, expected %3").arg(i).arg(start).arg(segmentEnd));
        }
        // An empty segment would leave segmentEnd where it is and so slip through the contiguity
        // test.
        if (length == 0) {
            return fail(why, QStringLiteral("segment %1 is empty").arg(i));
        }
        // start equals segmentEnd here, which earlier rounds kept within the image, so the
        // difference is never negative.
        if (length > imageSize - start) {
            return fail(why, QStringLiteral("segment %1 runs past the image").arg(i));
        }
        // newSize() gives -1 for something that is no patch, which cannot equal a positive length,
        // so this one comparison covers both cases.
        if (SimPatchReader::newSize(patch) != length) {
            return fail(why, QStringLiteral("patch %1 is not a patch of %2 bytes").arg(i).arg(length));
        }
        segmentEnd = start + length;
        patchEnd = offset + size;
    }
    if (patchEnd != fileSize) {
        return fail(why, QStringLiteral("%1 bytes after the last patch").arg(fileSize - patchEnd));
    }
    // With no entries the loop is skipped, and a list passes only as a bare 64-byte header for an
    // image of zero bytes.
    if (segmentEnd != imageSize) {
        return fail(why,
                    QStringLiteral("segments end at %1 of a %2-byte image").arg(segmentEnd).arg(imageSize));
    }
    return true;
}

bool SimPatchList::apply(const QByteArray& old, const QByteArray& list, QByteArray* out, QString* why) {
    if (!check(list, old.size(), why)) {
        return false;
    }
    // The zero fill never shows in a finished image, because check() proved that the segments
    // cover every byte.
    QByteArray result(old.size(), '\0');
    const uint32_t n = le32At(list, 12);
    for (uint32_t i = 0; i < n; ++i) {
        const qint64 e = qint64(kE) * (i + 1);
        const QByteArray patch = list.mid(int(le32At(list, e + 4)), int(le32At(list, e + 8)));
        const qint64 start = le32At(list, e + 12);
        const qint64 length = le32At(list, e + 16);
        QByteArray segment;
        QString reason;
        // Each patch sees only the old bytes of its own segment, never the ones already rebuilt,
        // so the segments do not depend on each other.
        if (!SimPatchReader::apply(old.mid(int(start), int(length)), patch, &segment, &reason)) {
            return fail(why, QStringLiteral("patch %1: %2").arg(i).arg(reason));
        }
        std::memcpy(result.data() + start, segment.constData(), size_t(length));
    }
    *out = result;
    return true;
}

}  // namespace sim
}  // namespace zava
