#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <optional>

namespace zava {
namespace sim {

// The class-specific video-control descriptors a camera reports after its interface descriptor. The
// defaults look like a real UVC 1.1 camera; unit ids differ from the usual 1/2/3 on purpose, so a reader
// that falls back to defaults can be told apart from one that found the units.
struct SimDescriptors {
    uint16_t bcdUvc = 0x0110;
    uint8_t cameraTerminalId = 1;
    QByteArray cameraControls = QByteArray::fromHex("2a1a02");      // bControlSize 3
    std::optional<uint8_t> processingUnitId = 5;                    // none: no processing unit
    QByteArray processingControls = QByteArray::fromHex("7f1f04");  // bControlSize 3
    QList<uint8_t> extensionUnitIds = {6};                          // the last one carries the commands
    uint8_t outputTerminalId = 7;
    uint8_t headerSubtype = 1;                 // anything but 1 hides the units from a reader
    std::optional<uint16_t> totalLengthField;  // wTotalLength as reported; unset: the real length
    std::optional<int> truncateTo;             // cut the reported bytes to this many
    std::optional<QByteArray> raw;             // report exactly these bytes instead

    // The unit that answers the command channel, or 0 when there is none.
    uint8_t commandUnitId() const { return extensionUnitIds.isEmpty() ? 0 : extensionUnitIds.last(); }
    // Whether the camera terminal's or the processing unit's bmControls has the bit of this selector.
    bool advertises(bool processingUnit, uint8_t selector) const;

    QByteArray build() const;
};

}  // namespace sim
}  // namespace zava
