// The XML reader on its own: values of every kind, whole documents, refusals with their exact
// reason, the documents it hands to the text form, real documents, and damaged input.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "plist/agreement.h"
#include "plist/describe.h"
#include "plist/forms.h"
#include "support/guarded_bytes.h"
#include "support/run.h"

namespace ipaprobe {

namespace {

using plist::Error;
using testing_plist::describe;
using testing_plist::error_text;

// A document and the exact text it must give. What document holds depends on the table: a lone
// value element that read_value() wraps, a whole document for read_xml(), or, in the test of
// out-of-range reals, just the content of a real element.
struct Case {
  std::string document;
  std::string expected;
};

// A whole document and the one reason it must be refused for. The tests compare error_text(error)
// with what read_xml() returns, so a refusal for a different reason fails as surely as an accepted
// document does.
struct Refusal {
  std::string document;
  Error error;
};

// What decode_xml makes of a document: a description, "error" and the Error's name, or "not xml"
// when the reading stopped before a first element had begun.
std::string read_xml(std::string_view bytes) {
  // Starts false because it is read straight after the call whatever the outcome was.
  bool not_xml = false;
  auto decoded = plist::decode_xml(bytes, not_xml);
  // The flag is looked at before the result because it outranks the error that comes with it.
  // Should the flag ever come with a value, the text returned matches no expectation in these
  // tests, so the contradiction shows up as a failure.
  if (not_xml) return decoded ? "not xml, yet a value" : "not xml";
  if (!decoded) return error_text(decoded.error());
  // The description is a string of its own, so nothing returned from here refers to the bytes or
  // to the decoded document.
  return describe(decoded->root());
}

// A value element in a document of its own, under the key "v".
std::string document_of(std::string_view value) {
  // The dictionary is needed because a top-level value of another kind is refused with
  // kNotDictionary. The value is inserted as it stands, unescaped, so malformed markup in it
  // reaches the reader unchanged.
  return "<plist><dict><key>v</key>" + std::string(value) + "</dict></plist>";
}

// Describes one value element by reading it inside document_of() and cutting the wrapper's share
// out of the description. Error texts are passed on whole, so a table can expect either. A "not
// xml" result is seven characters long and would shrink to an empty string, which no table
// expects.
std::string read_value(std::string_view value) {
  const std::string described = read_xml(document_of(value));
  if (described.starts_with("error")) return described;
  // The opening brace, the quoted key, the colon and the space are 6 characters, and the closing
  // brace makes 7. For example {"v": uint 7} has 13 characters, so 6 are taken from position 6,
  // giving uint 7.
  return described.substr(6, described.size() - 7);  // strip {"v": ... }
}

// Widens ASCII to UTF-16 by pairing each character with a zero byte: "<" becomes 3c 00 in
// little-endian order and 00 3c in big-endian order. No byte order mark is written, so callers
// that want one put it in front themselves.
std::string utf16(std::string_view ascii, bool little_endian) {
  std::string out;
  // The braces matter: they build a string of exactly these two characters, the zero included.
  // With parentheses the first argument would be taken as a repeat count.
  for (char c : ascii) out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
  return out;
}

// The expected text names the kind as well as the value, so a right number of the wrong kind
// fails: 0 must be a uint, while -0 must be an int because of its sign.
TEST(XmlValues, EveryKind) {
  // Dates are given in seconds since 1970 with the offset beside them, so 02:00 at +02:00 is the
  // same 978307200 as midnight UTC. A fraction counts upward from the whole second below: half a
  // second before 1970 is -1 and .5, written -1.500000000. Digits past the ninth are dropped, not
  // rounded. In base64, AR== gives the single byte 01 and its four left-over bits are ignored.
  const std::vector<Case> cases = {
      {"<string>a b</string>", R"(text "a b")"},
      {"<string/>", R"(text "")"},
      {"<string></string>", R"(text "")"},
      {"<string>  \tkept  </string>", R"(text "  \x09kept  ")"},
      {"<string>caf\xc3\xa9</string>", R"(text "caf\xc3\xa9")"},
      {"<string id='1' lang=\"en\" >x</string>", R"(text "x")"},
      {"<integer>0</integer>", "uint 0"},
      {"<integer>007</integer>", "uint 7"},
      {"<integer>18446744073709551615</integer>", "uint 18446744073709551615"},
      {"<integer>0xFFFFFFFFFFFFFFFF</integer>", "uint 18446744073709551615"},
      {"<integer>0Xaf</integer>", "uint 175"},
      {"<integer>-0</integer>", "int 0"},
      {"<integer>-1</integer>", "int -1"},
      {"<integer>-0x10</integer>", "int -16"},
      {"<integer>-9223372036854775808</integer>", "int -9223372036854775808"},
      {"<real>1.5</real>", "real64 1.5"},
      {"<real>-0.0</real>", "real64 -0"},
      {"<real>1.</real>", "real64 1"},
      {"<real>.5</real>", "real64 0.5"},
      {"<real>+1e3</real>", "real64 1000"},
      {"<real>25E-1</real>", "real64 2.5"},
      {"<real>0x1.8p3</real>", "real64 12"},
      {"<real>-0X1P-2</real>", "real64 -0.25"},
      {"<real>0x10</real>", "real64 16"},
      {"<real>inf</real>", "real64 inf"},
      {"<real>-Infinity</real>", "real64 -inf"},
      {"<real>NaN</real>", "real64 nan"},
      {"<true/>", "true"},
      {"<true></true>", "true"},
      {"<false><!-- nothing --></false>", "false"},
      {"<date>2001-01-01T00:00:00Z</date>", "date 978307200 UTC"},
      {"<date>1970-01-01t00:00:00z</date>", "date 0 UTC"},
      {"<date>2001-01-01T02:00:00+02:00</date>", "date 978307200 +0200"},
      {"<date>2000-12-31T19:30:00-04:30</date>", "date 978307200 -0430"},
      {"<date>2001-01-01T00:00:00-00:00</date>", "date 978307200 UTC"},
      {"<date>2001-01-01T00:00:00+00:00</date>", "date 978307200 UTC"},
      {"<date>1969-12-31T23:59:59.5Z</date>", "date -1.500000000 UTC"},
      {"<date>2001-01-01T00:00:00.1234567899Z</date>", "date 978307200.123456789 UTC"},
      {"<date>2001-01-01T00:00:00.000Z</date>", "date 978307200 UTC"},
      {"<date>2024-02-29T12:30:45Z</date>", "date 1709209845 UTC"},
      {"<date>0000-01-01T00:00:00Z</date>", "date -62167219200 UTC"},
      {"<date>9999-12-31T23:59:59+23:59</date>", "date 253402214459 +2359"},
      {"<data>AQL/</data>", "data <0102ff>"},
      {"<data> AQ\r\n\tI= </data>", "data <0102>"},
      {"<data>AR==</data>", "data <01>"},
      {"<data/>", "data <>"},
      {"<data>\n</data>", "data <>"},
      {"<array/>", "[]"},
      {"<array> <string>a</string><!-- c --><?pi x?>\n<true/> </array>", R"([text "a", true])"},
      {"<array><array><array/></array></array>", "[[[]]]"},
      {"<dict/>", "{}"},
      {"<dict><key/><true/></dict>", R"({"": true})"},
      {"<plist/>", "none"},
      {"<plist></plist>", "none"},
      {"<plist> <integer>1</integer> </plist>", "uint 1"},
      {"<array><plist/><plist><true/></plist></array>", "[none, true]"},
  };
  for (const Case& c : cases) {
    // The document is streamed after the comparison so that a failure names the table row, which
    // the loop would otherwise hide.
    EXPECT_EQ(read_value(c.document), c.expected) << c.document;
  }
}

// Line ends are normalised in text and in CDATA sections: CR LF and a lone CR both become LF, so a
// CR LF b CR c LF CR ends in two LFs. A CR written as a character reference stays a CR. References
// are not expanded inside CDATA, and two neighbouring sections may together produce the characters
// "]]>" that plain text may not hold.
TEST(XmlValues, CharacterData) {
  const std::vector<Case> cases = {
      {"<string>&lt;&gt;&amp;&quot;&apos;</string>", R"(text "<>&\"'")"},
      {"<string>&#65;&#x42;&#x1F600;&#233;</string>", R"(text "AB\xf0\x9f\x98\x80\xc3\xa9")"},
      {"<string>&#0000000065;</string>", R"(text "A")"},
      {"<string>a\r\nb\rc\n\r</string>", R"(text "a\x0ab\x0ac\x0a\x0a")"},
      {"<string>&#13;&#xD;\r&#10;</string>", R"(text "\x0d\x0d\x0a\x0a")"},
      {"<string><![CDATA[<a>&amp;]]></string>", R"(text "<a>&amp;")"},
      {"<string>a<![CDATA[\r\n]]>b<![CDATA[]]></string>", R"(text "a\x0ab")"},
      {"<string>a<!-- <b/> -->b<?pi <c/> ?>c</string>", R"(text "abc")"},
      {"<string>]] > ]><![CDATA[]]]]><![CDATA[>]]></string>", R"(text "]] > ]>]]>")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_value(c.document), c.expected) << c.document;
  }
  // Keys follow the same rules as strings. This goes through read_xml() because read_value() would
  // cut away the part of the description that holds the key.
  EXPECT_EQ(read_xml("<dict><key>a&amp;\r\nb</key><true/></dict>"), R"({"a&\x0ab": true})");
}

// Plain text is skipped in blocks: each byte that needs a look is found wherever it falls in a
// block, and text that ends within one or right at its edge still ends where it should.
TEST(XmlValues, CharacterDataOfEveryLengthAroundWhatNeedsALook) {
  // Bytes that interrupt a run of plain text. When expected starts with "error" it stands for the
  // whole outcome; otherwise it is the piece that belongs between the padding.
  struct Stop {
    std::string bytes;
    std::string expected;  // its part of the description, or an error
  };
  // The description writes control and non-ASCII bytes as escapes, hence the doubled backslashes:
  // the two bytes c3 a9 come out as eight characters. A single "]" is ordinary text, while "]]>"
  // is refused, so the reader has to look past the first bracket before it decides.
  const std::vector<Stop> stops = {
      {"&amp;", "&"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      {"]", "]"},
      {"\r\n", "\\x0a"},
      {"\x7f", "\\x7f"},
      {"\t", "\\x09"},
      {"\x01", "error kSyntax"},
      {"\x80", "error kEncoding"},
      {"]]>", "error kSyntax"},
  };
  // Lengths from 0 to 34 put the stop at each offset of a block of 8, 16 or 32 bytes, counted from
  // the start of the text, and a little beyond the edge of the largest.
  for (std::size_t before = 0; before <= 34; ++before) {
    // With 0 the closing tag follows the stop at once; with 17 there is more plain text to skip
    // after it.
    for (const std::size_t after : {std::size_t{0}, std::size_t{17}}) {
      for (const Stop& stop : stops) {
        const std::string document = "<string>" + std::string(before, 'a') + stop.bytes +
                                     std::string(after, 'b') + "</string>";
        // An error does not depend on the padding. For accepted bytes the padding on both sides
        // must come back in full, so a byte lost or read twice at the edge of a block changes the
        // result.
        const std::string expected = stop.expected.starts_with("error")
                                         ? stop.expected
                                         : "text \"" + std::string(before, 'a') + stop.expected +
                                               std::string(after, 'b') + "\"";
        EXPECT_EQ(read_value(document), expected) << document;
      }
    }
    // The same lengths with nothing to stop at but the "<" of the end tag. At length 0 this is an
    // empty string element.
    const std::string plain = "<string>" + std::string(before, 'a') + "</string>";
    EXPECT_EQ(read_value(plain), "text \"" + std::string(before, 'a') + "\"");
  }
}

// A well-formed real that a double cannot hold is no error: it becomes infinity or zero and keeps
// its sign. Subnormal numbers such as 1e-310 are not flushed to zero, while 0x1p-1080 lies below
// the smallest of them, 2 to the power -1074, and gives 0.
TEST(XmlValues, RealsBeyondTheRangeOfADouble) {
  // 400 zeros outweigh the small exponents used with them. Zero point, 400 zeros, then 1e10 is
  // 1e-391, which is 0 despite the positive exponent; 1 with 400 zeros and e-10 is 1e390, which is
  // infinite despite the negative one.
  const std::string zeros(400, '0');
  const std::vector<Case> cases = {
      {"1e400", "real64 inf"},
      {"-1e400", "real64 -inf"},
      {"1e-400", "real64 0"},
      {"-1e-400", "real64 -0"},
      {"0x1p1024", "real64 inf"},
      {"0x1p-1080", "real64 0"},
      {"1e-310", "real64 9.9999999999999694e-311"},
      {"1e99999999999999999999999", "real64 inf"},
      // The exponent's sign alone would say the opposite.
      {"0." + zeros + "1e10", "real64 0"},
      {"1" + zeros + "e-10", "real64 inf"},
      {"0x0." + zeros + "1p10", "real64 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_value("<real>" + c.document + "</real>"), c.expected) << c.document;
  }
}

// The later value replaces the earlier one and leaves a single entry. The description lists a
// before b although b came first in the document, so the order of the input is not what is
// reported.
TEST(XmlValues, DictionariesKeepTheLastOfADuplicatedKey) {
  EXPECT_EQ(read_xml("<dict><key>b</key><integer>1</integer><key>a</key><true/>"
                     "<key>b</key><integer>2</integer></dict>"),
            R"({"a": true, "b": uint 2})");
  // The rule holds for inner dictionaries too, where the second value of x, false, wins.
  EXPECT_EQ(read_xml("<dict><key>a</key><dict><key>x</key><true/><key>x</key><false/></dict>"
                     "</dict>"),
            R"({"a": {"x": false}})");
}

// A dictionary turns into a uid when it has exactly one entry, the key matches in case and the
// value is an integer. Duplicates are resolved first: a string followed by 5 under the same key is
// uid 5, while 5 followed by a string remains a dictionary. A value of -1 is taken as its 64-bit
// pattern, 18446744073709551615.
TEST(XmlValues, OneEntryDictionaryOfCfUidIsAUid) {
  const std::vector<Case> cases = {
      {"<dict><key>CF$UID</key><integer>7</integer></dict>", "uid 7"},
      {"<dict><key>CF$UID</key><integer>-1</integer></dict>", "uid 18446744073709551615"},
      {"<dict><key>CF$UID</key><string>x</string><key>CF$UID</key><integer>5</integer></dict>",
       "uid 5"},
      {"<dict><key>CF$UID</key><integer>5</integer><key>CF$UID</key><string>x</string></dict>",
       R"({"CF$UID": text "x"})"},
      {"<dict><key>CF$UID</key><real>1</real></dict>", R"({"CF$UID": real64 1})"},
      {"<dict><key>CF$UID</key><integer>1</integer><key>a</key><true/></dict>",
       R"({"CF$UID": uint 1, "a": true})"},
      {"<dict><key>cf$uid</key><integer>1</integer></dict>", R"({"cf$uid": uint 1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_value(c.document), c.expected) << c.document;
  }
}

// What may stand ahead of the first element, and where reading ends. The first value inside the
// outer plist element is the answer: a second dict is ignored and a missing end tag of plist is
// not noticed.
TEST(XmlDocuments, PrologAndTopLevel) {
  // The usual header with a declaration and a public document type. It is read once as it is and
  // once behind a UTF-8 byte order mark, which must make no difference.
  const std::string apple =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>a</key>\n\t<string>b</string>\n</dict>\n</plist>\n";
  // Inside the brackets of a document type, quoted text, comments and processing instructions are
  // recognised, so a "]>" within them does not end it, nor does an apostrophe in a comment open a
  // quotation. An empty plist at the top gives an empty dictionary, unlike a nested one, which is
  // none.
  const std::vector<Case> cases = {
      {apple, R"({"a": text "b"})"},
      {"\xef\xbb\xbf" + apple, R"({"a": text "b"})"},
      {"<?xml version='1.0' encoding='utf-8' standalone='yes'?><dict/>", "{}"},
      {"<?xml version = \"1.0\" encoding=\"Utf-8\" ?><dict/>", "{}"},
      {"<?xml version=\"1.0\" standalone=\"no\"?><dict/>", "{}"},
      {"any text \xc3\xa9 \t\x7f first <dict/>", "{}"},
      {"<!-- c --><?target data?><?xml-stylesheet href='a'?><dict/>", "{}"},
      {"<!DOCTYPE plist [ <!ENTITY x \"]>\"> <!ENTITY y '\"'> ]><dict/>", "{}"},
      {"<!DOCTYPE plist [ <!-- it's ]> --> ]><dict/>", "{}"},
      {"<!DOCTYPE plist [ <?pi it's ]> ?> ]><dict/>", "{}"},
      {"<dict><key>a</key><true/></dict>", R"({"a": true})"},
      {"<plist/>", "{}"},
      {"<plist></plist>", "{}"},
      {"<plist> <!-- c --> </plist>", "{}"},
      {"<plist><dict/></plist> trailing <garbage &bad; <", "{}"},
      {"<plist><dict><key>a</key><true/></dict>", R"({"a": true})"},
      {"<plist><dict/><dict><key>a</key><true/></dict>", "{}"},
      {"<plist><plist><dict/></plist></plist>", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_xml(c.document), c.expected) << c.document;
  }
}

// These outcomes leave the document to the text form, which is why text-form documents holding
// "<x>" or "<0a0b>" are among them. An unknown element in first place also means not XML, whereas
// the same element inside a plist is refused with kUnknownElement.
TEST(XmlDocuments, NotXmlBeforeTheFirstElement) {
  // A declaration is held to version 1.0 and to UTF-8, so one that names another encoding fails
  // even though its own bytes are plain ASCII. UTF-16 is turned away in both byte orders, with and
  // without a byte order mark.
  const std::vector<std::string> documents = {
      "",
      "   \n",
      "{ a = b; }",
      "a = \"<x>\";",
      "{ a = <0a0b>; b = <*I5>; }",
      "<key>a</key><string>b</string>",
      "<foo><dict/></foo>",
      "<Plist/>",
      "<plistx/>",
      "<?xml version=\"1.1\"?><plist/>",
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist/>",
      "<?xml version=\"1.0\" encoding='latin1'?><plist/>",
      "<?xml version=1.0?><plist/>",
      "<?xml version=\"1.0\"<plist/>",
      "<!-- unterminated <plist/>",
      "<?pi unterminated <plist/>",
      "<? no target ?><plist/>",
      "<!DOCTYPE plist [ <plist/>",
      "<!DOCTYPE plist \"unterminated <plist/>",
      "<!doctype plist><plist/>",
      "<![CDATA[x]]><plist/>",
      "<!ELEMENT x><plist/>",
      "< plist/>",
      "</plist>",
      "<!-- only a comment -->",
      "\xff\xfe" + utf16("<?xml version=\"1.0\"?><plist><dict/></plist>", true),
      "\xfe\xff" + utf16("<?xml version=\"1.0\"?><plist><dict/></plist>", false),
      utf16("<plist><dict/></plist>", true),
      utf16("<plist><dict/></plist>", false),
  };
  for (const std::string& document : documents) {
    EXPECT_EQ(read_xml(document), "not xml") << document;
  }
}

// Every stretch of markup is read by the same check of characters: UTF-8 that is well formed and
// characters that XML allows. Where the stretch lies decides what a bad one means: ahead of the
// first element the document is not XML, after its start a decoding failure.
TEST(XmlWellFormedness, EveryPlaceChecksItsCharacters) {
  // A byte sequence and what it leads to once the first element has begun.
  struct Character {
    std::string bytes;
    Error error;  // kNone for one that every place accepts
  };
  // kEncoding is for bytes that are not well-formed UTF-8; kSyntax is for well-formed characters
  // that XML forbids, such as U+FFFE. The last entry strings together accepted characters of one
  // to four bytes, U+FFFD and DEL among them, to show that the check does not refuse too much.
  const std::vector<Character> characters = {
      {"\x80", Error::kEncoding},              // a stray continuation byte
      {"\xc3 ", Error::kEncoding},             // a sequence cut short
      {"\xc0\xaf", Error::kEncoding},          // overlong
      {"\xe0\x80\xaf", Error::kEncoding},      // overlong
      {"\xed\xa0\x80", Error::kEncoding},      // an encoded surrogate
      {"\xf4\x90\x80\x80", Error::kEncoding},  // above U+10FFFF
      {"\xff", Error::kEncoding},
      {"\x01", Error::kSyntax},
      {"\x1f", Error::kSyntax},
      {"\xef\xbf\xbe", Error::kSyntax},  // U+FFFE
      {"\xef\xbf\xbf", Error::kSyntax},  // U+FFFF
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\t\x7f", Error::kNone},
  };
  // "@" stands for the character.
  const std::vector<std::string> before_the_first_element = {
      "@<plist><dict/></plist>",
      "<!-- @ --><dict/>",
      "<?pi @?><dict/>",
      "<!DOCTYPE plist \"@\"><dict/>",
      "<!DOCTYPE plist [ @ ]><dict/>",
      "<!DOCTYPE plist [ <!-- @ --> <?pi @?> '@' ]><dict/>",
  };
  // Places after the start of the first element, where a bad character must surface as its own
  // error. That includes integer and data content: a stray byte in data is reported as kEncoding,
  // not as kData.
  const std::vector<std::string> after_it = {
      "<plist version=\"@\"><dict/></plist>",
      "<dict a='@'/>",
      "<dict><!-- @ --></dict>",
      "<dict><?pi @?></dict>",
      "<plist><?pi @?><dict/></plist>",
      "<dict><key>@</key><true/></dict>",
      "<dict><key>k</key><string>a@b</string></dict>",
      "<dict><key>k</key><string>&amp;@</string></dict>",
      "<dict><key>k</key><string><![CDATA[@]]></string></dict>",
      "<dict><key>k</key><string><!--@--></string></dict>",
      "<dict><key>k</key><integer>1<?pi @?></integer></dict>",
      "<dict><key>k</key><data>@</data></dict>",
  };
  // Puts the character in for each "@". The place is taken by value, so the template in the table
  // stays intact for the next character.
  auto with = [](std::string place, const std::string& character) {
    for (std::size_t at = place.find('@'); at != std::string::npos;
         at = place.find('@', at + character.size())) {
      // The search resumes behind the inserted bytes, so what was put in is not scanned again. One
      // document type holds three marks, in a comment, an instruction and a quotation, and they
      // are filled in one after the other.
      place.replace(at, 1, character);
    }
    return place;
  };
  for (const Character& c : characters) {
    for (const std::string& place : before_the_first_element) {
      const std::string document = with(place, c.bytes);
      // The templates ahead of the first element all hold an empty dictionary, so acceptance has
      // one exact result.
      EXPECT_EQ(read_xml(document), c.error == Error::kNone ? "{}" : "not xml") << document;
    }
    for (const std::string& place : after_it) {
      const std::string document = with(place, c.bytes);
      const std::string got = read_xml(document);
      // Accepted characters are not checked in the data template, because they are valid XML there
      // but not base64.
      if (c.error != Error::kNone) {
        EXPECT_EQ(got, error_text(c.error)) << document;
      } else if (place.find("<data>") == std::string::npos) {
        // The full description differs from place to place, so the check is just that a dictionary
        // came out. The other outcomes begin with "e" or "n".
        EXPECT_EQ(got.front(), '{') << document << ": " << got;
      }
    }
  }
}

// Character data is read by one rule wherever it stands, references and "]]>" included: text
// ahead of the first element that would be refused in an element's content makes the document
// not XML, and what content accepts changes nothing there.
TEST(XmlWellFormedness, TextAheadOfTheFirstElementIsCheckedAsContentIs) {
  // A stretch of character data and its outcome as content. Ahead of the first element the same
  // error becomes "not xml".
  struct Text {
    std::string bytes;
    Error error;  // in content; kNone for text that both places accept
  };
  // References must be complete, with a lower-case x for hexadecimal, a known name and a character
  // XML allows. The twenty-digit number exceeds 64 bits, so a total that wrapped around could pass
  // for a valid character. The last entry comes close to "]]>" without containing it.
  const std::vector<Text> texts = {
      {"&", Error::kEntity},
      {"& amp;", Error::kEntity},
      {"&;", Error::kEntity},
      {"&#;", Error::kEntity},
      {"&#x;", Error::kEntity},
      {"&#X41;", Error::kEntity},
      {"&#0;", Error::kEntity},
      {"&#xD800;", Error::kEntity},
      {"&#xFFFE;", Error::kEntity},
      {"&#x110000;", Error::kEntity},
      {"&#99999999999999999999;", Error::kEntity},
      {"&foo;", Error::kEntity},
      {"&amp", Error::kEntity},
      {"&#65", Error::kEntity},
      {"]]>", Error::kSyntax},
      {"&amp;", Error::kNone},
      {"&#65;", Error::kNone},
      {"&#x10FFFF;", Error::kNone},
      {"&lt;&gt;&quot;&apos;&#x9;&#xa;\r\n]] ]>", Error::kNone},
  };
  // "@" stands for the text.
  const std::vector<std::string> before_the_first_element = {
      "@<plist><dict/></plist>",         "x @ <plist><dict/></plist>",
      "<?xml version=\"1.0\"?>@<dict/>", "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n@\n<dict/>",
      "<!-- c -->@<?pi?><dict/>",
  };
  // A string, a key, and text that resumes after a comment, where checking has to carry on as
  // before.
  const std::vector<std::string> in_content = {
      "<dict><key>k</key><string>@</string></dict>",
      "<dict><key>@</key><true/></dict>",
      "<dict><key>k</key><string>a<!-- c -->@</string></dict>",
  };
  for (const Text& text : texts) {
    for (const std::string& place : before_the_first_element) {
      std::string document = place;
      // One replacement is enough, since each template here has a single mark.
      document.replace(document.find('@'), 1, text.bytes);
      EXPECT_EQ(read_xml(document), text.error == Error::kNone ? "{}" : "not xml") << document;
    }
    for (const std::string& place : in_content) {
      std::string document = place;
      document.replace(document.find('@'), 1, text.bytes);
      const std::string got = read_xml(document);
      if (text.error != Error::kNone) {
        EXPECT_EQ(got, error_text(text.error)) << document;
      } else {
        EXPECT_EQ(got.front(), '{') << document << ": " << got;
      }
    }
  }
}

// The same kind of breach is tried on both sides of the start of the first element: ahead of it
// the answer is "not xml", after it an error. The accepted list then holds near misses, to keep
// the rules from growing too strict.
TEST(XmlWellFormedness, MarkupThatXmlRefuses) {
  const std::vector<std::string> not_xml = {
      // Two hyphens inside a comment, or a comment that ends in three.
      "<!-- a -- b --><dict/>",
      "<!-- a ---><dict/>",
      // A declaration without its version, with its parts out of order or unknown, or unspaced.
      "<?xml?><dict/>",
      "<?xml encoding=\"UTF-8\"?><dict/>",
      "<?xml standalone=\"yes\"?><dict/>",
      "<?xml encoding=\"UTF-8\" version=\"1.0\"?><dict/>",
      "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><dict/>",
      "<?xml version=\"1.0\" version=\"1.0\"?><dict/>",
      "<?xml version=\"1.0\" standalone=\"maybe\"?><dict/>",
      "<?xml version=\"1.0\" other=\"x\"?><dict/>",
      "<?xml version=\"1.0\"encoding=\"UTF-8\"?><dict/>",
      "<?xml version=\"1.0\"",
      // Processing instructions: a reserved target, or no white space after the target.
      "<?XML version=\"1.0\"?><dict/>",
      "<?xMl x?><dict/>",
      "<?pi\"x\"?><dict/>",
      // A document type without a name, or with more after its internal subset.
      "<!DOCTYPE><dict/>",
      "<!DOCTYPE [ ]><dict/>",
      "<!DOCTYPE plist [ ] x><dict/>",
      "<!DOCTYPE plist [ ] [ ]><dict/>",
      "<!DOCTYPE plist <dict/>",
  };
  for (const std::string& document : not_xml) {
    EXPECT_EQ(read_xml(document), "not xml") << document;
  }
  // Once an element has begun, the reader must commit to an error and not pass the document on to
  // the text form. A character split between text and CDATA is kEncoding because each part is
  // checked separately, while a bad byte in a name is kSyntax, since the name simply ends there
  // and what follows does not fit.
  const std::vector<Refusal> refused = {
      {"<plist><dict><!-- a -- b --></dict></plist>", Error::kSyntax},
      {"<dict><!-- a ---></dict>", Error::kSyntax},
      {"<dict><key>k</key><string>a<!-- -- --></string></dict>", Error::kSyntax},
      {"<dict><?xml version=\"1.0\"?></dict>", Error::kSyntax},
      {"<dict><?pi\"x\"?></dict>", Error::kSyntax},
      {"<dict><?pi x</dict>", Error::kSyntax},
      // An attribute given twice.
      {"<dict a=\"1\" a=\"2\"/>", Error::kSyntax},
      {"<dict a=\"1\" b=\"2\" c='3' b='4'></dict>", Error::kSyntax},
      {"<plist version=\"1.0\" version=\"1.0\"><dict/></plist>", Error::kSyntax},
      {"<dict><key x='1' x='1'>k</key><true/></dict>", Error::kSyntax},
      // "]]>" in character data.
      {"<dict><key>k</key><string>a]]>b</string></dict>", Error::kSyntax},
      {"<dict><key>]]></key><true/></dict>", Error::kSyntax},
      {"<dict><key>k</key><string><![CDATA[a]]>]]></string></dict>", Error::kSyntax},
      // A character split between text and a CDATA section is no character.
      {"<dict><key>k</key><string>\xc3<![CDATA[\xa9]]></string></dict>", Error::kEncoding},
      // Names are XML names: a byte that is not UTF-8, or a character no name may hold.
      {"<dict a\xff='1'/>", Error::kSyntax},
      {"<dict a\xc3\x97='1'/>", Error::kSyntax},
      {"<dict><key>k</key><string>a</string\xff></dict>", Error::kSyntax},
  };
  for (const Refusal& c : refused) {
    EXPECT_EQ(read_xml(c.document), error_text(c.error)) << c.document;
  }
  // An empty comment and one with a lone hyphen are fine. Attribute names are compared with case,
  // so a and A are not duplicates, and a name may hold non-ASCII letters. White space is allowed
  // between the internal subset and the closing bracket.
  const std::vector<Case> accepted = {
      {"<dict><!----><!-- - --></dict>", "{}"},
      {"<dict a=\"1\" A=\"2\" \xc3\xa9-\xc2\xb7=\"3\"/>", "{}"},
      {"<?pi?><?pi ?><?xml-stylesheet href='a'?><dict/>", "{}"},
      {"<!DOCTYPE plist SYSTEM 'x' [ <!ENTITY a \"]>\"> ] ><dict/>", "{}"},
      // Nothing after the top-level value is examined.
      {"<plist><dict><key>a</key><true/></dict><!-- \xff --></plist>\xff", R"({"a": true})"},
      {"<dict/><!-- a -- b -->\x01", "{}"},
  };
  for (const Case& c : accepted) {
    EXPECT_EQ(read_xml(c.document), c.expected) << c.document;
  }
}

// Separates the reasons from each other. A dict that closes after a key without a value is
// kStructure, but one whose input ends there is kSyntax; a known element where a key is due is
// kStructure, an unknown one kUnknownElement.
TEST(XmlDocuments, Refusals) {
  // A reference to a space is not white space between elements, so it is refused in an array. The
  // last case fails because a one-entry dictionary under CF$UID with an integer becomes a uid,
  // which is not a dictionary at the top.
  const std::vector<Refusal> cases = {
      // Malformed once the first element has begun.
      {"<plist", Error::kSyntax},
      {"<plist>", Error::kSyntax},
      {"<plist> <!-- c -->", Error::kSyntax},
      {"<plist>text<dict/></plist>", Error::kSyntax},
      {"<plist><dict></plist>", Error::kSyntax},
      {"<dict>", Error::kSyntax},
      {"<dict><key>a</key>", Error::kSyntax},
      {"<dict>x</dict>", Error::kSyntax},
      {"<dict><key>a</key> x <true/></dict>", Error::kSyntax},
      {"<array>&#32;</array>", Error::kSyntax},
      {"<array><![CDATA[ ]]></array>", Error::kSyntax},
      {"<array><!DOCTYPE x></array>", Error::kSyntax},
      {"<array><!-- x </array>", Error::kSyntax},
      {"<array></dict>", Error::kSyntax},
      {"<array></array x>", Error::kSyntax},
      {"<dict attribute></dict>", Error::kSyntax},
      {"<dict a=\"1\"b=\"2\"/>", Error::kSyntax},
      {"<dict a=\"<\"/>", Error::kSyntax},
      {"<dict a=\"1/>", Error::kSyntax},
      {"<dict a=1/>", Error::kSyntax},
      {"<dict a=\"\x01\"/>", Error::kSyntax},
      {"<array><string>a<b/></string></array>", Error::kSyntax},
      {"<array><integer><integer>1</integer></integer></array>", Error::kSyntax},
      {"<array><string>a</str></array>", Error::kSyntax},
      {"<array><string>a", Error::kSyntax},
      {"<array><string>a\x01</string></array>", Error::kSyntax},
      {"<array><string>\xef\xbf\xbe</string></array>", Error::kSyntax},
      {"<array><string><![CDATA[\x1f]]></string></array>", Error::kSyntax},
      {"<array><string><![CDATA[x</string></array>", Error::kSyntax},
      {"<array><string><!-- x</string></array>", Error::kSyntax},
      {"<array><true> </true></array>", Error::kSyntax},
      {"<array><false>0</false></array>", Error::kSyntax},
      {"<array><plist><true/><false/></plist></array>", Error::kSyntax},
      {"<array><plist><plist/><false/></plist></array>", Error::kSyntax},
      {"<array><plist><array/><array/></plist></array>", Error::kSyntax},
      {"<array><plist><true/>x</plist></array>", Error::kSyntax},
      {"<array><plist>", Error::kSyntax},
      // Elements.
      {"<plist><foo/></plist>", Error::kUnknownElement},
      {"<plist><Dict/></plist>", Error::kUnknownElement},
      {"<plist><key>a</key></plist>", Error::kUnknownElement},
      {"<array><key>a</key></array>", Error::kUnknownElement},
      {"<dict><key>a</key><foo/></dict>", Error::kUnknownElement},
      {"<dict><foo/></dict>", Error::kUnknownElement},
      {"<dict><true/></dict>", Error::kStructure},
      {"<dict><key>a</key></dict>", Error::kStructure},
      {"<dict><key>a</key><key>b</key><true/></dict>", Error::kStructure},
      // References.
      {"<array><string>&foo;</string></array>", Error::kEntity},
      {"<array><string>&lt</string></array>", Error::kEntity},
      {"<array><string>& </string></array>", Error::kEntity},
      {"<array><string>&#;</string></array>", Error::kEntity},
      {"<array><string>&#x;</string></array>", Error::kEntity},
      {"<array><string>&#X41;</string></array>", Error::kEntity},
      {"<array><string>&#0;</string></array>", Error::kEntity},
      {"<array><string>&#8;</string></array>", Error::kEntity},
      {"<array><string>&#xD800;</string></array>", Error::kEntity},
      {"<array><string>&#xFFFE;</string></array>", Error::kEntity},
      {"<array><string>&#x110000;</string></array>", Error::kEntity},
      {"<array><string>&#99999999999999999999;</string></array>", Error::kEntity},
      {"<dict a=\"&bad;\"/>", Error::kEntity},
      // UTF-8 of strings and keys.
      {"<array><string>\xff</string></array>", Error::kEncoding},
      {"<array><string>\xed\xa0\x80</string></array>", Error::kEncoding},
      {"<array><string>\xc0\xaf</string></array>", Error::kEncoding},
      {"<dict><key>\xc3</key><true/></dict>", Error::kEncoding},
      // Top level.
      {"<plist><array/></plist>", Error::kNotDictionary},
      {"<string>x</string>", Error::kNotDictionary},
      {"<true/>", Error::kNotDictionary},
      {"<plist><dict><key>CF$UID</key><integer>1</integer></dict></plist>", Error::kNotDictionary},
  };
  for (const Refusal& c : cases) {
    EXPECT_EQ(read_xml(c.document), error_text(c.error)) << c.document;
  }
}

// The markup in these documents is sound and just the content is wrong, so each kind of scalar
// must answer with its own error.
TEST(XmlDocuments, MalformedScalars) {
  struct Scalar {
    std::string_view element;
    Error error;
    std::vector<std::string_view> contents;
  };
  // Many entries sit one step past a limit: 18446744073709551616 is 2 to the power 64, and
  // -9223372036854775809 is one below the smallest signed value. 2001 has no 29 February, and
  // second 60 is refused. White space around a number or date is an error, though data elements
  // allow it. Nothing may follow base64 padding, and the alphabet with "-" and "_" is not
  // accepted.
  const std::vector<Scalar> cases = {
      {"integer",
       Error::kInteger,
       {"", " 1", "1 ", "+1", "--1", "-", "0x", "-0x", "1.0", "1e3", "0b1", "12a", "0x1g",
        "18446744073709551616", "0x10000000000000000", "-9223372036854775809",
        "99999999999999999999999"}},
      {"real", Error::kReal, {"",        " 1",       "1 ",     ".",   "-.",        "e1",     "1e",
                              "1e+",     "1.2.3",    "++1",    "1f",  "0x",        "0x.",    "0x1p",
                              "0x1.8q3", "infinite", "nan(1)", "1,5", "inf inity", "0x1p1.5"}},
      {"date",
       Error::kDate,
       {"",
        "2001-01-01T00:00:00",
        "2001-01-01 00:00:00Z",
        "2001-01-01T00:00Z",
        "01-01-01T00:00:00Z",
        "+2001-01-01T00:00:00Z",
        "2001-1-01T00:00:00Z",
        "2001-02-29T00:00:00Z",
        "2001-13-01T00:00:00Z",
        "2001-00-01T00:00:00Z",
        "2001-01-00T00:00:00Z",
        "2001-01-01T24:00:00Z",
        "2001-01-01T00:60:00Z",
        "2001-01-01T00:00:60Z",
        "2001-01-01T00:00:00.Z",
        "2001-01-01T00:00:00+0200",
        "2001-01-01T00:00:00+24:00",
        "2001-01-01T00:00:00+01:60",
        "2001-01-01T00:00:00Zx",
        "2001-01-01T00:00:00 Z",
        " 2001-01-01T00:00:00Z"}},
      {"data", Error::kData, {"A", "AQ=", "AQ", "A===", "====", "AQ==AQ==", "AQ=A", "AQ-_"}},
  };
  for (const Scalar& scalar : cases) {
    for (std::string_view content : scalar.contents) {
      // The views are copied into strings because string concatenation with + needs a std::string
      // on one side.
      const std::string element = "<" + std::string(scalar.element) + ">" + std::string(content) +
                                  "</" + std::string(scalar.element) + ">";
      EXPECT_EQ(read_value(element), error_text(scalar.error)) << element;
    }
  }
}

TEST(XmlDocuments, NestingDepthIsBounded) {
  // The top-level dict is the first level; arrays and nested plist elements count as well.
  auto nested = [](int arrays, std::string_view open, std::string_view close) {
    // The opening and closing parts are repeated separately, so an empty close leaves the elements
    // unclosed for the last check below.
    std::string document = "<dict><key>a</key>";
    for (int i = 0; i < arrays; ++i) document += open;
    for (int i = 0; i < arrays; ++i) document += close;
    return document + "</dict>";
  };
  // The outer dict takes one level, so this many arrays land exactly on the limit and one more
  // goes past it.
  const int deepest = limits::kMaxNestingDepth - 1;
  // Nine characters are the six of the opening brace, key, colon and space, plus three brackets:
  // enough to show that the arrays were decoded without spelling out the whole nest.
  EXPECT_EQ(read_xml(nested(deepest, "<array>", "</array>")).substr(0, 9), R"({"a": [[[)");
  EXPECT_EQ(read_xml(nested(deepest + 1, "<array>", "</array>")), error_text(Error::kTooDeep));
  // Nested plist elements add nothing to the description but still use up levels.
  EXPECT_EQ(read_xml(nested(deepest + 1, "<plist>", "</plist>")), error_text(Error::kTooDeep));
  // The input ends with a million arrays open. The expected error is kTooDeep and not the kSyntax
  // of a premature end, which shows that the bound acts on the way down, before the nest can
  // exhaust the stack or memory.
  EXPECT_EQ(read_xml(nested(1'000'000, "<array>", "")), error_text(Error::kTooDeep));
}

// Names are relative to the XML directory of the test data, whose root comes from a macro set by
// the build.
std::string read_data_file(std::string_view name) {
  return testing_run::read_file(std::string(IPAPROBE_TEST_DATA) + "/plist/xml/" +
                                std::string(name));
}

// Looks up a top-level key for the comparisons below. An absent key yields a none value in place
// of a null pointer, so describe() can print it and the expectation fails with readable text. A
// value that is found belongs to the document, which must outlive the reference.
const plist::Value& at(const plist::Document& document, std::string_view key) {
  // Static because a reference to it is returned; a local value would be gone by the time the
  // caller reads it.
  static const plist::Value missing = plist::Value::none();
  const plist::Value* value = plist::find(document.dictionary(), key);
  return value != nullptr ? *value : missing;
}

TEST(XmlDocuments, RealInfoPlists) {
  // The documents point into what they read, so it stays alive beside them.
  bool not_xml = false;
  const std::string app_bytes = read_data_file("NetNewsWire__iOS__Resources__Info.plist");
  auto app = plist::decode_xml(app_bytes, not_xml);
  ASSERT_TRUE(app);
  // The count catches entries that were lost or added among those not looked at one by one.
  EXPECT_EQ(app->dictionary().size(), 34u);
  // The placeholder is ordinary text to the reader and is not expanded. The raw string needs the x
  // delimiter because its text contains a closing parenthesis followed by a quotation mark, which
  // would otherwise end it.
  EXPECT_EQ(describe(at(*app, "CFBundleIdentifier")), R"x(text "$(PRODUCT_BUNDLE_IDENTIFIER)")x");
  EXPECT_EQ(describe(at(*app, "ITSAppUsesNonExemptEncryption")), "false");
  EXPECT_EQ(describe(at(*app, "NSAppTransportSecurity")), R"({"NSAllowsArbitraryLoads": true})");
  EXPECT_EQ(describe(at(*app, "CFBundleURLTypes")),
            R"([{"CFBundleTypeRole": text "Viewer", "CFBundleURLName": text )"
            R"("com.ranchero.NetNewsWire-Evergreen.iOS.feed", "CFBundleURLSchemes": )"
            R"([text "feed", text "feeds"]}, {"CFBundleTypeRole": text "Viewer", )"
            R"("CFBundleURLName": text "com.ranchero.NetNewsWire-Evergreen.iOS", )"
            R"("CFBundleURLSchemes": [text "netnewswire"]}])");

  const std::string theme_bytes = read_data_file("NetNewsWire__Themes__Sepia.nnwtheme__Info.plist");
  auto theme = plist::decode_xml(theme_bytes, not_xml);
  ASSERT_TRUE(theme);
  // This document is small enough to compare whole, so a stray entry or a wrong kind fails without
  // a separate count.
  EXPECT_EQ(describe(theme->root()),
            R"({"CreatorHomePage": text "http://netnewswire.com/", "CreatorName": text )"
            R"("Ranchero Software", "Name": text "Sepia", "ThemeIdentifier": text )"
            R"("com.netnewswire.themes.sepia", "Version": uint 1})");
}

TEST(XmlDocuments, EveryKindThatPythonWrites) {
  // Here the file's bytes may be a temporary: they live until the end of the full expression, and
  // read_xml() returns a string of its own. Reals are printed with 17 significant digits, enough
  // to tell any two doubles apart, which is why 0.1 appears as 0.10000000000000001.
  EXPECT_EQ(read_xml(read_data_file("plistlib.plist")),
            R"({"array": [uint 1, text "two", [], {}], )"
            R"("data": data <000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f)"
            R"(202122232425262728292a2b2c2d2e2f303132333435363738393a3b>, )"
            R"("date": date 1709209845 UTC, "empty": text "", )"
            R"("int": int -9223372036854775808, "large": real64 1.0000000000000001e+300, )"
            R"("lines": text "one\x0atwo\x09three", "markup": text "<a href=\"x\">&amp;</a>", )"
            R"("negative": real64 -2.5, "nested": {"deeper": {"deepest": [true]}}, )"
            R"("no": false, "no data": data <>, "real": real64 0.10000000000000001, )"
            R"("text": text "plain", "uint": uint 18446744073709551615, )"
            R"("unicode": text "caf\xc3\xa9 \xf0\x9f\x98\x80", "yes": true, "zero": uint 0})");
}

// A small document that uses most of the grammar, for the damage sweeps.
const std::string kSweepDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist [<!-- x -->]>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>s</key><string>a&amp;&#x42;<![CDATA[<c>]]>\r\n\xc3\xa9</string>"
    "<key>n</key><array><integer>-0x1F</integer><real>1.5e3</real><true/><false/></array>"
    "<key>d</key><date>2001-01-01T00:00:00.5+01:00</date>"
    "<key>b</key><data>AQI=</data>"
    "<key>u</key><dict><key>CF$UID</key><integer>3</integer></dict>"
    "<key>p</key><array><plist/><!-- c --><?p i?></array>"
    "</dict></plist>\n";

TEST(XmlRobustness, EveryTruncationFailsOrGivesTheWholeValue) {
  const std::string whole = read_xml(kSweepDocument);
  // Without this check a broken reader could turn whole into an error text, no truncation might
  // then yield a dictionary, and the loop would pass without comparing anything.
  ASSERT_EQ(whole.front(), '{') << whole;
  // Stops one short of the full size, so at least the final newline is missing from each cut.
  for (std::size_t length = 0; length < kSweepDocument.size(); ++length) {
    // The cut is placed so that its end is the end of readable memory; looking one byte too far
    // stops the test at once.
    const testing_support::GuardedBytes cut(std::string_view(kSweepDocument).substr(0, length));
    const std::string got = read_xml(cut.view());
    // A dictionary is possible when the cut falls behind the end tag of the top-level dict, since
    // the rest is not examined. It must then be complete: a partial one would mean that a missing
    // end had been taken for a real one.
    if (got.front() == '{') {
      EXPECT_EQ(got, whole) << length;
    }
  }
}

// Every single-byte change ends in a value, in "not XML" (which the text form then reads), or in
// a status of the XML reader's own; nothing reads past the input, which ends where the process
// may not read; and decode_selected() reaches decode()'s outcome.
TEST(XmlRobustness, EverySingleByteChangeEndsInAnOutcomeOfTheReader) {
  // The statuses that count as the XML reader's own. An error outside this set, even for a
  // document that is truly damaged, fails the test.
  const std::set<Error> xml_errors = {
      Error::kNotDictionary,  Error::kTooDeep, Error::kSyntax,    Error::kEncoding,
      Error::kUnknownElement, Error::kEntity,  Error::kStructure, Error::kInteger,
      Error::kReal,           Error::kDate,    Error::kData};
  // Two keys that the undamaged document has, one with a string and one with a uid, and one key
  // that it lacks, so that selective decoding is compared for present and absent keys.
  constexpr std::string_view kKeep[] = {"s", "u", "CFBundleIdentifier"};
  // Characters that open, close or separate markup, together with a zero byte, a forbidden control
  // character, a carriage return, a harmless letter and a byte that cannot occur in UTF-8.
  const char replacements[] = {'\0', '\x01', '<', '>', '&', '/', '"', ']', 'x', '\r', '\xff'};
  for (std::size_t position = 0; position < kSweepDocument.size(); ++position) {
    for (char replacement : replacements) {
      // A fresh copy for each change, so damage does not add up. Where the replacement equals the
      // original byte the document is simply intact, and the checks below hold for it too.
      std::string damaged = kSweepDocument;
      damaged[position] = replacement;
      // Must stay alive through the whole iteration, as both the decoded document and the
      // comparison at the end read from it.
      const testing_support::GuardedBytes guarded(damaged);
      // Reset for each document so that one answer cannot leak into the next.
      bool not_xml = false;
      const auto decoded = plist::decode_xml(guarded.view(), not_xml);
      // Quoted, so that zero and control bytes are visible in a failure message.
      SCOPED_TRACE(testing_plist::quote(damaged));
      if (not_xml) {
        // Not being XML has to come with kSyntax. A value here is mapped to kNone, so it fails the
        // comparison instead of having error() called on a result that holds none.
        EXPECT_EQ(decoded ? Error::kNone : decoded.error(), Error::kSyntax);
      } else if (decoded) {
        // A one-byte change can alter a key, a value or a tag, but whatever still decodes must
        // have a dictionary at the top.
        EXPECT_EQ(decoded->root().kind(), plist::Kind::kDictionary);
      } else {
        EXPECT_TRUE(xml_errors.contains(decoded.error())) << plist::error_name(decoded.error());
      }
      // Runs for each of the three outcomes, including documents that are not XML, so the two
      // decoders must agree on failures as well as on values.
      testing_plist::expect_selected_agrees(guarded.view(), kKeep);
    }
  }
}

}  // namespace

}  // namespace ipaprobe
