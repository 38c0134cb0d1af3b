#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace zava {
namespace pc {
namespace platform {
namespace linuxusb {

// Location id of a USB device from its kernel name or devpath ("1-2.4.1", ".../usb1/1-2/1-2.4/1-2.4.1"):
// the bus number in the top byte, then one nibble per port from the root, so 1-2.4.1 is 0x01241000. A
// camera that restarts at the same port keeps it. Empty for names that do not fit the scheme (bus above
// 255, a port 0 or above 15, more than six levels).
std::optional<uint32_t> locationIdFromDevpath(const QByteArray& devpath);

struct ProductIds {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};
// The uevent property PRODUCT=vvvv/pppp/bcd (hexadecimal, leading zeros dropped), which a removal still
// carries when the sysfs attributes are gone.
std::optional<ProductIds> parseProductProperty(const QByteArray& value);

// A sysfs hexadecimal attribute such as idVendor ("046d\n").
std::optional<uint16_t> parseHex16(const QByteArray& text);

struct VideoControlDescriptors {
    uint8_t interfaceNumber = 0;
    QByteArray classSpecific;  // the bytes after the interface descriptor, up to the next interface or IAD
};
// From a device's sysfs `descriptors` file (device descriptor, then each configuration's raw descriptors):
// the video-control interface (class 14, subclass 1, alternate 0) of the configuration whose
// bConfigurationValue is `configuration` (the first one when unset). Empty for bytes that do not hold one;
// every length is checked against the buffer.
std::optional<VideoControlDescriptors> videoControlDescriptors(const QByteArray& sysfsDescriptors,
                                                               std::optional<int> configuration);

// The unit ids a video-control interface's class-specific descriptors declare, by kind.
struct VideoControlUnits {
    QByteArray cameraTerminals;
    QByteArray processingUnits;
    QByteArray extensionUnits;
};
VideoControlUnits videoControlUnits(const QByteArray& classSpecific);

}  // namespace linuxusb
}  // namespace platform
}  // namespace pc
}  // namespace zava
