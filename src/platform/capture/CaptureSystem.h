#pragma once

#include "platform/capture/CaptureDevice.h"

#include <QString>

#include <memory>

namespace zava {
namespace pc {
namespace platform {

class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    // Null when no device has this unique id.
    virtual std::shared_ptr<CaptureDevice> deviceWithUniqueId(const QString& uid) = 0;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
