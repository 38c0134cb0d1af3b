#pragma once

#include <cstddef>

namespace zava {
namespace pc {

// Names that camera identities and packages refer to by row number. Each table ends in nullptr; the row
// numbers are wire and file format, so rows are only ever appended.
inline constexpr const char* kProductType[] = {"Quorix_brev_3P", "Quorix_brev_2P", "Quorix_dulo_2P",
                                               "Quorix_vo_1P",   "Quorix_sarn",    "Quorix_duloair",
                                               nullptr};
inline constexpr const char* kFirmwareType[] = {"PX_E", "PX_W", nullptr};
// Row order is that of DevPlatformType.
inline constexpr const char* kPlatformType[] = {"Hi3559A", "Hi3519A", "Hi3516DV300", "Hi3516CV500",
                                                "SSC336Q", "SSC339G", "SSC359G",     nullptr};
inline constexpr const char* kDeviceType[] = {"release", "test", "debug", nullptr};

// Number of names in a table, without the closing nullptr.
template <std::size_t N>
constexpr int nameCount(const char* const (&)[N]) {
    return int(N) - 1;
}

// The name in row `idx`, or "" when the row does not exist: rows come from cameras and files.
template <std::size_t N>
constexpr const char* nameAt(const char* const (&table)[N], int idx) {
    return (idx >= 0 && idx < int(N) - 1) ? table[idx] : "";
}

static_assert(nameCount(kProductType) == 6 && nameCount(kFirmwareType) == 2 &&
                  nameCount(kPlatformType) == 7 && nameCount(kDeviceType) == 3,
              "name table rows are wire format");

}  // namespace pc
}  // namespace zava
