// ipaprobe: prints who an iOS application archive is, as one JSON line, or fails with one
// message. main runs the whole job once, top to bottom; every failed test calls fail on the spot.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/limits.h"
#include "json/json.h"
#include "plist/plist.h"
#include "port/port.h"
#include "render/render.h"
#include "zip/zip.h"

namespace {

constexpr std::string_view kFailureOutput = "Invalid IPA metadata\n";
constexpr std::string_view kStoreMetadataName = "iTunesMetadata.plist";

[[noreturn]] void fail() {
  port::write_stderr(kFailureOutput);
  port::exit_process(1);
}

// Payload/<name>.app/Info.plist: exactly three components split at "/", compared byte for byte,
// the middle one at least ".app" and ending in it.
bool is_bundle_manifest(std::string_view name) {
  constexpr std::string_view kFirst = "Payload/";
  constexpr std::string_view kLast = "/Info.plist";
  if (name.size() < kFirst.size() + kLast.size() || !name.starts_with(kFirst) ||
      !name.ends_with(kLast)) {
    return false;
  }
  const std::string_view bundle =
      name.substr(kFirst.size(), name.size() - kFirst.size() - kLast.size());
  return bundle.ends_with(".app") && bundle.find('/') == std::string_view::npos;
}

// The one bundle manifest; a second match fails the run the moment it is met.
const zip::Entry& find_bundle_manifest(std::span<const zip::Entry> entries) {
  const zip::Entry* manifest = nullptr;
  for (const zip::Entry& entry : entries) {
    if (!is_bundle_manifest(entry.name)) continue;
    if (manifest != nullptr) fail();
    manifest = &entry;
  }
  if (manifest == nullptr) fail();
  return *manifest;
}

// Opens the entry and collects its content through a limit one byte above the entry cap. The
// outcome of the read is left to the caller, who may close the reader before testing it.
struct EntryRead {
  zip::EntryReader reader;
  std::string content;
  bool failed = false;
};

EntryRead bounded_entry_read(const zip::Archive& archive, const zip::Entry& entry) {
  if (entry.declared_size > limits::kEntryCap) fail();
  auto opened = archive.open_entry(entry);
  if (!opened) fail();
  EntryRead read{std::move(opened).value(), {}, false};
  std::size_t collected = 0;
  read.content.resize(static_cast<std::size_t>(entry.declared_size) + 1);
  while (collected < limits::kReadLimit) {
    if (collected == read.content.size()) {
      read.content.resize(std::min<std::size_t>(2 * collected, limits::kReadLimit));
    }
    auto got = read.reader.read(std::span<char>(read.content).subspan(collected));
    if (!got) {
      read.failed = true;
      break;
    }
    if (*got == 0) break;
    collected += *got;
  }
  read.content.resize(collected);
  if (collected > limits::kEntryCap) read.failed = true;
  return read;
}

// The entry's text when it is a text string; the empty text otherwise.
std::string_view text_of(std::span<const plist::Entry> dictionary, std::string_view key) {
  const plist::Value* value = plist::find(dictionary, key);
  if (value == nullptr || value->kind() != plist::Kind::kText) return {};
  return value->bytes();
}

void append_member(std::string& document, std::string_view key, std::string_view value) {
  if (document.size() > 1) document.push_back(',');
  json::append_string(document, key);
  document.push_back(':');
  json::append_string(document, value);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The argument rule: the program name and exactly one path.
  const auto arguments = port::arguments(argc, argv);
  if (arguments.size() != 2) fail();

  // 2. Open the archive and list its entries.
  auto file = port::open_file(arguments[1]);
  if (!file) fail();
  auto opened = zip::Archive::open(std::move(file));
  if (!opened) fail();
  zip::Archive archive = std::move(opened).value();

  // 3. The manifest scan.
  const zip::Entry& manifest_entry = find_bundle_manifest(archive.entries());

  // 4. The bounded entry read of the manifest; its reader stays open until step 9.
  EntryRead manifest_read = bounded_entry_read(archive, manifest_entry);
  if (manifest_read.failed) fail();

  // 5. Decode the manifest.
  auto decoded = plist::decode(manifest_read.content);
  if (!decoded) fail();
  const auto manifest = decoded->dictionary();

  // 6. The manifest rules: the display name first, then the identifier, then the version.
  std::string_view name = text_of(manifest, "CFBundleDisplayName");
  if (name.empty()) name = text_of(manifest, "CFBundleName");
  const std::string_view bundle_id = text_of(manifest, "CFBundleIdentifier");
  if (bundle_id.empty()) fail();
  const std::string_view build = text_of(manifest, "CFBundleVersion");
  if (build.empty()) fail();
  const std::string_view minimum_os = text_of(manifest, "MinimumOSVersion");

  // 7. The store metadata pass: every root entry of that exact name, each read, decoded and
  // cross-checked; a second one fails before its size is looked at.
  std::string app_store_id;
  bool store_metadata_seen = false;
  for (const zip::Entry& entry : archive.entries()) {
    if (entry.name.size() != kStoreMetadataName.size() || entry.name != kStoreMetadataName) {
      continue;
    }
    if (store_metadata_seen) fail();
    EntryRead store_read = bounded_entry_read(archive, entry);
    store_read.reader.close();
    if (store_read.failed) fail();
    auto store = plist::decode(store_read.content);
    if (!store) fail();
    if (const plist::Value* item_id = plist::find(store->dictionary(), "itemId")) {
      app_store_id.clear();
      // The budget holds for the text as the result document carries it, escapes included
      // (the two quotation marks around it are not the text's).
      if (!render::append_text(*item_id, app_store_id, limits::kRenderBudget) ||
          json::quoted_size(app_store_id) - 2 > limits::kRenderBudget) {
        fail();
      }
    }
    const plist::Value* store_bundle_id =
        plist::find(store->dictionary(), "softwareVersionBundleId");
    if (store_bundle_id != nullptr && store_bundle_id->kind() == plist::Kind::kText) {
      const std::string_view text = store_bundle_id->bytes();
      if (text.size() != bundle_id.size() || text != bundle_id) fail();
    }
    store_metadata_seen = true;
  }

  // 8. The result document, formed whole and handed over in one write.
  std::string document = "{";
  append_member(document, "appStoreID", app_store_id);
  append_member(document, "build", build);
  append_member(document, "bundleID", bundle_id);
  append_member(document, "minimumOS", minimum_os);
  append_member(document, "name", name);
  document += "}\n";
  port::write_stdout(document);

  // 9. Close the manifest's reader, then the archive.
  manifest_read.reader.close();
  archive.close();

  // 10.
  return 0;
}
