#pragma once

#include "platform/usb/UsbIds.h"
#include "platform/usb/UsbVideoControl.h"
#include "sim/SimCameraState.h"
#include "sim/SimFaults.h"
#include "sim/usb/SimDescriptors.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace zava {
namespace sim {

// How a camera looks on the bus, plus its starting state.
struct SimCameraConfig {
    uint32_t location = 0x01100000;
    uint16_t vendorId = zava::pc::platform::kCamVendorId;
    std::optional<uint16_t> productId = zava::pc::platform::kCamProductId;
    QString name = QStringLiteral("QUORIX DuloCam");
    bool hasVideoControl = true;
    uint8_t interfaceNumber = 0;
    SimDescriptors descriptors;
    zava::pc::platform::UsbVideoControl::OpenResult openResult =
        zava::pc::platform::UsbVideoControl::OpenResult::Success;
    SimCameraState state;
    QList<SimFrameFault> frameFaults;
    QList<SimTransferFault> transferFaults;
    SimAnswerMode answerMode = SimAnswerMode::Fifo;
    QJsonObject extra;  // scenario keys that handler files read for themselves

    // A camera at `location` with an identity of its own.
    static SimCameraConfig camera(uint32_t location);
};

}  // namespace sim
}  // namespace zava
