// decode_selected() keeps a few top-level entries and checks every other value in full, so on any
// bytes it must reach decode()'s outcome and keep exactly decode()'s entries under those keys.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "plist/describe.h"
#include "plist/plist.h"

namespace ipaprobe {

namespace testing_plist {

inline void expect_selected_agrees(std::string_view bytes, std::span<const std::string_view> keep) {
  const auto full = plist::decode(bytes);
  const auto selected = plist::decode_selected(bytes, keep);
  ASSERT_EQ(selected ? "decoded" : error_text(selected.error()),
            full ? "decoded" : error_text(full.error()));
  if (!full) return;
  std::size_t present = 0;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    const std::string_view key = keep[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || keep[j] == key;
    const plist::Value* expected = plist::find(full->dictionary(), key);
    const plist::Value* got = plist::find(selected->dictionary(), key);
    ASSERT_EQ(got != nullptr, expected != nullptr) << key;
    if (expected == nullptr) continue;
    if (!repeated) ++present;
    EXPECT_EQ(describe(*got), describe(*expected)) << key;
  }
  EXPECT_EQ(selected->dictionary().size(), present);
}

}  // namespace testing_plist

}  // namespace ipaprobe
