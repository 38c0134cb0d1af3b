#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zava {
namespace pc {
namespace platform {

// One delivered frame. `data` is valid only during the sink call.
struct CaptureSample {
    long numSamples = 1;
    bool planar = false;
    std::vector<size_t> planeBytesPerRow;  // planar frames only
    const uint8_t* data = nullptr;
    size_t size = 0;
    int error = 0;  // non-zero: the backend could not reach the frame's bytes
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
