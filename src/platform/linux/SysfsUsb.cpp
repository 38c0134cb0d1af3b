/*
 * Parses the text and binary forms in which the kernel describes USB devices, working only on the
 * bytes passed in. videoControlDescriptors() walks the configurations and lets findVideoControl()
 * cut out the class-specific block of the control interface, which videoControlUnits() then sorts
 * into unit ids. Malformed input gives an empty result, except that videoControlUnits() keeps the
 * ids it read before the damage.
 */
#include "platform/linux/SysfsUsb.h"

#include <QList>

namespace zava {
namespace pc {
namespace platform {
namespace linuxusb {

namespace {

constexpr uint8_t kTypeConfiguration = 2;
constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeAssociation = 11;
constexpr uint8_t kTypeClassInterface = 0x24;
constexpr uint8_t kClassVideo = 0x0e;
constexpr uint8_t kSubclassVideoControl = 1;
constexpr int kDeviceDescriptorSize = 18;
constexpr int kConfigurationHeadSize = 9;
constexpr int kInterfaceDescriptorSize = 9;
// Six levels of four bits fill the 24 bits below the bus byte.
constexpr int kMaxPortLevels = 6;

// Where char is signed, a byte from 0x80 up would become a negative length or id without this
// cast. The index is not checked here; callers test the bounds first.
uint8_t at(const QByteArray& b, int i) {
    return uint8_t(b.at(i));
}

std::optional<uint32_t> parseDecimal(const QByteArray& text, uint32_t max) {
    // Three digits are enough for the largest limit in use, 255.
    if (text.isEmpty() || text.size() > 3) {
        return std::nullopt;
    }
    bool ok = false;
    const uint32_t v = text.toUInt(&ok, 10);
    if (!ok || v > max) {
        return std::nullopt;
    }
    return v;
}

// The interface descriptors of one configuration, walked within [begin, end); false on a broken length.
bool findVideoControl(const QByteArray& b, int begin, int end, VideoControlDescriptors* out) {
    int pos = begin;
    int found = -1;
    // Both the length and the type byte must lie inside the range before they are read.
    while (pos + 2 <= end) {
        const int len = at(b, pos);
        // A length of 0 would keep the walk on the same descriptor forever, and one past the end
        // would read into the next configuration.
        if (len < 2 || pos + len > end) {
            return false;
        }
        const uint8_t type = at(b, pos + 1);
        // This test comes before pos moves on, so pos marks the end of the block. Another
        // alternate setting of the same interface ends it too.
        if (found >= 0 && (type == kTypeInterface || type == kTypeAssociation)) {
            break;
        }
        // The minimum length makes offsets 3, 5 and 6 readable.
        if (found < 0 && type == kTypeInterface && len >= kInterfaceDescriptorSize && at(b, pos + 3) == 0 &&
            at(b, pos + 5) == kClassVideo && at(b, pos + 6) == kSubclassVideoControl) {
            out->interfaceNumber = at(b, pos + 2);
            found = pos + len;
        }
        pos += len;
    }
    if (found < 0) {
        return false;
    }
    // With an interface descriptor of 9 bytes at 17 and the next interface at 130, found is 26 and
    // the block has 104 bytes.
    out->classSpecific = b.mid(found, pos - found);
    return true;
}

}  // namespace

std::optional<uint32_t> locationIdFromDevpath(const QByteArray& devpath) {
    QByteArray name = devpath.mid(devpath.lastIndexOf('/') + 1).trimmed();
    // A root hub has no port: "usb1" gives 0x01000000.
    if (name.startsWith("usb")) {
        const auto bus = parseDecimal(name.mid(3), 255);
        return bus ? std::optional<uint32_t>(*bus << 24) : std::nullopt;
    }
    const int dash = name.indexOf('-');
    // A colon marks an interface such as "1-2:1.0", not a device.
    if (dash <= 0 || name.contains(':')) {
        return std::nullopt;
    }
    const auto bus = parseDecimal(name.left(dash), 255);
    const QList<QByteArray> ports = name.mid(dash + 1).split('.');
    if (!bus || ports.size() > kMaxPortLevels) {
        return std::nullopt;
    }
    uint32_t location = *bus << 24;
    // The first port goes just below the bus byte and each further one four bits lower, so "2-3.1"
    // gives 0x02000000 | 0x00300000 | 0x00010000 = 0x02310000. A sixth port lands at shift 0.
    int shift = 20;
    for (const QByteArray& p : ports) {
        const auto port = parseDecimal(p, 15);
        // Port 0 is refused because a zero nibble means that the path has ended; otherwise two
        // names could share an id.
        if (!port || *port == 0) {
            return std::nullopt;
        }
        location |= *port << shift;
        shift -= 4;
    }
    return location;
}

std::optional<uint16_t> parseHex16(const QByteArray& text) {
    const QByteArray t = text.trimmed();
    // Four hexadecimal digits at most, so the cast to 16 bits below cannot lose anything.
    if (t.isEmpty() || t.size() > 4) {
        return std::nullopt;
    }
    bool ok = false;
    const uint32_t v = t.toUInt(&ok, 16);
    if (!ok) {
        return std::nullopt;
    }
    return uint16_t(v);
}

std::optional<ProductIds> parseProductProperty(const QByteArray& value) {
    const QList<QByteArray> parts = value.trimmed().split('/');
    // "46d/825/10" gives 0x046d and 0x0825. The third part must parse as well, although it is not
    // returned.
    if (parts.size() != 3) {
        return std::nullopt;
    }
    const auto vendor = parseHex16(parts.at(0));
    const auto product = parseHex16(parts.at(1));
    if (!vendor || !product || !parseHex16(parts.at(2))) {
        return std::nullopt;
    }
    return ProductIds{*vendor, *product};
}

std::optional<VideoControlDescriptors> videoControlDescriptors(const QByteArray& b,
                                                               std::optional<int> configuration) {
    if (b.size() < kDeviceDescriptorSize || at(b, 0) < kDeviceDescriptorSize || at(b, 1) != 1) {
        return std::nullopt;
    }
    int pos = at(b, 0);
    while (pos + kConfigurationHeadSize <= b.size()) {
        const int len = at(b, pos);
        // The total length is little-endian: bytes 0x2c 0x01 give 0x012c, 300 bytes for the
        // configuration and all that follows in it.
        const int total = at(b, pos + 2) | at(b, pos + 3) << 8;
        if (at(b, pos + 1) != kTypeConfiguration || len < kConfigurationHeadSize || total < len ||
            pos + total > b.size()) {
            return std::nullopt;
        }
        // Once the configuration is chosen the search ends there: if it has no control interface,
        // later configurations are not tried.
        if (!configuration || *configuration == at(b, pos + 5)) {
            VideoControlDescriptors out;
            if (!findVideoControl(b, pos + len, pos + total, &out)) {
                return std::nullopt;
            }
            return out;
        }
        // The checks above make total at least 9, so the loop always advances.
        pos += total;
    }
    return std::nullopt;
}

VideoControlUnits videoControlUnits(const QByteArray& b) {
    VideoControlUnits units;
    int pos = 0;
    // Four bytes cover length, type, subtype and id, which are read below without further checks.
    while (pos + 4 <= b.size()) {
        const int len = at(b, pos);
        if (len < 4 || pos + len > b.size()) {
            break;
        }
        if (at(b, pos + 1) == kTypeClassInterface) {
            // The fourth byte is an id only in terminal and unit descriptors; a header has its
            // version there, so id is used only under a known subtype.
            const uint8_t subtype = at(b, pos + 2);
            const char id = char(at(b, pos + 3));
            // An input terminal of type camera (0x0201).
            if (subtype == 2 && len >= 6 && at(b, pos + 4) == 0x01 && at(b, pos + 5) == 0x02) {
                units.cameraTerminals.append(id);
            } else if (subtype == 5) {
                units.processingUnits.append(id);
            } else if (subtype == 6) {
                units.extensionUnits.append(id);
            }
        }
        pos += len;
    }
    return units;
}

}  // namespace linuxusb
}  // namespace platform
}  // namespace pc
}  // namespace zava
