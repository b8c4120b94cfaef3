// decode_selected() keeps a few top-level entries and checks every other value in full: over every
// document the tests hold, its outcome is decode()'s, and each entry it keeps is decode()'s.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "plist/agreement.h"
#include "plist/bplist_writer.h"
#include "plist/describe.h"
#include "plist/plist.h"
#include "probe/keys.h"
#include "support/run.h"

namespace ipaprobe {

namespace {

using namespace std::string_literals;
using testing_plist::BplistWriter;
using testing_plist::describe;

// Against the tool's keys, every top-level key the document has, and none.
void expect_agreement(const std::string& bytes) {
  SCOPED_TRACE(testing_plist::quote(bytes.substr(0, 120)));
  testing_plist::expect_selected_agrees(bytes, probe::kManifestKeys);
  testing_plist::expect_selected_agrees(bytes, probe::kStoreMetadataKeys);
  testing_plist::expect_selected_agrees(bytes, {});
  if (const auto full = plist::decode(bytes)) {
    std::vector<std::string> keys;
    for (const plist::Entry& entry : full->dictionary()) keys.emplace_back(entry.key);
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    testing_plist::expect_selected_agrees(bytes, views);
  }
}

TEST(DecodeSelected, AgreesWithDecodeOnEveryDocumentOfTheTestData) {
  std::size_t documents = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(IPAPROBE_TEST_DATA) + "/plist")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || extension == ".md" || extension == ".py") continue;
    SCOPED_TRACE(entry.path().string());
    expect_agreement(testing_run::read_file(entry.path().string()));
    ++documents;
  }
  EXPECT_GT(documents, 200u);
}

// Documents in which what is kept and what is dropped could disagree: keys repeated with values
// that differ, kept values that are containers, keys that need rewriting, a top-level "CF$UID"
// whose value is kept or dropped, and faults inside dropped values.
TEST(DecodeSelected, AgreesWhereKeptAndDroppedEntriesMeet) {
  const std::string id = "<key>CFBundleIdentifier</key><string>a.b</string>";
  const std::vector<std::string> documents = {
      // XML.
      "<plist><dict>" + id + "<key>CFBundleIdentifier</key><string></string></dict></plist>",
      "<plist><dict><key>itemId</key><array><dict><key>b</key><true/><key>a</key><false/>"
      "<key>b</key><date>2001-01-01T00:00:00+02:00</date></dict><data>AQI=</data></array>" +
          id + "<key>x</key><dict><key>CF$UID</key><integer>1</integer></dict></dict></plist>",
      "<plist><dict><key>item&#73;d</key><string>a&amp;b</string><key>CF&#36;UID</key>"
      "<integer>3</integer></dict></plist>",
      "<dict><key>CF$UID</key><integer>1</integer></dict>",
      "<dict><key>CF$UID</key><string>1</string><key>CF$UID</key><integer>-1</integer></dict>",
      "<dict><key>CF$UID</key><integer>1</integer><key>itemId</key><integer>2</integer></dict>",
      "<dict><key>itemId</key><dict><key>CF$UID</key><integer>7</integer></dict></dict>",
      "<dict>" + id + "<key>x</key><data>A</data></dict>",
      // A dropped element whose text a reference or a line end rewrites is still parsed.
      "<dict>" + id + "<key>x</key><integer>1&#x30;</integer></dict>",
      "<dict>" + id + "<key>x</key><true>&#32;</true></dict>",
      "<dict>" + id + "<key>x</key><data>AQ\r\nI=</data></dict>",
      "<dict>" + id + "<key>x</key><array><date>2001</date></array></dict>",
      "<dict><key>x</key><string>&bogus;</string>" + id + "</dict>",
      "<dict>" + id + "<key>x</key><plist><array/></plist></dict>",
      "<plist><plist><dict>" + id + "</dict></plist></plist>",
      "<plist><array><string>" + id + "</string></array></plist>",
      // Text.
      "{ CFBundleIdentifier = a.b; CFBundleIdentifier = \"\\U0041\"; x = (1, <0a>); }",
      "{ \"item\\111d\" = { b = 1; a = 2; b = <*I3>; }; y = <[AQI=]>; }",
      "CFBundleIdentifier = a.b; itemId = (x, { CF$UID = 5; }); z;",
      "{ CF$UID = 7; }",
      "{ CF$UID = 7; CF$UID = 8; }",
      "{ t = <*BY>; CF$UID = 7; }",
      "{ CF$UID = 7; t = <*BY>; }",
      "CF$UID = \"7\";",
      "{ CF$UID = <*I-2>; }",
      "{ itemId = 1; x = <zz>; }",
      "{ itemId = 1; x = <*D2001>; }",
      "{ itemId = 1; x = <[A]>; }",
      "( itemId )",
  };
  for (const std::string& document : documents) expect_agreement(document);

  // Binary: a UTF-16 key, a key named twice through two objects, and containers kept.
  BplistWriter w;
  const auto identifier = w.utf16(u"CFBundleIdentifier");
  const auto identifier_again = w.ascii("CFBundleIdentifier");
  const auto a = w.ascii("a"), b = w.ascii("b");
  const auto inner = w.dictionary({{b, w.integer(1)}, {a, w.integer(2)}, {b, w.date(0.5)}});
  const auto list = w.array({inner, w.utf16(u"\u00e9"), inner});
  w.dictionary({{identifier, w.ascii("first")},
                {w.ascii("itemId"), list},
                {identifier_again, w.ascii("second")},
                {w.ascii("dropped"), w.array({inner, list})}});
  expect_agreement(w.build());

  // UTF-16 keys about as long as the longest key kept, converted only that far: a byte longer,
  // a byte shorter, as long, equal, wide characters, a lone surrogate; and a selection naming one
  // twice.
  BplistWriter edge;
  edge.dictionary({{edge.utf16(u"CFBundleIdentifier\u00e9"), edge.ascii("longer")},
                   {edge.utf16(u"CFBundleIdentifie"), edge.ascii("shorter")},
                   {edge.utf16(u"CFBundleIdentifier"), edge.ascii("as long")},
                   {edge.utf16(u"itemId"), edge.ascii("equal")},
                   {edge.utf16(u"\u00e9t\u00e9"), edge.ascii("wide")},
                   {edge.utf16(u"\xd800x"), edge.ascii("lone surrogate")}});
  const std::string edges = edge.build();
  expect_agreement(edges);
  const std::vector<std::string_view> named = {"\xc3\xa9t\xc3\xa9", "itemId", "itemId",
                                               "CFBundleIdentifier", "\xef\xbf\xbdx"};
  testing_plist::expect_selected_agrees(edges, named);
  const auto selected = plist::decode_selected(edges, named);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->dictionary().size(), 4u);

  // Faults in a dropped value and in a kept one: an integer of unknown width, a cycle.
  for (const bool kept : {false, true}) {
    BplistWriter faulty;
    const auto bad = faulty.raw("\x15\x00"s);
    const auto holder = faulty.array({bad});
    faulty.dictionary({{faulty.ascii(kept ? "itemId" : "other"), holder},
                       {faulty.ascii("CFBundleIdentifier"), faulty.ascii("a.b")}});
    expect_agreement(faulty.build());
    BplistWriter cycle;
    const auto key = cycle.ascii(kept ? "itemId" : "other");
    cycle.array({1});
    cycle.dictionary({{key, 1}});
    expect_agreement(cycle.build());
  }
}

}  // namespace

}  // namespace ipaprobe
