/*
 * Turns the descriptor settings into the bytes a camera would report, and tells which selectors
 * its control bitmaps announce. build() links the units into one chain: each is given the id of
 * the one before it as its source, from the camera terminal through the optional processing unit
 * and the extension units to the output terminal. The header goes in front once the length of the
 * units is known. advertises() reads the same bitmaps that build() writes, but ignores raw and
 * truncateTo.
 */
#include "sim/usb/SimDescriptors.h"

#include <iterator>

namespace zava {
namespace sim {

namespace {

void putLe16(QByteArray& b, int offset, uint16_t v) {
    b[offset] = char(v & 0xFF);
    b[offset + 1] = char(v >> 8);
}

// The length byte counts itself, the type and the subtype, so a body may have at most 252 bytes. A
// camera terminal with 3 control bytes has a 15-byte body and reports 18.
QByteArray descriptor(uint8_t subtype, const QByteArray& body) {
    QByteArray d;
    d.append(char(3 + body.size()));
    d.append(char(0x24));
    d.append(char(subtype));
    d.append(body);
    return d;
}

QByteArray cameraTerminal(uint8_t id, const QByteArray& controls) {
    QByteArray body;
    body.append(char(id));
    body.append(QByteArray::fromHex("0102"));  // wTerminalType ITT_CAMERA
    body.append(char(0));                      // bAssocTerminal
    body.append(char(0));                      // iTerminal
    body.append(QByteArray(6, '\0'));          // focal lengths
    // Taken from the bitmap itself, so the size byte and the bytes after it agree for any bitmap
    // length.
    body.append(char(controls.size()));
    body.append(controls);
    return descriptor(2, body);
}

QByteArray processingUnit(uint8_t id, uint8_t source, const QByteArray& controls) {
    QByteArray body;
    body.append(char(id));
    body.append(char(source));
    body.append(QByteArray::fromHex("0040"));  // wMaxMultiplier
    body.append(char(controls.size()));
    body.append(controls);
    body.append(char(0));  // iProcessing
    body.append(char(0));  // bmVideoStandards
    return descriptor(5, body);
}

QByteArray extensionUnit(uint8_t id, uint8_t source) {
    QByteArray body;
    body.append(char(id));
    body.append(QByteArray::fromHex("a29e7641de04474ea5c3c0cf9d7a2b11"));  // guidExtensionCode
    body.append(char(8));                                                  // bNumControls
    body.append(char(1));                                                  // bNrInPins
    body.append(char(source));
    body.append(char(2));  // bControlSize
    // Two bytes, as bControlSize says; the eight set bits match bNumControls.
    body.append(QByteArray::fromHex("ff00"));
    body.append(char(0));  // iExtension
    return descriptor(6, body);
}

QByteArray outputTerminal(uint8_t id, uint8_t source) {
    QByteArray body;
    body.append(char(id));
    body.append(QByteArray::fromHex("0101"));  // wTerminalType TT_STREAMING
    body.append(char(0));
    body.append(char(source));
    body.append(char(0));
    return descriptor(3, body);
}

}  // namespace

namespace {

// The bit of a control in its unit's bmControls, or -1 for selectors the bitmap has no bit for.
int controlBit(bool processingUnit, uint8_t selector) {
    // Camera terminal selectors 0x01..0x11 and processing unit selectors 0x01..0x13, in bit order.
    static const int kCameraBits[] = {-1, 0, 1, 2, 3, 4, 5, 6, 17, 7, 8, 9, 10, 11, 12, 13, 14, 18};
    // Indexed by selector, with -1 for selector 0, which is no control. The order isn't linear:
    // selector 1 has bit 8 while selector 2 has bit 0.
    static const int kProcessingBits[] = {-1, 8,  0, 1,  9,  10, 2,  3,  4,  5,
                                          6,  12, 7, 13, 14, 15, 11, 16, 17, 18};
    if (!processingUnit && selector < std::size(kCameraBits)) {
        return kCameraBits[selector];
    }
    if (processingUnit && selector < std::size(kProcessingBits)) {
        return kProcessingBits[selector];
    }
    return -1;
}

}  // namespace

// With the default processing bitmap 7f 1f 04, selector 1 maps to bit 8, the lowest bit of 1f, and
// is announced; selector 0x11 maps to bit 16, the lowest bit of 04, and is not. A bit beyond a
// short bitmap counts as absent.
bool SimDescriptors::advertises(bool processingUnit, uint8_t selector) const {
    if (processingUnit && !processingUnitId) {
        return false;
    }
    const QByteArray& bitmap = processingUnit ? processingControls : cameraControls;
    const int bit = controlBit(processingUnit, selector);
    return bit >= 0 && bit / 8 < bitmap.size() && (uint8_t(bitmap[bit / 8]) >> (bit % 8)) & 1;
}

QByteArray SimDescriptors::build() const {
    // Replaces everything, so neither the other fields nor truncateTo have an effect.
    if (raw) {
        return *raw;
    }
    QByteArray units = cameraTerminal(cameraTerminalId, cameraControls);
    // The id the next unit names as its input; without a processing unit the first extension unit
    // hangs on the camera terminal.
    uint8_t source = cameraTerminalId;
    if (processingUnitId) {
        units += processingUnit(*processingUnitId, source, processingControls);
        source = *processingUnitId;
    }
    for (uint8_t xu : extensionUnitIds) {
        units += extensionUnit(xu, source);
        source = xu;
    }
    units += outputTerminal(outputTerminalId, source);

    QByteArray header(13, '\0');
    header[0] = char(13);
    header[1] = char(0x24);
    header[2] = char(headerSubtype);
    putLe16(header, 3, bcdUvc);
    // Counts the header and the units but not the endpoint bytes. The defaults give 13 + 18 + 13 +
    // 27 + 9 = 80.
    putLe16(header, 5, totalLengthField ? *totalLengthField : uint16_t(13 + units.size()));
    header[7] = char(0x00);  // dwClockFrequency 48 MHz
    header[8] = char(0x6C);
    header[9] = char(0xDC);
    header[10] = char(0x02);
    header[11] = char(1);  // bInCollection
    header[12] = char(1);  // baInterfaceNr(1)

    // The interrupt endpoint and its class-specific descriptor follow the units, as on real cameras.
    const QByteArray endpoint = QByteArray::fromHex("07058303080006") + QByteArray::fromHex("0525030800");
    QByteArray all = header + units + endpoint;
    // Cuts after the header is filled in, so wTotalLength still tells the uncut length. A negative
    // or too large value cuts nothing.
    if (truncateTo && *truncateTo >= 0 && *truncateTo < all.size()) {
        all.truncate(*truncateTo);
    }
    return all;
}

}  // namespace sim
}  // namespace zava
