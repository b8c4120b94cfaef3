// Times the property-list reader on documents just under the 4 MiB entry cap, and measures what
// decoding costs in memory. Run it on an otherwise quiet machine; the figures are recorded in the
// README.
//
//   decode_bench                    the throughput of each form on a manifest-like document, then
//                                   the hostile layouts beside plain documents of the same size
//   decode_bench --measure FILE [selected]
//                                   decodes FILE in this process, with decode(), or with
//                                   decode_selected() keeping the tool's keys, and prints the
//                                   outcome, the time, and the peak memory and page faults that
//                                   the first decode added: outcome, first ms, median ms of five
//                                   more, KiB added, minor faults, peak KiB of the process
//   decode_bench --time FILE...     decodes each FILE with decode_selected() keeping the
//                                   tool's keys, in nine batches of many decodes, and prints the
//                                   time per decode of the fastest batch, which a busy machine
//                                   moves least: for comparing two builds of a reader, run one
//                                   after the other
//   decode_bench --write DIR        writes each layout to DIR/NN.plist, in the order of the table,
//                                   for --measure under valgrind --tool=callgrind, whose counts of
//                                   instructions a busy machine does not change
//
// Each layout is measured in a process of its own (this program run with --measure on the
// document written to a file), so that its peak memory is its own and not a previous one's.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/limits.h"
#include "plist/bplist_writer.h"
#include "plist/plist.h"
#include "probe/keys.h"
#include "support/error_names.h"

namespace ipaprobe {
namespace {

using testing_plist::BplistWriter;
using Ref = BplistWriter::Ref;
using Entries = std::vector<std::pair<Ref, Ref>>;

constexpr std::size_t kTarget = limits::kEntryCap - 4096;

std::string key_name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "Key%07zu", i);
  return name;
}

std::string xml_document() {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (std::size_t i = 0; doc.size() < kTarget - 200; ++i) {
    doc += "\t<key>" + key_name(i) + "</key>\n";
    switch (i % 5) {
      case 0:
        doc += "\t<string>com.example.value &amp; more " + std::to_string(i) + "</string>\n";
        break;
      case 1:
        doc += "\t<integer>" + std::to_string(i * 7919) + "</integer>\n";
        break;
      case 2:
        doc += "\t<real>" + std::to_string(i) + ".25</real>\n";
        break;
      case 3:
        doc += "\t<array><true/><date>2024-03-05T14:30:00Z</date><data>AQID</data></array>\n";
        break;
      default:
        doc += "\t<dict><key>a</key><string>b</string></dict>\n";
        break;
    }
  }
  return doc + "</dict>\n</plist>\n";
}

std::string text_document() {
  std::string doc = "{\n";
  for (std::size_t i = 0; doc.size() < kTarget - 200; ++i) {
    doc += "\t" + key_name(i) + " = ";
    switch (i % 5) {
      case 0:
        doc += "\"com.example.value \\\"quoted\\\" " + std::to_string(i) + "\";\n";
        break;
      case 1:
        doc += "<*I" + std::to_string(i * 7919) + ">;\n";
        break;
      case 2:
        doc += "<*R" + std::to_string(i) + ".25>;\n";
        break;
      case 3:
        doc += "(<*BY>, <*D2024-03-05 14:30:00 +0000>, <010203>);\n";
        break;
      default:
        doc += "{ a = b; };\n";
        break;
    }
  }
  return doc + "}\n";
}

std::string binary_document(std::size_t count) {
  BplistWriter w;
  w.ref_size = 4;
  Entries entries;
  const auto shared_true = w.boolean(true);
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = w.ascii(key_name(i));
    Ref value = 0;
    switch (i % 5) {
      case 0:
        value = w.ascii("com.example.value " + std::to_string(i));
        break;
      case 1:
        value = w.integer(i * 7919);
        break;
      case 2:
        value = w.real64(static_cast<double>(i) + 0.25);
        break;
      case 3:
        value = w.array({shared_true, w.date(731428200.0), w.data("\x01\x02\x03")});
        break;
      default:
        value = w.utf16(u"\u00fcn\u00efc\u00f6d\u00e9 value");
        break;
    }
    entries.emplace_back(key, value);
  }
  w.dictionary(entries);
  return w.build();
}

// The largest document that make(count) writes under the target size.
std::string largest(const std::function<std::string(std::size_t)>& make, std::size_t count) {
  std::string doc = make(count);
  while (doc.size() > kTarget || doc.size() < kTarget - 65536) {
    count = count * (kTarget - 32768) / doc.size();
    doc = make(count);
  }
  return doc;
}

std::string binary_document() {
  return largest([](std::size_t count) { return binary_document(count); }, 50000);
}

// The shape of the benchmark's maxed manifest: the identity keys, then tens of thousands of
// localized strings of a few words, every object a string, written as plistlib writes them.
std::string maxed_document(std::size_t count) {
  static const char* const kWords[] = {"alpha", "bravo",  "delta", "echo",   "golf",    "hotel",
                                       "india", "kilo",   "lima",  "mike",   "oscar",   "papa",
                                       "romeo", "sierra", "tango", "victor", "whiskey", "zulu"};
  BplistWriter w;
  w.ref_size = 3;
  w.offset_size = 3;
  Entries entries;
  const std::pair<const char*, const char*> identity[] = {
      {"CFBundleDisplayName", "Bench Maxed"},
      {"CFBundleIdentifier", "com.example.bench.maxed"},
      {"CFBundleName", "Maxed"},
      {"CFBundleVersion", "7"},
      {"MinimumOSVersion", "17.0"},
  };
  for (const auto& [key, value] : identity) entries.emplace_back(w.ascii(key), w.ascii(value));
  std::uint32_t seed = 3;
  for (std::size_t i = 0; i < count; ++i) {
    char key[48];
    std::snprintf(key, sizeof key, "BenchLocalizedString%06zu", i);
    std::string value;
    seed = seed * 1103515245 + 12345;
    for (std::uint32_t word = 0, words = 4 + (seed >> 16) % 20; word < words; ++word) {
      seed = seed * 1103515245 + 12345;
      if (!value.empty()) value += ' ';
      value += kWords[(seed >> 16) % std::size(kWords)];
    }
    entries.emplace_back(w.ascii(key), w.ascii(value));
  }
  w.dictionary(entries);
  return w.build();
}

// At every even offset of a region of marker, 0x11, ... an object whose two-byte length is
// marker and 0x11 again: 24,337 bytes of ASCII text for 0x5F. count of them, listed in one array.
std::string overlapping_strings(std::size_t count) {
  BplistWriter w;
  w.ref_size = 3;
  w.offset_size = 3;
  std::string region;
  for (std::size_t i = 0; i < count + 12500; ++i) region += "\x5F\x11";
  w.raw(region);
  std::vector<Ref> items;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back(w.raw("\x08"));
    w.table_entries[items.back()] = 8 + 2 * i;
  }
  w.dictionary({{w.ascii("k"), w.array(items)}});
  return w.build();
}

// As many objects as the charge for overlapping ones allows (limits::kOverlapWorkFactor times
// the object area), each covering nearly the whole document: their heads, each of marker, 0x12
// and a four-byte count, stand one after the other, and each object's payload runs over the
// heads after it and on through a region of filler. Kept under CFBundleIdentifier, so that
// keeping the tool's keys builds them too. Arrays of one-byte references: the arrays are objects
// 230 and up, which no byte of a head names, and every other object below 256 is the one boolean
// that each byte of a head or of the region names. UTF-16 text: every unit a character of three
// bytes in UTF-8.
std::string overlapping_objects(bool arrays) {
  const auto count = static_cast<std::size_t>(limits::kOverlapWorkFactor);
  const std::size_t unit_bytes = arrays ? 1 : 2;
  const std::size_t units = (kTarget - 8192) / unit_bytes;
  BplistWriter w;
  w.offset_size = 3;
  const std::uint64_t boolean_offset = w.next_offset();
  Ref last = w.boolean(true);
  auto add_booleans_through = [&](Ref number) {
    while (last < number) {
      last = w.raw("");
      w.table_entries[last] = boolean_offset;
    }
  };
  if (arrays) add_booleans_through(229);
  std::vector<Ref> objects;
  for (std::size_t i = 0; i < count; ++i) objects.push_back(last = w.raw(""));
  const std::string head = (arrays ? "\xAF\x12" : "\x6F\x12") + BplistWriter::big_endian(units, 4);
  std::string region;
  for (std::size_t i = 0; i < count; ++i) region += head;
  region += arrays ? std::string(units, '\x01') : std::string(2 * units, '\x6F');
  const std::uint64_t region_offset = w.next_offset();
  last = w.raw(region);
  for (std::size_t i = 0; i < count; ++i) w.table_entries[objects[i]] = region_offset + 6 * i;
  const auto key = w.ascii("CFBundleIdentifier");
  const auto list = last = w.array(objects);
  if (arrays) add_booleans_through(255);
  w.dictionary({{key, list}});
  return w.build();
}

// Two 1 MiB keys that differ in their last byte, named by count two-entry dictionaries.
std::string shared_long_keys(std::size_t count) {
  BplistWriter w;
  w.ref_size = 3;
  const auto a = w.ascii(std::string(1 << 20, 'K') + "a");
  const auto b = w.ascii(std::string(1 << 20, 'K') + "b");
  const auto one = w.integer(1);
  std::vector<Ref> dictionaries;
  for (std::size_t i = 0; i < count; ++i)
    dictionaries.push_back(w.dictionary({{b, one}, {a, one}}));
  w.dictionary({{w.ascii("k"), w.array(dictionaries)}});
  return w.build();
}

// One dictionary of count keys of 1 KiB that differ only in their last bytes, in descending order.
std::string prefixed_keys(std::size_t count) {
  BplistWriter w;
  w.ref_size = 2;
  const auto one = w.integer(1);
  Entries entries;
  for (std::size_t i = count; i > 0; --i) {
    char tail[24];
    std::snprintf(tail, sizeof tail, "%08zu", i);
    entries.emplace_back(w.ascii(std::string(1016, 'p') + tail), one);
  }
  w.dictionary(entries);
  return w.build();
}

// 250 levels of arrays, each naming the level below width times: width^250 paths.
std::string exponential_sharing(std::size_t width) {
  BplistWriter w;
  w.ref_size = 3;
  auto level = w.integer(7);
  for (int i = 0; i < 250; ++i) level = w.array(std::vector<Ref>(width, level));
  w.dictionary({{w.ascii("k"), level}});
  return w.build();
}

// A chain of arrays, each holding the one before and named by the top dictionary as well, so
// that each is first met one level down: nesting that only the levels kept per container limit.
std::string chained_nesting(std::size_t count) {
  BplistWriter w;
  w.ref_size = 3;
  Entries entries;
  auto level = w.array({});
  for (std::size_t i = 0; i < count; ++i) {
    entries.emplace_back(w.ascii(std::to_string(i)), level);
    level = w.array({level});
  }
  w.dictionary(entries);
  return w.build();
}

// count table entries that name 1,000 strings in a scrambled order, all listed in one array.
std::string scrambled_aliases(std::size_t count) {
  BplistWriter w;
  w.ref_size = 3;
  w.offset_size = 3;
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < 1000; ++i) {
    offsets.push_back(8 + 9 * static_cast<std::uint64_t>(i));
    w.ascii("s" + std::to_string(1000000 + i));  // a marker and 8 bytes
  }
  std::vector<Ref> items;
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back(w.raw("\x08"));
    seed = seed * 1103515245 + 12345;
    w.table_entries[items.back()] = offsets[(seed >> 16) % offsets.size()];
  }
  w.dictionary({{w.ascii("k"), w.array(items)}});
  return w.build();
}

// One-byte references, as many as the cap allows: an array naming one value count times, or a
// dictionary whose count entries name 200 keys over and over.
std::string dense_references(std::size_t count, bool dictionary) {
  BplistWriter w;
  std::vector<Ref> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(w.ascii("k" + std::to_string(i)));
  const auto value = w.boolean(true);
  Ref top = 0;
  if (dictionary) {
    Entries entries;
    for (std::size_t i = 0; i < count; ++i) entries.emplace_back(keys[i % keys.size()], value);
    top = w.dictionary(entries);
  } else {
    top = w.array(std::vector<Ref>(count, value));
  }
  w.dictionary({{keys[0], top}});
  return w.build();
}

std::string xml_attributes(std::size_t count) {
  std::string doc = "<plist";
  for (std::size_t i = count; i > 0; --i) doc += " a" + std::to_string(i) + "=\"\"";
  return doc + "><dict/></plist>";
}

std::string xml_deep() {
  std::string doc = "<plist><dict><key>k</key>";
  while (doc.size() < kTarget) doc += "<array>";
  return doc;
}

// ---------------------------------------------------------------------------------------------

struct Usage {
  long peak_kib;
  long minor_faults;
};

Usage usage() {
  rusage now{};
  getrusage(RUSAGE_SELF, &now);
  return {now.ru_maxrss, now.ru_minflt};
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The keys the tool reads, which it will keep through decode_selected().
core::Result<plist::Document, plist::Error> decode(const std::string& document, bool selected) {
  return selected ? plist::decode_selected(document, probe::kManifestKeys)
                  : plist::decode(document);
}

// One decode measured for memory and faults, then five more for the median time. The document
// is read into a buffer of its own size first, as the tool holds an entry's content.
int measure(const char* path, bool selected) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string document(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(document.data(), static_cast<std::streamsize>(document.size()));
  const Usage loaded = usage();
  auto start = std::chrono::steady_clock::now();
  std::string outcome;
  {
    auto decoded = decode(document, selected);
    outcome = decoded ? std::to_string(decoded->dictionary().size()) + " entries"
                      : "error " + std::string(plist::error_name(decoded.error()));
  }
  const double first_ms = ms_since(start);
  const Usage decoded = usage();
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    start = std::chrono::steady_clock::now();
    (void)decode(document, selected);
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("%s\t%.1f\t%.1f\t%ld\t%ld\t%ld\n", outcome.c_str(), first_ms, times[2],
              decoded.peak_kib - loaded.peak_kib, decoded.minor_faults - loaded.minor_faults,
              decoded.peak_kib);
  return 0;
}

int time_files(int count, char** paths) {
  for (int i = 0; i < count; ++i) {
    std::ifstream in(paths[i], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string document = bytes.str();
    // About a fifth of a second per batch on a 250 MB/s reader.
    const std::size_t decodes = std::max<std::size_t>(3, 50'000'000 / (document.size() + 1));
    double fastest_ns = 0;
    for (int batch = 0; batch < 9; ++batch) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t n = 0; n < decodes; ++n) {
        if (!plist::decode_selected(document, probe::kManifestKeys)) {
          std::fprintf(stderr, "%s: not decoded\n", paths[i]);
          return 1;
        }
      }
      const double ns = ms_since(start) * 1e6 / static_cast<double>(decodes);
      if (batch == 0 || ns < fastest_ns) fastest_ns = ns;
    }
    std::printf("%s\t%zu bytes\t%.0f ns\n", paths[i], document.size(), fastest_ns);
  }
  return 0;
}

double median_ms(const std::string& document, std::size_t& entries) {
  std::vector<double> times;
  for (int run = 0; run < 15; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto decoded = plist::decode(document);
    const double ms = ms_since(start);
    if (!decoded) {
      std::fprintf(stderr, "decoding failed: %s\n",
                   std::string(plist::error_name(decoded.error())).c_str());
      std::exit(1);
    }
    entries = decoded->dictionary().size();
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void throughput() {
  std::printf("| form | document bytes | top-level entries | median ms | MB/s |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  const std::pair<const char*, std::string> documents[] = {
      {"XML", xml_document()}, {"binary", binary_document()}, {"text", text_document()}};
  for (const auto& [form, document] : documents) {
    std::size_t entries = 0;
    const double ms = median_ms(document, entries);
    std::printf("| %s | %zu | %zu | %.1f | %.0f |\n", form, document.size(), entries, ms,
                static_cast<double>(document.size()) / 1e3 / ms);
  }
}

void layouts(const char* write_to) {
  struct Layout {
    std::string name;
    std::function<std::string()> make;
  };
  const Layout layouts[] = {
      {"plain binary: manifest-like, every kind", [] { return binary_document(); }},
      {"plain binary: 38,000 strings, as the maxed archive's manifest",
       [] { return largest(maxed_document, 38000); }},
      {"plain XML: manifest-like, every kind", xml_document},
      {"plain text: manifest-like, every kind", text_document},
      {"400,000 overlapping texts of 24 KB, 9.7 GB in all",
       [] { return overlapping_strings(400000); }},
      {std::to_string(limits::kOverlapWorkFactor) +
           " arrays of 4 million one-byte references that overlap, kept",
       [] { return overlapping_objects(true); }},
      {std::to_string(limits::kOverlapWorkFactor) +
           " UTF-16 texts of 2 million units that overlap, kept",
       [] { return overlapping_objects(false); }},
      {"two 1 MiB keys that differ at the end, named by 100,000 dictionaries",
       [] { return shared_long_keys(100000); }},
      {"4,000 keys of 1 KiB that differ at the end, in descending order",
       [] { return prefixed_keys(4000); }},
      {"250 levels of arrays naming the level below 5,500 times",
       [] { return exponential_sharing(5500); }},
      {"an array of 4,100,000 one-byte references",
       [] { return dense_references(4100000, false); }},
      {"a dictionary of 2,050,000 entries naming 200 keys, one-byte references",
       [] { return dense_references(2050000, true); }},
      {"a chain of 180,000 arrays, each named from the top too",
       [] { return chained_nesting(180000); }},
      {"550,000 table entries naming 1,000 texts out of order",
       [] { return scrambled_aliases(550000); }},
      {"XML: one start tag of 300,000 attributes", [] { return xml_attributes(300000); }},
      {"XML: 4 MiB of nested arrays", xml_deep},
  };
  if (write_to != nullptr) {
    int number = 0;
    for (const Layout& layout : layouts) {
      char name[32];
      std::snprintf(name, sizeof name, "/%02d.plist", ++number);
      std::ofstream(std::string(write_to) + name, std::ios::binary) << layout.make();
      std::printf("%s%s\t%s\n", write_to, name, layout.name.c_str());
    }
    return;
  }
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) std::exit(1);
  char directory[] = "/tmp/decode-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) std::exit(1);
  const std::string path = std::string(directory) + "/document";

  std::printf(
      "\n| layout | bytes | outcome | first decode ms | median ms | peak RSS added KiB |"
      " minor faults | with the tool's keys: ms, KiB added, faults |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---|\n");
  struct Measured {
    char outcome[128] = {};
    double first_ms = 0, median_ms = 0;
    long added_kib = 0, faults = 0, peak_kib = 0;
  };
  auto run = [&](const char* mode) {
    const std::string command = std::string(self) + " --measure " + path + " " + mode;
    FILE* child = popen(command.c_str(), "r");
    char line[512] = {};
    if (child == nullptr || std::fgets(line, sizeof line, child) == nullptr) std::exit(1);
    pclose(child);
    Measured m;
    std::sscanf(line, "%127[^\t]\t%lf\t%lf\t%ld\t%ld\t%ld", m.outcome, &m.first_ms, &m.median_ms,
                &m.added_kib, &m.faults, &m.peak_kib);
    return m;
  };
  for (const Layout& layout : layouts) {
    const std::string document = layout.make();
    std::ofstream(path, std::ios::binary) << document;
    const Measured full = run("full");
    const Measured selected = run("selected");
    std::printf("| %s | %zu | %s | %.1f | %.1f | %ld | %ld | %.1f, %ld, %ld |\n",
                layout.name.c_str(), document.size(), full.outcome, full.first_ms, full.median_ms,
                full.added_kib, full.faults, selected.first_ms, selected.added_kib,
                selected.faults);
    std::fflush(stdout);
  }
  std::remove(path.c_str());
  rmdir(directory);
}

}  // namespace
}  // namespace ipaprobe

int main(int argc, char** argv) {
  using namespace ipaprobe;
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--measure") == 0) {
    return measure(argv[2], argc == 4 && std::strcmp(argv[3], "selected") == 0);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--time") == 0) return time_files(argc - 2, argv + 2);
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    layouts(argv[2]);
    return 0;
  }
  throughput();
  layouts(nullptr);
  return 0;
}
