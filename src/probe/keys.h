// The manifest's keys that the rules read, and the store metadata's: the only entries kept of
// each document, though every value in it is checked. The rules name their keys from here, and
// tests and benchmarks that decode as the library does take the lists from here.
#pragma once

#include <array>
#include <string_view>

namespace ipaprobe::probe {

inline constexpr std::string_view kDisplayNameKey = "CFBundleDisplayName";
inline constexpr std::string_view kBundleNameKey = "CFBundleName";
inline constexpr std::string_view kIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view kVersionKey = "CFBundleVersion";
inline constexpr std::string_view kMinimumOsKey = "MinimumOSVersion";
inline constexpr std::array<std::string_view, 5> kManifestKeys = {
    kDisplayNameKey, kBundleNameKey, kIdentifierKey, kVersionKey, kMinimumOsKey};

inline constexpr std::string_view kItemIdKey = "itemId";
inline constexpr std::string_view kStoreBundleIdKey = "softwareVersionBundleId";
inline constexpr std::array<std::string_view, 2> kStoreMetadataKeys = {kItemIdKey,
                                                                       kStoreBundleIdKey};

}  // namespace ipaprobe::probe
