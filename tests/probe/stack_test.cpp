// The stack one call needs: the deepest documents the readers accept, in each form, as the
// manifest and as the store metadata's item id (which is rendered too), read on a thread whose
// stack is 64 KiB, and the same documents one level deeper, which are refused there.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/limits.h"
#include "ipaprobe/ipaprobe.h"
#include "plist/bplist_writer.h"
#include "support/zip_writer.h"

// Frames are several times larger without optimisation and under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
#define IPAPROBE_STACK_INFLATED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IPAPROBE_STACK_INFLATED 1
#endif
#endif

namespace ipaprobe {

namespace {

using testing_plist::BplistWriter;

constexpr std::size_t kThreadStackBytes = 64 * 1024;

enum class Form { kXml, kBinary, kText, kStringsFile };
enum class Container { kArray, kDictionary, kPlist };

const char* name_of(Form form) {
  switch (form) {
    case Form::kXml:
      return "XML";
    case Form::kBinary:
      return "binary";
    case Form::kText:
      return "text";
    case Form::kStringsFile:
      return "strings file";
  }
  return "";
}

const char* name_of(Container container) {
  switch (container) {
    case Container::kArray:
      return "arrays";
    case Container::kDictionary:
      return "dictionaries";
    case Container::kPlist:
      return "plist elements";
  }
  return "";
}

// A top-level dictionary of the bundle's identity and, under key, levels - 1 containers nested
// one in the other, so that the document nests levels deep in all.
std::string nested(Form form, Container container, const std::string& key, int levels) {
  const int inner = levels - 1;
  std::string document;
  auto repeat = [&](const std::string& piece) {
    for (int i = 0; i < inner; ++i) document += piece;
  };
  switch (form) {
    case Form::kXml: {
      document =
          "<plist><dict><key>CFBundleIdentifier</key><string>a.b</string>"
          "<key>CFBundleVersion</key><string>7</string><key>" +
          key + "</key>";
      const char* open = container == Container::kArray        ? "<array>"
                         : container == Container::kDictionary ? "<dict><key>k</key>"
                                                               : "<plist>";
      const char* close = container == Container::kArray        ? "</array>"
                          : container == Container::kDictionary ? "</dict>"
                                                                : "</plist>";
      repeat(open);
      if (container == Container::kDictionary) document += "<true/>";
      repeat(close);
      return document + "</dict></plist>";
    }
    case Form::kText:
    case Form::kStringsFile: {
      const bool braced = form == Form::kText;
      document = std::string(braced ? "{" : "") +
                 "CFBundleIdentifier = a.b; CFBundleVersion = 7; " + key + " = ";
      repeat(container == Container::kArray ? "(" : "{k = ");
      if (container == Container::kDictionary) document += "v";
      repeat(container == Container::kArray ? ")" : "; }");
      return document + (braced ? "; }" : ";");
    }
    case Form::kBinary: {
      BplistWriter w;
      w.ref_size = 2;
      auto level = w.boolean(true);
      const auto k = w.ascii("k");
      if (container == Container::kArray) level = w.array({});
      for (int i = container == Container::kArray ? 1 : 0; i < inner; ++i) {
        level = container == Container::kArray ? w.array({level}) : w.dictionary({{k, level}});
      }
      w.dictionary({{w.ascii("CFBundleIdentifier"), w.ascii("a.b")},
                    {w.ascii("CFBundleVersion"), w.ascii("7")},
                    {w.ascii(key), level}});
      return w.build();
    }
  }
  return document;
}

struct Call {
  const std::string* archive = nullptr;
  ipaprobe_status status = IPAPROBE_OK;
};

void* probe_on_thread(void* argument) {
  auto* call = static_cast<Call*>(argument);
  ipaprobe_result* result = nullptr;
  call->status = ipaprobe_probe_memory(call->archive->data(), call->archive->size(), &result);
  ipaprobe_result_free(result);
  return nullptr;
}

void* start_only(void*) {
  return nullptr;
}

// The status of one call on a thread whose stack is stack_bytes, as the system lays it out,
// with a guard page below it.
ipaprobe_status probe_with_stack(const std::string& archive, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  EXPECT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  Call call{&archive};
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, probe_on_thread, &call);
  EXPECT_EQ(created, 0);
  if (created == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return call.status;
}

// The most stack one call touched: run on a stack of its own, filled with a pattern first, and
// measured from the top to the lowest byte that no longer holds it. The thread's own start-up
// is counted too, and a thread that calls nothing is measured so that it can be taken off.
std::size_t stack_touched(const std::string* archive) {
  constexpr std::size_t kBytes = 1024 * 1024;
  constexpr unsigned char kPattern = 0xA5;
  void* memory = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    ADD_FAILURE() << "no memory for a thread's stack";
    return 0;
  }
  auto* bytes = static_cast<unsigned char*>(memory);
  std::memset(bytes, kPattern, kBytes);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, memory, kBytes);
  Call call{archive};
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes,
                                     archive == nullptr ? start_only : probe_on_thread, &call);
  EXPECT_EQ(created, 0);
  if (created == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  std::size_t untouched = 0;
  while (untouched < kBytes && bytes[untouched] == kPattern) ++untouched;
  munmap(memory, kBytes);
  return kBytes - untouched;
}

std::string manifest_archive(const std::string& manifest) {
  return testing_zip::simple_archive({{"Payload/A.app/Info.plist", manifest}});
}

std::string store_archive(const std::string& store) {
  const std::string manifest =
      "<plist><dict><key>CFBundleIdentifier</key><string>a.b</string>"
      "<key>CFBundleVersion</key><string>7</string></dict></plist>";
  return testing_zip::simple_archive(
      {{"Payload/A.app/Info.plist", manifest}, {"iTunesMetadata.plist", store}});
}

TEST(Stack, TheDeepestDocumentsOfEachFormAreReadOnA64KiBThreadStack) {
#if defined(IPAPROBE_STACK_INFLATED)
  GTEST_SKIP() << "an unoptimised or AddressSanitizer build makes every frame several times "
                  "larger than the release build whose stack the bound is for";
#endif
  const std::size_t start_up = stack_touched(nullptr);
  const int deepest = limits::kMaxNestingDepth;
  // A process's first call also binds the library's calls into the C library; that is measured
  // on its own.
  const std::string first = manifest_archive(nested(Form::kXml, Container::kArray, "k", 1));
  const std::size_t first_call = stack_touched(&first) - start_up;
  std::size_t most = 0;
  for (const Form form : {Form::kXml, Form::kBinary, Form::kText, Form::kStringsFile}) {
    for (const Container container :
         {Container::kArray, Container::kDictionary, Container::kPlist}) {
      if (container == Container::kPlist && form != Form::kXml) continue;
      for (const bool as_item_id : {false, true}) {
        const std::string key = as_item_id ? "itemId" : "nested";
        auto archive_of = [&](int levels) {
          const std::string document = nested(form, container, key, levels);
          return as_item_id ? store_archive(document) : manifest_archive(document);
        };
        const std::string what = std::string(name_of(form)) + ", " + name_of(container) +
                                 (as_item_id ? ", as the item id" : ", in the manifest");
        const std::string legal = archive_of(deepest);
        const std::size_t touched = stack_touched(&legal) - start_up;
        most = std::max(most, touched);
        std::printf("%-50s %6zu bytes of stack\n", what.c_str(), touched);
        std::fflush(stdout);
        EXPECT_EQ(probe_with_stack(legal, kThreadStackBytes), IPAPROBE_OK) << what;
        EXPECT_EQ(probe_with_stack(archive_of(deepest + 1), kThreadStackBytes),
                  as_item_id ? IPAPROBE_STORE_METADATA_NOT_PLIST : IPAPROBE_MANIFEST_NOT_PLIST)
            << what;
      }
    }
  }
  std::printf("the most: %zu bytes, beside %zu for the thread's start; %zu on the first call\n",
              most, start_up, first_call);
}

}  // namespace

}  // namespace ipaprobe
