// The whole job over an archive, in the order its rules are decided: the archive must be a
// readable ZIP archive, hold exactly one bundle manifest, whose content must be a property list
// carrying an identifier and a version; then the optional store metadata is read and checked
// against it; then the document is formed.
#include "probe/probe.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "core/limits.h"
#include "json/json.h"
#include "plist/plist.h"
#include "probe/keys.h"
#include "render/render.h"
#include "zip/zip.h"

namespace ipaprobe::probe {
namespace {

constexpr std::string_view kStoreMetadataName = "iTunesMetadata.plist";
constexpr std::string_view kManifestEnding = "/Info.plist";

// Payload/<name>.app/Info.plist: exactly three components split at "/", compared byte for byte,
// the middle one at least ".app" and ending in it.
bool is_bundle_manifest(std::string_view name) {
  constexpr std::string_view kFirst = "Payload/";
  constexpr std::string_view kLast = kManifestEnding;
  if (name.size() < kFirst.size() + kLast.size() || !name.starts_with(kFirst) ||
      !name.ends_with(kLast)) {
    return false;
  }
  const std::string_view bundle =
      name.substr(kFirst.size(), name.size() - kFirst.size() - kLast.size());
  return bundle.ends_with(".app") && bundle.find('/') == std::string_view::npos;
}

ipaprobe_status archive_reason(zip::Error error) {
  return error == zip::Error::kReadFailed ? IPAPROBE_READ_FAILED : IPAPROBE_NOT_ZIP;
}

ipaprobe_status entry_reason(zip::Error error) {
  switch (error) {
    case zip::Error::kBadLocalHeader:
    case zip::Error::kUnsupportedMethod:
    case zip::Error::kAmbiguousLocalHeader:
    case zip::Error::kTooManyCandidates:
      return IPAPROBE_UNSUPPORTED_ENTRY;
    case zip::Error::kReadFailed:
      return IPAPROBE_READ_FAILED;
    case zip::Error::kOutOfMemory:
      return IPAPROBE_OUT_OF_MEMORY;
    default:
      return IPAPROBE_DAMAGED_ENTRY;
  }
}

// Whether reading at offsets that wrapped can be what made the reader refuse: the directory read
// from a wrong place (where four bytes at the declared offset look like a record), so that its
// records do not add up, or an entry's local header or data looked for at a wrong place. Not an
// unknown method or a size over the cap, which the directory's own fields decide wherever it is
// read from, nor a failing source or a lack of memory.
bool wrap_can_cause(zip::Error error) {
  switch (error) {
    case zip::Error::kEntryCountMismatch:
    case zip::Error::kBadLocalHeader:
    case zip::Error::kDamagedData:
    case zip::Error::kTruncatedData:
    case zip::Error::kTooLong:
    case zip::Error::kTooShort:
    case zip::Error::kCrcMismatch:
    case zip::Error::kBadDescriptor:
      return true;
    default:
      return false;
  }
}

// The archive a run reads, and whether the refusals that wrapped offsets can cause are put down
// to them: the archive's offsets wrapped, and the run reads them as they stand. Then the caller
// learns that the recovery option may read the archive, in place of a reason that would send
// them looking for damage.
struct Opened {
  zip::Archive archive;
  bool blame_wrap = false;

  // The reason for a failure of the directory walk, and of reading an entry.
  ipaprobe_status walk_failure(zip::Error error) const {
    return reason(error, archive_reason(error));
  }
  ipaprobe_status entry_failure(zip::Error error) const {
    return reason(error, entry_reason(error));
  }

 private:
  ipaprobe_status reason(zip::Error error, ipaprobe_status own) const {
    return blame_wrap && wrap_can_cause(error) ? IPAPROBE_WRAPPED_OFFSETS : own;
  }
};

// An entry copied out of a walk, and its name, which the walk's buffer holds only until the next
// record: where wrapped offsets are recovered, opening the entry compares its local header's
// name with it.
struct Kept {
  zip::Entry entry;  // without its name
  std::string name;

  explicit Kept(const zip::Directory& directory) : entry(directory.entry()), name(entry.name) {
    entry.name = {};
  }
  // The entry with its name, for as long as this stays where it is.
  zip::Entry named() const {
    zip::Entry named_entry = entry;
    named_entry.name = name;
    return named_entry;
  }
};

// What one walk over the central directory keeps of it: the bundle manifest, the first store
// metadata, and whether a second of either was listed.
struct Found {
  std::optional<Kept> manifest;
  bool second_manifest = false;
  std::optional<Kept> store_metadata;
  bool second_store_metadata = false;
};

// The directory is walked to its end before any match counts, because a directory that turns
// out damaged or miscounted makes the archive unreadable, which comes before everything else.
core::Result<Found, ipaprobe_status> scan_directory(const Opened& opened) {
  zip::Directory directory = opened.archive.directory();
  Found found;
  // Only names that end as one of the two can be either; the walk passes over the others.
  constexpr std::array<std::string_view, 2> kEndings = {kManifestEnding, kStoreMetadataName};
  while (directory.next_ending_with(kEndings)) {
    const std::string_view name = directory.name();
    if (is_bundle_manifest(name)) {
      if (found.manifest) found.second_manifest = true;
      if (!found.manifest) found.manifest.emplace(directory);
    } else if (name == kStoreMetadataName) {
      if (found.store_metadata) found.second_store_metadata = true;
      if (!found.store_metadata) found.store_metadata.emplace(directory);
    }
  }
  if (directory.error() != zip::Error::kNone) {
    return opened.walk_failure(directory.error());
  }
  if (found.second_manifest) return IPAPROBE_TWO_MANIFESTS;
  if (!found.manifest) return IPAPROBE_NO_MANIFEST;
  return found;
}

// An entry's whole content.
struct Content {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;

  std::string_view view() const { return {bytes.get(), size}; }
};

// Reads the entry whole under the entry cap. Its declared size is tested before it is opened, so
// an oversized entry is never decompressed; the reader then hands on at most one byte beyond the
// declared size, so the buffer never needs to grow. The reader, and what it holds, goes when
// this returns.
core::Result<Content, ipaprobe_status> read_bounded(const Opened& opened, const Kept& kept) {
  const zip::Entry& entry = kept.entry;
  if (entry.declared_size > limits::kEntryCap) return IPAPROBE_ENTRY_TOO_LARGE;
  auto reader = opened.archive.open_entry(kept.named());
  if (!reader) return opened.entry_failure(reader.error());
  const auto capacity = static_cast<std::size_t>(entry.declared_size) + 1;
  Content content{std::unique_ptr<char[]>(new (std::nothrow) char[capacity]), 0};
  if (!content.bytes) return IPAPROBE_OUT_OF_MEMORY;
  while (content.size < capacity) {
    auto got =
        reader->read(std::span<char>(content.bytes.get() + content.size, capacity - content.size));
    if (!got) return opened.entry_failure(got.error());
    if (*got == 0) break;
    content.size += *got;
  }
  // A reader that kept giving bytes past the declared size would have failed; this holds the
  // cap whatever it does.
  if (content.size > entry.declared_size) return IPAPROBE_ENTRY_TOO_LARGE;
  return content;
}

// The entry's text when it is a text string; the empty text otherwise.
std::string_view text_of(std::span<const plist::Entry> dictionary, std::string_view key) {
  const plist::Value* value = plist::find(dictionary, key);
  if (value == nullptr || value->kind() != plist::Kind::kText) return {};
  return value->bytes();
}

// The manifest rules, in their order: the display name is chosen first, then the identifier and
// the version are required, non-empty and text.
core::Result<Identity, ipaprobe_status> apply_manifest_rules(
    std::span<const plist::Entry> manifest) {
  std::string_view name = text_of(manifest, kDisplayNameKey);
  if (name.empty()) name = text_of(manifest, kBundleNameKey);
  const std::string_view bundle_id = text_of(manifest, kIdentifierKey);
  if (bundle_id.empty()) return IPAPROBE_NO_IDENTIFIER;
  const std::string_view build = text_of(manifest, kVersionKey);
  if (build.empty()) return IPAPROBE_NO_VERSION;
  Identity identity;
  identity.name = name;
  identity.bundle_id = bundle_id;
  identity.build = build;
  identity.minimum_os = text_of(manifest, kMinimumOsKey);
  return identity;
}

// The caller's extra keys: each one's text, or whether it is missing or of another kind.
std::vector<ExtraKey> take_extra_keys(std::span<const plist::Entry> manifest,
                                      std::span<const std::string> names) {
  std::vector<ExtraKey> extra_keys;
  extra_keys.reserve(names.size());
  for (const std::string& name : names) {
    ExtraKey& key = extra_keys.emplace_back();
    key.name = name;
    const plist::Value* value = plist::find(manifest, name);
    if (value == nullptr) continue;
    key.state = value->kind() == plist::Kind::kText ? IPAPROBE_KEY_TEXT : IPAPROBE_KEY_NOT_TEXT;
    if (key.state == IPAPROBE_KEY_TEXT) key.text = value->bytes();
  }
  return extra_keys;
}

core::Result<Identity, ipaprobe_status> read_manifest(const Opened& opened, const Kept& entry,
                                                      std::span<const std::string> extra_keys) {
  auto content = read_bounded(opened, entry);
  if (!content) return content.error();
  std::vector<std::string_view> kept(kManifestKeys.begin(), kManifestKeys.end());
  kept.insert(kept.end(), extra_keys.begin(), extra_keys.end());
  auto decoded = plist::decode_selected(content->view(), kept);
  if (!decoded) return IPAPROBE_MANIFEST_NOT_PLIST;
  auto identity = apply_manifest_rules(decoded->dictionary());
  if (identity) identity->extra_keys = take_extra_keys(decoded->dictionary(), extra_keys);
  return identity;
}

// The store metadata's item id as text (set when it has one, whatever its kind), after its
// softwareVersionBundleId, when that is text, has been found to name the same app. Metadata of
// another app refuses the archive: a store record that contradicts the bundle is not to be
// trusted for either.
ipaprobe_status cross_check_store_metadata(const Opened& opened, const Kept& entry,
                                           Identity& identity) {
  auto content = read_bounded(opened, entry);
  if (!content) return content.error();
  auto decoded = plist::decode_selected(content->view(), kStoreMetadataKeys);
  if (!decoded) return IPAPROBE_STORE_METADATA_NOT_PLIST;
  if (const plist::Value* item_id = plist::find(decoded->dictionary(), kItemIdKey)) {
    identity.app_store_id.clear();
    // The budget holds for the text as the document carries it, escapes included (the two
    // quotation marks around it are not the text's). Shared references in a binary document
    // can make a small one render to an astronomical text, so it is measured before it is
    // formed.
    if (!render::append_text(*item_id, identity.app_store_id, limits::kRenderBudget) ||
        json::quoted_size(identity.app_store_id) - 2 > limits::kRenderBudget) {
      return IPAPROBE_ITEM_ID_TOO_LONG;
    }
  }
  const plist::Value* named = plist::find(decoded->dictionary(), kStoreBundleIdKey);
  if (named != nullptr && named->kind() == plist::Kind::kText &&
      named->bytes() != identity.bundle_id) {
    return IPAPROBE_OTHER_APP;
  }
  return IPAPROBE_OK;
}

void append_member(std::string& document, std::string_view key, std::string_view value) {
  if (document.size() > 1) document.push_back(',');
  json::append_string(document, key);
  document.push_back(':');
  json::append_string(document, value);
}

// One compact JSON object, keys in ascending byte order, and a line feed.
std::string form_document(const Identity& identity) {
  std::string document = "{";
  append_member(document, "appStoreID", identity.app_store_id);
  append_member(document, "build", identity.build);
  append_member(document, "bundleID", identity.bundle_id);
  append_member(document, "minimumOS", identity.minimum_os);
  append_member(document, "name", identity.name);
  document += "}\n";
  return document;
}

}  // namespace

core::Result<Identity, ipaprobe_status> run(core::Source& source, const Settings& settings) {
  auto archive = zip::Archive::open(
      source, settings.directory_buffer_bytes,
      settings.recover_wrapped_offsets ? zip::Wrapped::kRecover : zip::Wrapped::kShift);
  if (!archive) return archive_reason(archive.error());
  const bool blame_wrap = archive->offsets_wrapped() && !settings.recover_wrapped_offsets;
  const Opened opened{std::move(archive).value(), blame_wrap};
  auto found = scan_directory(opened);
  if (!found) return found.error();

  // The manifest's content and decoded form are gone before the store metadata is read, so the
  // two never take memory at once.
  auto identity = read_manifest(opened, *found->manifest, settings.extra_keys);
  if (!identity) return identity.error();

  // A second store metadata refuses the archive only after the first has passed every check, so
  // the reason given is the first failure met in the entries' order.
  if (found->store_metadata) {
    const ipaprobe_status status =
        cross_check_store_metadata(opened, *found->store_metadata, *identity);
    if (status != IPAPROBE_OK) return status;
    if (found->second_store_metadata) return IPAPROBE_TWO_STORE_METADATA;
  }
  identity->document = form_document(*identity);
  return identity;
}

}  // namespace ipaprobe::probe
