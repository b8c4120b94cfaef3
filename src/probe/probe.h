// The whole job over an archive: the directory scan, the bounded reads, the manifest rules, the
// store metadata cross-check and the result document. Behind the C API of ipaprobe/ipaprobe.h.
#pragma once

#include <string>
#include <vector>

#include "core/limits.h"
#include "core/result.h"
#include "core/source.h"
#include "ipaprobe/ipaprobe.h"

namespace ipaprobe::probe {

// What the manifest holds under a key the caller asked for besides the rules' own.
struct ExtraKey {
  std::string name;
  ipaprobe_key_state state = IPAPROBE_KEY_MISSING;
  std::string text;  // the value when state is IPAPROBE_KEY_TEXT
};

// The five values, as the bytes the property lists hold (the item id as its text rendering),
// the one-line JSON document that carries them, and the extra keys in the order asked.
struct Identity {
  std::string app_store_id;
  std::string build;
  std::string bundle_id;
  std::string minimum_os;
  std::string name;
  std::string document;
  std::vector<ExtraKey> extra_keys;
};

// How a run reads: the caller's trade of memory against reads, the manifest's top-level keys to
// keep besides those the rules read (at most limits::kMaxExtraKeys), and whether an archive
// whose 32-bit offsets wrapped past 4 GiB is read by looking for its entries' local headers.
struct Settings {
  std::size_t directory_buffer_bytes = limits::kDirectoryBufferBytes;
  std::vector<std::string> extra_keys;
  bool recover_wrapped_offsets = false;
};

// Reads the archive that source serves. A failure is the reason the archive was refused. Throws
// std::bad_alloc when memory runs out; keeps no state between calls.
core::Result<Identity, ipaprobe_status> run(core::Source& source, const Settings& settings = {});

}  // namespace ipaprobe::probe
