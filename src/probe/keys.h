// The manifest's keys that the rules read, and the store metadata's: the only entries kept of
// each document, though every value in it is checked. Tests and benchmarks that decode as the
// library does take them from here.
#pragma once

#include <array>
#include <string_view>

namespace ipaprobe::probe {

inline constexpr std::array<std::string_view, 5> kManifestKeys = {
    "CFBundleDisplayName", "CFBundleName", "CFBundleIdentifier", "CFBundleVersion",
    "MinimumOSVersion"};
inline constexpr std::array<std::string_view, 2> kStoreMetadataKeys = {"itemId",
                                                                       "softwareVersionBundleId"};

}  // namespace ipaprobe::probe
