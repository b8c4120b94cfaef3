// Times the property-list reader on documents just under the 4 MiB entry cap, in each form:
// a manifest-like dictionary of many entries of every kind. Prints the median of several runs;
// run it on an otherwise quiet machine (the figures are recorded in the README).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/limits.h"
#include "plist/bplist_writer.h"
#include "plist/plist.h"

namespace {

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
  testing_plist::BplistWriter w;
  w.ref_size = 4;
  std::vector<std::pair<testing_plist::BplistWriter::Ref, testing_plist::BplistWriter::Ref>>
      entries;
  const auto shared_true = w.boolean(true);
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = w.ascii(key_name(i));
    testing_plist::BplistWriter::Ref value = 0;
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

// The largest binary document of this shape under the target size.
std::string binary_document() {
  std::size_t count = 50000;
  std::string doc = binary_document(count);
  while (doc.size() > kTarget || doc.size() < kTarget - 65536) {
    count = count * (kTarget - 32768) / doc.size();
    doc = binary_document(count);
  }
  return doc;
}

double median_ms(const std::string& document, std::size_t& entries) {
  std::vector<double> times;
  for (int run = 0; run < 15; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto decoded = plist::decode(document);
    const auto stop = std::chrono::steady_clock::now();
    if (!decoded) {
      std::fprintf(stderr, "decoding failed: error %d\n", static_cast<int>(decoded.error()));
      std::exit(1);
    }
    entries = decoded->dictionary().size();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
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
