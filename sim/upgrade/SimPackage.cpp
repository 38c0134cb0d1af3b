/*
 * Parses and checks firmware packages held in memory, and lays out an old image to match a patch
 * head. modules() and cameraModules() turn the two levels of header area into SimModule lists;
 * they check the headers but not where the module data lies, so users of the lists test that with
 * inside(). verify() works from the package header down to each module and passes camera modules
 * on to verifyCamera(). The functions share no state, and a failing check leaves its reason in
 * *why.
 */
#include "sim/upgrade/SimPackage.h"

#include "sim/SimCrc.h"
#include "sim/upgrade/SimBytes.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstring>

namespace zava {
namespace sim {

namespace {

constexpr int kH = SimPackage::kHeader;
// Upper bound for the image imageFromHead() allocates; it also keeps the int casts of offsets
// there in range.
constexpr qint64 kMaxImage = qint64(256) << 20;

// The arguments are narrowed to int, so the range has to be checked against the package
// beforehand. mid() cuts a range that runs past the end, which would hash fewer bytes rather than
// fail.
QByteArray md5(const QByteArray& b, qint64 from, qint64 length) {
    return QCryptographicHash::hash(b.mid(int(from), int(length)), QCryptographicHash::Md5);
}

// The CRC covers the first 252 bytes of the header at `at` and is compared with the last four, so
// the stored value is not part of its own sum.
bool headerCrcOk(const QByteArray& b, qint64 at) {
    return SimCrc::crc32(b.mid(int(at), kH - 4)) == le32At(b, at + kH - 4);
}

// Bounds of [offset, offset + size) inside [0, limit), without overflow.
bool inside(qint64 offset, qint64 size, qint64 limit) {
    // Subtracting from limit avoids forming offset + size: with offset 250, size 10 and limit 256,
    // 10 <= 6 is false. An empty range that starts exactly at limit passes.
    return offset >= 0 && size >= 0 && offset <= limit && size <= limit - offset;
}

// Returns false so that a check can store its reason and leave in one statement; functions
// returning an optional call it and then return nullopt themselves.
bool fail(QString* why, const QString& text) {
    *why = text;
    return false;
}

// Expects the caller to have checked that the module lies inside pkg. Offsets in the camera
// headers count from the sub-package, so `at` is added for each access to pkg.
bool verifyCamera(const QByteArray& pkg, const SimModule& m, QString* why) {
    const qint64 at = m.offset;
    if (m.size < uint32_t(kH)) {
        return fail(why, QStringLiteral("camera sub-package of %1 bytes").arg(m.size));
    }
    if (!headerCrcOk(pkg, at)) {
        return fail(why, QStringLiteral("camera header crc"));
    }
    if (le32At(pkg, at) != SimPackage::kCameraMagic) {
        return fail(why, QStringLiteral("camera header magic"));
    }
    const uint32_t hdrLen = le32At(pkg, at + 4);
    const uint32_t total = le32At(pkg, at + 8);
    // This has to come before the digest: hdrLen <= total keeps total - hdrLen from wrapping, and
    // total == m.size keeps the hashed range inside the module.
    if (total != m.size || hdrLen > total) {
        return fail(
            why, QStringLiteral("camera sizes %1/%2 in a module of %3").arg(hdrLen).arg(total).arg(m.size));
    }
    if (md5(pkg, at + hdrLen, total - hdrLen) != pkg.mid(int(at + 20), 16)) {
        return fail(why, QStringLiteral("camera data md5"));
    }
    const std::optional<QList<SimModule>> cams = SimPackage::cameraModules(pkg, at, why);
    if (!cams) {
        return false;
    }
    for (int i = 0; i < cams->size(); ++i) {
        const SimModule& c = cams->at(i);
        // c.offset is relative to the sub-package, so it is compared with total, not with the
        // package size. Data that starts within the header area is refused too.
        if (!inside(c.offset, c.size, total) || c.offset < hdrLen) {
            return fail(why, QStringLiteral("camera module %1 outside its sub-package").arg(i));
        }
        // Header 0 is the sub-package's own, so module i has its header at 256 * (i + 1); for i =
        // 1 the digest is read at 512 + 68 = 580 from the start of the sub-package.
        if (md5(pkg, at + c.offset, c.size) != pkg.mid(int(at + kH * (i + 1) + 68), 16)) {
            return fail(why, QStringLiteral("camera module %1 md5").arg(i));
        }
    }
    return true;
}

}  // namespace

uint32_t SimPackage::field(const QByteArray& b, qint64 at) {
    return le32At(b, at);
}

// The field is 16 bytes wide and ends at the first zero byte; without one, all 16 bytes are text.
QByteArray SimPackage::text(const QByteArray& pkg, int offset) {
    const QByteArray area = pkg.mid(offset, 16);
    const int nul = area.indexOf('\0');
    return nul < 0 ? area : area.left(nul);
}

// The whole text is compared, with case, so "Release" or an empty field gives 3.
int SimPackage::buildType(const QByteArray& pkg) {
    const QByteArray status = text(pkg, 88);
    if (status == "release") {
        return 0;
    }
    if (status == "test") {
        return 1;
    }
    if (status == "debug") {
        return 2;
    }
    return 3;
}

std::optional<QList<SimModule>> SimPackage::modules(const QByteArray& pkg, QString* why) {
    if (pkg.size() < kH) {
        fail(why, QStringLiteral("%1 bytes, no package header").arg(pkg.size()));
        return std::nullopt;
    }
    const uint32_t hdrLen = le32At(pkg, 4);
    const uint32_t count = le32At(pkg, 12);
    // The count is bounded before it is multiplied: a count of 0xFFFFFFFF would make count + 1
    // wrap to 0 and match a header length of 0. For 3 modules the length has to be 256 * 4 = 1024.
    if (count > uint32_t(pkg.size() / kH) || hdrLen != uint32_t(kH) * (count + 1) ||
        hdrLen > uint32_t(pkg.size())) {
        fail(why, QStringLiteral("header area %1 for %2 modules").arg(hdrLen).arg(count));
        return std::nullopt;
    }
    QList<SimModule> list;
    for (uint32_t i = 0; i < count; ++i) {
        const qint64 at = qint64(kH) * (i + 1);
        // One bad header rejects the whole list, so entry i of a returned list belongs to header i
        // + 1; verify() relies on that to find the stored CRC.
        if (!headerCrcOk(pkg, at)) {
            fail(why, QStringLiteral("module header %1 crc").arg(i));
            return std::nullopt;
        }
        SimModule m;
        m.id = le32At(pkg, at);
        m.size = le32At(pkg, at + 4);
        m.offset = le32At(pkg, at + 8);
        m.pieceOffset = le32At(pkg, at + 152);
        m.pieceLength = le32At(pkg, at + 156);
        list.append(m);
    }
    return list;
}

// The returned offsets stay relative to `at`, and the piece fields stay 0 because they are not
// read from camera headers.
std::optional<QList<SimModule>> SimPackage::cameraModules(const QByteArray& bytes, qint64 at, QString* why) {
    const uint32_t hdrLen = le32At(bytes, at + 4);
    const uint32_t count = le32At(bytes, at + 12);
    // At most 4096 modules gives at most 256 * 4097 = 1048832 header bytes, so the product cannot
    // overflow.
    if (count > 4096 || hdrLen != uint32_t(kH) * (count + 1) || !inside(at, hdrLen, bytes.size())) {
        fail(why, QStringLiteral("camera header area %1 for %2 modules").arg(hdrLen).arg(count));
        return std::nullopt;
    }
    QList<SimModule> list;
    for (uint32_t i = 0; i < count; ++i) {
        const qint64 h = at + qint64(kH) * (i + 1);
        if (!headerCrcOk(bytes, h)) {
            fail(why, QStringLiteral("camera module header %1 crc").arg(i));
            return std::nullopt;
        }
        SimModule m;
        m.id = le32At(bytes, h);
        m.size = le32At(bytes, h + 4);
        m.offset = le32At(bytes, h + 8);
        list.append(m);
    }
    return list;
}

bool SimPackage::verify(const QByteArray& pkg, QString* why) {
    if (pkg.size() < kH) {
        return fail(why, QStringLiteral("%1 bytes").arg(pkg.size()));
    }
    if (!headerCrcOk(pkg, 0)) {
        return fail(why, QStringLiteral("package header crc"));
    }
    if (le32At(pkg, 0) != kMagic) {
        return fail(why, QStringLiteral("package magic"));
    }
    if (totalSize(pkg) != uint32_t(pkg.size())) {
        return fail(why,
                    QStringLiteral("total size %1 of a %2-byte image").arg(totalSize(pkg)).arg(pkg.size()));
    }
    // modules() also establishes hdrLen <= pkg.size(), which the subtraction in the digest check
    // below needs.
    const std::optional<QList<SimModule>> list = modules(pkg, why);
    if (!list) {
        return false;
    }
    const uint32_t hdrLen = le32At(pkg, 4);
    // The digest covers everything behind the header area; the headers themselves are covered by
    // their own CRCs.
    if (md5(pkg, hdrLen, pkg.size() - hdrLen) != pkg.mid(56, 16)) {
        return fail(why, QStringLiteral("package md5"));
    }
    for (int i = 0; i < list->size(); ++i) {
        const SimModule& m = list->at(i);
        if (!inside(m.offset, m.size, pkg.size()) || m.offset < hdrLen) {
            return fail(why, QStringLiteral("module %1 outside the package").arg(i));
        }
        // In package module headers offset 68 holds a CRC-32 of the data, while camera module
        // headers hold an MD5 at the same offset.
        if (SimCrc::crc32(pkg.mid(int(m.offset), int(m.size))) != le32At(pkg, qint64(kH) * (i + 1) + 68)) {
            return fail(why, QStringLiteral("module %1 crc").arg(i));
        }
        if (m.id == kCameraModuleId && !verifyCamera(pkg, m, why)) {
            return false;
        }
    }
    return true;
}

// Looks at headers only and does not check the module data. A package that fails to parse is
// simply not of this shape, so the reason is dropped.
bool SimPackage::isUgsysShaped(const QByteArray& pkg) {
    QString why;
    const std::optional<QList<SimModule>> list = modules(pkg, &why);
    if (!list || list->size() != 1 || list->first().id != kCameraModuleId) {
        return false;
    }
    const std::optional<QList<SimModule>> cams = cameraModules(pkg, list->first().offset, &why);
    if (!cams || cams->size() != 2) {
        return false;
    }
    QList<uint32_t> ids;
    for (const SimModule& c : *cams) {
        ids.append(c.id);
    }
    // Sorting makes the order of the camera modules irrelevant: 7, 0 counts the same as 0, 7.
    std::sort(ids.begin(), ids.end());
    return ids == QList<uint32_t>{0, 7} || ids == QList<uint32_t>{0, 10};
}

// Returns a copy of the data without checking its digest. The search does not stop at a hit, so
// when an id occurs more than once the last one is returned.
std::optional<QByteArray> SimPackage::cameraModule(const QByteArray& pkg, uint32_t id) {
    QString why;
    const std::optional<QList<SimModule>> list = modules(pkg, &why);
    if (!list) {
        return std::nullopt;
    }
    std::optional<QByteArray> found;
    for (const SimModule& m : *list) {
        if (m.id != kCameraModuleId || !inside(m.offset, m.size, pkg.size())) {
            continue;
        }
        const std::optional<QList<SimModule>> cams = cameraModules(pkg, m.offset, &why);
        // A sub-package whose headers do not parse counts as an empty list, and the search goes on
        // with the next module.
        for (const SimModule& c : cams.value_or(QList<SimModule>())) {
            if (c.id == id && inside(c.offset, c.size, m.size)) {
                found = pkg.mid(int(m.offset + c.offset), int(c.size));
            }
        }
    }
    return found;
}

bool SimPackage::imageFromHead(const QByteArray& head, const QList<QByteArray>& installed, QByteArray* image,
                               QString* why) {
    if (head.size() < kH || !headerCrcOk(head, 0) || le32At(head, 0) != kMagic) {
        return fail(why, QStringLiteral("no package header in the head"));
    }
    const qint64 total = totalSize(head);
    const uint32_t hdrLen = le32At(head, 4);
    // hdrLen <= total keeps the header copy below within the new image; modules() then checks the
    // same length against the head it is copied from.
    if (total > kMaxImage || hdrLen > total) {
        return fail(why, QStringLiteral("image size %1").arg(total));
    }
    const std::optional<QList<SimModule>> list = modules(head, why);
    if (!list) {
        return false;
    }
    // Built in a local array, so *image stays untouched on failure. The zero fill matters: gaps
    // and slots without an installed module keep it.
    QByteArray out(int(total), '\0');
    std::memcpy(out.data(), head.constData(), hdrLen);
    for (int i = 0; i < list->size(); ++i) {
        const SimModule& m = list->at(i);
        // Slot and piece are measured against different buffers, the slot against the image and
        // the piece against the head. The third test keeps the piece from spilling over its slot.
        if (!inside(m.offset, m.size, total) || !inside(m.pieceOffset, m.pieceLength, head.size()) ||
            m.pieceLength > m.size) {
            return fail(why, QStringLiteral("module %1 piece or slot out of bounds").arg(i));
        }
        const QByteArray piece = head.mid(int(m.pieceOffset), int(m.pieceLength));
        if (m.id != kCameraModuleId) {
            // Only a camera module may come as a partial piece, because its rest is filled from
            // the installed packages; other modules have no such source.
            if (m.pieceLength != m.size) {
                return fail(why, QStringLiteral("module %1 piece of %2 bytes for %3")
                                     .arg(i)
                                     .arg(m.pieceLength)
                                     .arg(m.size));
            }
            std::memcpy(out.data() + m.offset, piece.constData(), size_t(piece.size()));
            continue;
        }
        // The piece of a camera module is exactly its header area, so the header length it states
        // has to equal the piece length.
        if (!headerCrcOk(piece, 0) || le32At(piece, 0) != kCameraMagic || le32At(piece, 4) != m.pieceLength) {
            return fail(why, QStringLiteral("camera header area of module %1").arg(i));
        }
        const std::optional<QList<SimModule>> cams = cameraModules(piece, 0, why);
        if (!cams) {
            return false;
        }
        std::memcpy(out.data() + m.offset, piece.constData(), size_t(piece.size()));
        for (const SimModule& c : *cams) {
            if (!inside(c.offset, c.size, m.size)) {
                return fail(why, QStringLiteral("camera module %1 outside its slot").arg(c.id));
            }
            for (const QByteArray& pkg : installed) {
                const std::optional<QByteArray> have = cameraModule(pkg, c.id);
                if (have) {
                    // An installed module of 1000 bytes is cut to 800 for an 800-byte slot; one of
                    // 600 bytes leaves the last 200 as zeros.
                    const int n = int(qMin<qint64>(have->size(), c.size));
                    std::memcpy(out.data() + m.offset + c.offset, have->constData(), size_t(n));
                    break;
                }
            }
        }
    }
    *image = out;
    return true;
}

}  // namespace sim
}  // namespace zava
