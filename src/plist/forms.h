// The three form readers behind decode(). Each returns the document or why it was refused; the
// document may point into bytes, which must outlive it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "plist/plist.h"

namespace ipaprobe::plist {

// Which entries of the top-level dictionary a reader keeps: all, or those whose keys are listed.
// A reader checks every value alike and stores only what it keeps, so that no outcome depends on
// the selection.
class Selection {
 public:
  Selection() = default;
  explicit Selection(std::span<const std::string_view> keys) : all_(false), keys_(keys) {}

  bool all() const { return all_; }
  std::span<const std::string_view> keys() const { return keys_; }
  bool keeps(std::string_view key) const {
    return all_ || std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }

 private:
  bool all_ = true;
  std::span<const std::string_view> keys_;
};

// What becomes of a value as a reader reads it: built; checked and dropped; or, for the
// document's top value when only some entries are kept, a dictionary of those entries.
enum class Role : std::uint8_t { kBuilt, kDropped, kSelecting };

// A document that begins with "bplist".
core::Result<Document, Error> decode_binary(std::string_view bytes,
                                            const Selection& selection = {});

// Any other document. Sets not_xml, and returns kSyntax, when the reading stopped before a
// recognised first element had begun; the caller then reads the document as text instead.
core::Result<Document, Error> decode_xml(std::string_view bytes, bool& not_xml,
                                         const Selection& selection = {});

// The OpenStep text form with the GNUstep extensions, and the strings-file form.
core::Result<Document, Error> decode_text(std::string_view bytes, const Selection& selection = {});

}  // namespace ipaprobe::plist
