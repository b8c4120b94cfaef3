// The choice of form: binary by its magic, XML once a recognised first element has begun, and
// the text form for everything the XML reading gave up on before that.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plist/describe.h"
#include "plist/forms.h"

namespace ipaprobe {

namespace {

using testing_plist::decode_and_describe;
using testing_plist::describe;
using testing_plist::describe_result;

enum class Form { kBinary, kXml, kText };

std::string utf16_le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

TEST(FormChoice, TheChosenReaderGivesTheOutcome) {
  struct Case {
    std::string document;
    Form form;
  };
  const std::vector<Case> cases = {
      {"bplist", Form::kBinary},
      {"bplist00<plist><dict/></plist>", Form::kBinary},
      {"<plist><dict/></plist>", Form::kXml},
      {"text first <dict/>", Form::kXml},
      {"<?xml version=\"1.0\"?><!-- c --><array/>", Form::kXml},
      // Once the first element has begun, a later fault is the XML reader's to report.
      {"<plist><foo/></plist>", Form::kXml},
      {"<dict><key>a</key></dict>", Form::kXml},
      {"<plist><dict>", Form::kXml},
      // A text-form string that holds a recognised element commits the document to XML.
      {"{ a = \"<string>\"; }", Form::kXml},
      {"", Form::kText},
      {"  // comment\n", Form::kText},
      {"{ a = b; }", Form::kText},
      {"a = \"<x>\";", Form::kText},
      {"{ a = <0a0b>; b = <*I5>; c = <[AQ==]>; }", Form::kText},
      {"<key>a</key><string>b</string>", Form::kText},
      // The XML reading stops at the byte that is not UTF-8, before any element.
      {"X = \"\xff<true/>\"; CFBundleIdentifier = t.id;", Form::kText},
      // ... or at a reference that is not well formed.
      {"X = \"&<true/>\"; CFBundleIdentifier = t.id;", Form::kText},
      {"x & <plist><dict/></plist>", Form::kText},
      {"<?xml version=\"1.0\"?>&foo;<plist><dict/></plist>", Form::kText},
      {"x &amp; <plist><dict/></plist>", Form::kXml},
      {"bplis", Form::kText},
      {"<?xml version=\"1.1\"?><plist><dict/></plist>", Form::kText},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict/></plist>", Form::kText},
      {"<!-- unterminated <plist><dict/></plist>", Form::kText},
      {"\xff\xfe" + utf16_le("<?xml version=\"1.0\"?><plist><dict/></plist>"), Form::kText},
  };
  for (const Case& c : cases) {
    bool not_xml = false;
    const std::string as_xml = describe_result(plist::decode_xml(c.document, not_xml));
    std::string chosen;
    switch (c.form) {
      case Form::kBinary:
        chosen = describe_result(plist::decode_binary(c.document));
        break;
      case Form::kXml:
        EXPECT_FALSE(not_xml) << c.document;
        chosen = as_xml;
        break;
      case Form::kText:
        EXPECT_TRUE(not_xml) << c.document;
        chosen = describe_result(plist::decode_text(c.document));
        break;
    }
    EXPECT_EQ(decode_and_describe(c.document), chosen) << c.document;
  }
}

// These rows hold once the text reader has landed; until then it refuses every document.
TEST(FormChoice, TextDocumentsReadAsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "{}"},
      {"  // comment\n", "{}"},
      {"{ a = b; }", R"({"a": text "b"})"},
      {"a = \"<x>\";", R"({"a": text "<x>"})"},
      {"{ a = <0a0b>; }", R"({"a": data <0a0b>})"},
      {"X = \"\xff<true/>\"; CFBundleIdentifier = t.id;",
       R"({"CFBundleIdentifier": text "t.id", "X": text "\xff<true/>"})"},
  };
  for (const auto& [document, expected] : cases) {
    EXPECT_EQ(decode_and_describe(document), expected) << document;
  }
}

// A strings file whose first value holds a reference that is not well formed, and markup after
// it, is text: the XML reading stops at the reference, before any element. Stored as UTF-16, it
// is not XML from its first byte.
TEST(FormChoice, AStrayReferenceAheadOfMarkupLeavesTheDocumentToTheText) {
  for (const std::string reference :
       {"&", "&;", "&#;", "&#0;", "&#xD800;", "&#x110000;", "&foo;", "&amp"}) {
    const std::string document = "X = \"" + reference + "<true/>\"; CFBundleIdentifier = t.id;";
    const std::string expected =
        R"({"CFBundleIdentifier": text "t.id", "X": text ")" + reference + R"(<true/>"})";
    for (const std::string& stored :
         {document, "\xff\xfe" + utf16_le(document), utf16_le(document)}) {
      EXPECT_EQ(decode_and_describe(stored), expected) << stored;
    }
  }
}

TEST(FormChoice, DocumentsNoFormAccepts) {
  // Declared or stored in another encoding: unreadable as XML, and refused as text too.
  const std::vector<std::string> documents = {
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict/></plist>",
      "\xff\xfe" + utf16_le("<?xml version=\"1.0\"?><plist><dict/></plist>"),
      utf16_le("<plist><dict/></plist>"),
      "<key>a</key><string>b</string>",
      // Not XML past the stray reference, and no text form either.
      "x & <plist><dict><key>a</key><string>b</string></dict></plist>",
      "<?xml version=\"1.0\"?>&#0;<plist><dict/></plist>",
  };
  for (const std::string& document : documents) {
    EXPECT_FALSE(plist::decode(document)) << document;
  }
}

}  // namespace

}  // namespace ipaprobe
