#pragma once

#include <cstdint>

namespace zava {
namespace pc {

// Index into the standard-control tables: the controls of UVC 1.5, camera terminal first.
enum UvcCtrlSelectorType : int {
    UvcCtScanningMode = 0,
    UvcCtAeMode = 1,
    UvcCtAePriority = 2,
    UvcCtExposureTimeAbsolute = 3,
    UvcCtExposureTimeRelative = 4,
    UvcCtFocusAbsolute = 5,
    UvcCtFocusRelative = 6,
    UvcCtFocusSimpleRange = 7,
    UvcCtFocusAuto = 8,
    UvcCtIrisAbsolute = 9,
    UvcCtIrisRelative = 10,
    UvcCtZoomAbsolute = 11,
    UvcCtZoomRelative = 12,
    UvcCtPanTiltAbsolute = 13,
    UvcCtPanTiltRelative = 14,
    UvcCtRollAbsolute = 15,
    UvcCtRollRelative = 16,
    UvcCtPrivacy = 17,
    UvcCtDigitalWindow = 18,
    UvcCtRegionOfInterest = 19,
    UvcPuBacklightCompensation = 20,
    UvcPuBrightness = 21,
    UvcPuContrast = 22,
    UvcPuContrastAuto = 23,
    UvcPuGain = 24,
    UvcPuPowerLineFrequency = 25,
    UvcPuHue = 26,
    UvcPuHueAuto = 27,
    UvcPuSaturation = 28,
    UvcPuSharpness = 29,
    UvcPuGamma = 30,
    UvcPuWhiteBalanceTemperature = 31,
    UvcPuWhiteBalanceTemperatureAuto = 32,
    UvcPuWhiteBalanceComponent = 33,
    UvcPuWhiteBalanceComponentAuto = 34,
    UvcPuDigitalMultiplier = 35,
    UvcPuDigitalMultiplierLimit = 36,
    UvcPuAnalogVideoStandard = 37,
    UvcPuAnalogLockStatus = 38,
    UvcCtrlEnd = 39,
};

enum UvcUnitKind : uint32_t { UvcUnitCameraTerminal = 1, UvcUnitProcessing = 2, UvcUnitEnd = 3 };

// Rows: unit kind, selector, value length.
extern const uint32_t kUvcControlTable[40][3];
// Each control's bit in its unit's bmControls bitmap; -1 for the end row.
extern const int32_t kUvcControlBits[40];

// The value buffer of one control; 12 bytes hold every control's value.
struct UvcUTCtrlRequest {
    uint8_t data[12] = {};
};

}  // namespace pc
}  // namespace zava
