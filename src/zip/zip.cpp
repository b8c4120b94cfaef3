// ZIP archive reader; see zip.h. (Placeholder until the reader lands.)
#include "zip/zip.h"

namespace zip {

struct EntryReader::State {};

Archive::~Archive() = default;
core::Result<Archive, Error> Archive::open(std::unique_ptr<core::Source>) {
  return Error::kNoEndRecord;
}
core::Result<EntryReader, Error> Archive::open_entry(const Entry&) const {
  return Error::kBadLocalHeader;
}
void Archive::close() {
  entries_.clear();
  source_.reset();
}

EntryReader::EntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;
core::Result<std::size_t, Error> EntryReader::read(std::span<char>) { return Error::kReadFailed; }
void EntryReader::close() { state_.reset(); }

}  // namespace zip
