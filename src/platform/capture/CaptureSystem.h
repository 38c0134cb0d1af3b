#pragma once

#include <QString>
#include <memory>

#include "platform/capture/CaptureDevice.h"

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
