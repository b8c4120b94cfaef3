// Tests of the text-form reader: tokens, escapes, typed values, data, the CF$UID rule, the
// strings-file form, encodings, nesting depth, damaged documents and real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "plist/agreement.h"
#include "plist/describe.h"
#include "plist/forms.h"
#include "plist/plist.h"
#include "support/guarded_bytes.h"

namespace ipaprobe {

namespace {

using plist::Error;
using namespace std::literals;
using testing_plist::error_text;

// Gives success and failure in one form: the description of the root value, or the text of the
// error. A table can then compare both as plain strings. It calls decode_text() directly, so no
// other plist form is tried; ReadsRealFiles goes through decode() instead.
std::string read(std::string_view document) {
  auto decoded = plist::decode_text(document);
  if (!decoded) return error_text(decoded.error());
  return testing_plist::describe(decoded->root());
}

// The description of one value written as the entry k of a dictionary, or the error.
std::string read_value(std::string_view value) {
  // The reader refuses a bare value at the top level, so the value is wrapped as a dictionary
  // entry. For example, <*I5> becomes {k = <*I5>;}, which is described as {"k": uint 5}.
  const std::string described = read("{k = " + std::string(value) + ";}");
  const std::string prefix = "{\"k\": ";
  // An error text does not start with the prefix and is returned whole, so callers can compare it
  // with error_text(). Giving rfind() position 0 makes it test the start of the string alone.
  if (described.rfind(prefix, 0) != 0) return described;
  // Cuts the six characters of the prefix and the closing brace, so {"k": uint 5} becomes uint 5.
  return described.substr(prefix.size(), described.size() - prefix.size() - 1);
}

// The input is a view, which lets a literal carry a NUL byte, so the text behind it must outlive
// the case. The expected text is owned because some cases build it by joining strings or by
// calling error_text().
struct Case {
  std::string_view input;
  std::string expected;
};

// Takes whole documents. EXPECT_EQ rather than ASSERT_EQ lets the rest of the table run after a
// mismatch.
void expect_documents(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.input), c.expected) << "document " << testing_plist::quote(c.input);
  }
}

// Takes single values, which read_value() wraps. A case that needs its own top level, an encoding
// or two entries belongs in expect_documents().
void expect_values(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read_value(c.input), c.expected) << "value " << testing_plist::quote(c.input);
  }
}

TEST(TextForm, ReadsStringsArraysDictionariesAndComments) {
  expect_documents({
      {"", "{}"},
      {" \t\r\n\v\f// line\n/* block */", "{}"},
      {"/*/ still a comment */{}", "{}"},
      {"{}", "{}"},
      {R"({a = b; "c d" = "e"; })", R"({"a": text "b", "c d": text "e"})"},
      {R"({"" = "";})", R"({"": text ""})"},
      {"{k = a_$+/:.-Z9;}", R"({"k": text "a_$+/:.-Z9"})"},
      {"{k = a//b; l = /x;}", R"({"k": text "a//b", "l": text "/x"})"},
      {R"({a = (x, "y", (), {}, <01>); b = (x,);})",
       R"({"a": [text "x", text "y", [], {}, data <01>], "b": [text "x"]})"},
      {R"({a; "b c";})", R"({"a": text "a", "b c": text "b c"})"},
      {"{a = 1; b = 2; a = 3;}", R"({"a": text "3", "b": text "2"})"},
      {"{/*c*/a /**/=//x\nb\t;// end\n}// after", R"({"a": text "b"})"},
      {R"({n = 12; t = YES; d = "2011-11-28 09:21:30 +0000"; r = -1.5;})",
       R"({"d": text "2011-11-28 09:21:30 +0000", "n": text "12", "r": text "-1.5", )"
       R"("t": text "YES"})"},
      {"{k = \"\xc3\xa9\xff\x01\";}", R"({"k": text "\xc3\xa9\xff\x01"})"},
      {"{\xe3\x82\xaf = a\xc3\xa9\xff;}", R"({"\xe3\x82\xaf": text "a\xc3\xa9\xff"})"},
  });
}

TEST(TextForm, QuotedStringEscapes) {
  expect_values({
      {R"("\a\b\f\n\r\t\v\\\"\'")", R"(text "\x07\x08\x0c\x0a\x0d\x09\x0b\\\"'")"},
      {R"("\101\0\7\777")", R"(text "A\x00\x07\xc7\xbf")"},
      {R"("\1012\08")", R"(text "A2\x008")"},
      {R"("\u00e9\U20AC\u41x")", R"(text "\xc3\xa9\xe2\x82\xacAx")"},
      {R"("\u12345\u0000")", R"(text "\xe1\x88\xb45\x00")"},
      {R"("\ud83d\ude00\uD83D\UDE00")", R"(text "\xf0\x9f\x98\x80\xf0\x9f\x98\x80")"},
      {R"("\ud83dx\ude00")", R"(text "\xef\xbf\xbdx\xef\xbf\xbd")"},
      {R"("\ud83d\ud83d\ude00")", R"(text "\xef\xbf\xbd\xf0\x9f\x98\x80")"},
      {R"("\ud83d\u0041\ud83d\n")", R"(text "\xef\xbf\xbdA\xef\xbf\xbd\x0a")"},
      {R"("\q\uZ\U")", R"(text "quZU")"},
      {"\"a\\\nb\"", R"(text "a\x0ab")"},
      {"\"\xff\\n\xfe\"", R"(text "\xff\x0a\xfe")"},
  });
}

// A minus sign makes an integer signed, even for -0. Reals too large become infinity and those too
// small become zero, keeping the sign: 100000e304 is 1e309 and overflows. Hexadecimal 0x1.8p3 is
// 1.5 times 8, so 12. A date's offset is subtracted to reach UTC: +0130 gives 1322472090 - 5400 =
// 1322466690.
TEST(TextForm, TypedValues) {
  expect_values({
      {"<*I0>", "uint 0"},
      {"<*I007>", "uint 7"},
      {"<*I18446744073709551615>", "uint 18446744073709551615"},
      {"<*I-9223372036854775808>", "int -9223372036854775808"},
      {"<*I-0>", "int 0"},
      {"<*R3.14159>", "real64 3.1415899999999999"},
      {"<*R-2.5e3>", "real64 -2500"},
      {"<*R+.5>", "real64 0.5"},
      {"<*R5.>", "real64 5"},
      {"<*R0x1.8p3>", "real64 12"},
      {"<*R1e400>", "real64 inf"},
      {"<*R-1e400>", "real64 -inf"},
      {"<*R100000e304>", "real64 inf"},
      {"<*R1e99999999999999999999>", "real64 inf"},
      {"<*R1e-400>", "real64 0"},
      {"<*R-1e-400>", "real64 -0"},
      {"<*R0.00001e-320>", "real64 0"},
      {"<*R1e-99999999999999999999>", "real64 0"},
      {"<*RInFiNiTy>", "real64 inf"},
      {"<*R-inf>", "real64 -inf"},
      {"<*RNaN>", "real64 nan"},
      {"<*BY>", "true"},
      {"<*BYES>", "true"},
      {"<*BN>", "false"},
      {"<*Byes>", "false"},
      {"<*D2011-11-28 09:21:30 +0000>", "date 1322472090 UTC"},
      {"<*D2011-11-28 09:21:30 +0130>", "date 1322466690 UTC"},
      {"<*D2000-02-29 23:59:59 -0800>", "date 951897599 UTC"},
      {"<*D1969-12-31 23:59:59 +0000>", "date -1 UTC"},
  });
}

// Each group fixes which error is reported, not just that the value is refused. An empty <*I> is a
// typed-value error, while <*I-> is an integer error. The integer limits are tested one step past
// each end of the 64-bit ranges. A leading plus is refused for integers although reals accept it,
// and 2001-02-29 fails because 2001 is not a leap year.
TEST(TextForm, RefusesMalformedTypedValues) {
  const std::vector<std::pair<Error, std::vector<std::string_view>>> groups = {
      {Error::kTypedValue, {"<*>", "<*I>", "<*B>", "<*X1>", "<*i5>"}},
      {Error::kInteger,
       {"<*I18446744073709551616>", "<*I-9223372036854775809>", "<*I99999999999999999999999>",
        "<*I+5>", "<*I->", "<*I 5>", "<*I5x>", "<*I0x10>"}},
      {Error::kReal,
       {"<*Rnan(1)>", "<*R1e>", "<*R+-1>", "<*Rabc>", "<*R.>", "<*R->", "<*R1,5>", "<*R 1>",
        "<*Rinfinit>"}},
      {Error::kDate,
       {"<*D2001-02-29 00:00:00 +0000>", "<*D2011-13-01 00:00:00 +0000>",
        "<*D2011-11-28 24:00:00 +0000>", "<*D2011-11-28 09:60:00 +0000>",
        "<*D2011-11-28 09:21:60 +0000>", "<*D2011-11-28 09:21:30 +2400>",
        "<*D2011-11-28 09:21:30 +0060>", "<*D2011-11-28 09:21:30>", "<*D2011-11-28T09:21:30 +0000>",
        "<*D2011-11-28 09:21:30 0000>", "<*D2011-1a-28 09:21:30 +0000>",
        "<*D2011-11-28 09:21:30 +0000 >", "<*D11-11-28 09:21:30 +0000>"}},
  };
  for (const auto& [expected, values] : groups) {
    for (std::string_view value : values)
      EXPECT_EQ(read_value(value), error_text(expected)) << value;
  }
}

// Whitespace may stand anywhere between hex digits, even inside one byte, but an odd number of
// digits is refused: <abc> fails. Base64 needs its full padding, so AQ== is 01 while AQ is
// refused, and nothing may follow the padding or stand between the closing ] and >.
TEST(TextForm, HexAndBase64Data) {
  expect_values({
      {"<>", "data <>"},
      {"<0a>", "data <0a>"},
      {"< 0 a\tFF\n>", "data <0aff>"},
      {"<0fbd7771 C2735AE0>", "data <0fbd7771c2735ae0>"},
      {"<abc>", error_text(Error::kData)},
      {"<0g>", error_text(Error::kData)},
      {"<?xml>", error_text(Error::kData)},
      {"<[]>", "data <>"},
      {"<[qqq7u8zM]>", "data <aaaabbbbcccc>"},
      {"<[ AQ== ]>", "data <01>"},
      {"<[A Q\nI =]>", "data <0102>"},
      {"<[AQ=]>", error_text(Error::kData)},
      {"<[AQ]>", error_text(Error::kData)},
      {"<[A===]>", error_text(Error::kData)},
      {"<[====]>", error_text(Error::kData)},
      {"<[AQ=A]>", error_text(Error::kData)},
      {"<[AQ==AQ==]>", error_text(Error::kData)},
      {"<[A*==]>", error_text(Error::kData)},
      {"<[AQ==] >", error_text(Error::kData)},
  });
}

// Conversion depends on what came before the inner closing brace. Digits given as text become a
// UID unless a typed value or base64 data was read earlier in the document, which is why moving v
// = <*BY> from after u to before it changes the result. A typed integer converts regardless, and
// -1 wraps to 18446744073709551615. Text that is not all digits, or exceeds 64 bits, leaves the
// dictionary as it is without an error.
TEST(TextForm, OneEntryCfUidDictionaryBecomesUid) {
  // The unconverted result, with 7 still as text, shared by the cases where an earlier value
  // prevents the conversion.
  const std::string dictionary_7 = R"({"CF$UID": text "7"})";
  expect_documents({
      {"{u = {CF$UID = <*I5>;};}", R"({"u": uid 5})"},
      {"{u = {CF$UID = <*I-1>;};}", R"({"u": uid 18446744073709551615})"},
      {"{u = {CF$UID = 7;};}", R"({"u": uid 7})"},
      {R"({u = {"CF$UID" = "007";};})", R"({"u": uid 7})"},
      {"{u = {CF$UID = 18446744073709551615;};}", R"({"u": uid 18446744073709551615})"},
      {"{u = {CF$UID = 7; CF$UID = 8;};}", R"({"u": uid 8})"},
      {"{u = {CF$UID = 7; CF$UID = <*I8>;};}", R"({"u": uid 8})"},
      {"{a = ({CF$UID = 3;});}", R"({"a": [uid 3]})"},
      // Typed values and base64 data after the closing brace, or hex data before it, do not count.
      {"{u = {CF$UID = 7;}; v = <*BY>; w = <[]>;}", R"({"u": uid 7, "v": true, "w": data <>})"},
      {"{d = <00>; u = {CF$UID = 7;};}", R"({"d": data <00>, "u": uid 7})"},
      // Stays a dictionary.
      {"{t = <*BY>; u = {CF$UID = 7;};}", R"({"t": true, "u": )" + dictionary_7 + "}"},
      {"{d = <[]>; u = {CF$UID = 7;};}", R"({"d": data <>, "u": )" + dictionary_7 + "}"},
      {"{u = {CF$UID = <*I8>; CF$UID = 7;};}", R"({"u": )" + dictionary_7 + "}"},
      {"{u = {CF$UID = 18446744073709551616;};}",
       R"({"u": {"CF$UID": text "18446744073709551616"}})"},
      {"{u = {CF$UID = 7a;};}", R"({"u": {"CF$UID": text "7a"}})"},
      {"{u = {CF$UID = -7;};}", R"({"u": {"CF$UID": text "-7"}})"},
      {R"({u = {CF$UID = "";};})", R"({"u": {"CF$UID": text ""}})"},
      {"{u = {CF$UID = <*R1>;};}", R"({"u": {"CF$UID": real64 1}})"},
      {"{u = {CF$UID = (7);};}", R"({"u": {"CF$UID": [text "7"]}})"},
      {"{u = {CF$UID = 7; x = 8;};}", R"({"u": {"CF$UID": text "7", "x": text "8"}})"},
      {"{u = {cf$uid = 7;};}", R"({"u": {"cf$uid": text "7"}})"},
      // At the top level a UID is not a dictionary, with or without braces.
      {"{CF$UID = 1;}", error_text(Error::kNotDictionary)},
      {"{CF$UID = <*I1>;}", error_text(Error::kNotDictionary)},
      {"CF$UID = 1;", error_text(Error::kNotDictionary)},
  });
}

// Without braces, a document is a run of entries, each ended by a semicolon, so "a" = "b" alone is
// a syntax error. A lone value parses but is refused as not a dictionary. The first item matters:
// <*I1> = 2; is a syntax error, whereas (x) = c; after a complete entry is a structure error, as a
// non-string key is inside braces.
TEST(TextForm, TopLevelAndStringsFileForm) {
  expect_documents({
      {R"("a" = "b";)", R"({"a": text "b"})"},
      {"/* head */ a = b; c; // end", R"({"a": text "b", "c": text "c"})"},
      {R"("a" = "b"; "a" = "c";)", R"({"a": text "c"})"},
      {R"("k" = (x, {y = z;}); "t" = <*I1>;)",
       R"({"k": [text "x", {"y": text "z"}], "t": uint 1})"},
      {R"("a" = "b")", error_text(Error::kSyntax)},
      {R"("a" = ;)", error_text(Error::kSyntax)},
      {R"("a" "b";)", error_text(Error::kSyntax)},
      {"a = b; }", error_text(Error::kSyntax)},
      {"a = b; (x) = c;", error_text(Error::kStructure)},
      {"a = <*X>;", error_text(Error::kTypedValue)},
      {R"("solo")", error_text(Error::kNotDictionary)},
      {"  solo  // comment", error_text(Error::kNotDictionary)},
      {"()", error_text(Error::kNotDictionary)},
      {"<00>", error_text(Error::kNotDictionary)},
      {"<[]>", error_text(Error::kNotDictionary)},
      {"<*I1>", error_text(Error::kNotDictionary)},
      {"{} x", error_text(Error::kSyntax)},
      {"{}}", error_text(Error::kSyntax)},
      {"() x", error_text(Error::kSyntax)},
      {"<*I1> = 2;", error_text(Error::kSyntax)},
  });
}

TEST(TextForm, RefusesMalformedDocuments) {
  const std::vector<std::pair<Error, std::vector<std::string_view>>> groups = {
      {Error::kSyntax, {"{a = b}",      "{a = b;",   "{a",           "{a =",         "{= b;}",
                        "{;}",          "{a = b;;}", "{a == b;}",    "{a = (b c);}", "{a = (,);}",
                        "{a = (b,,);}", "{a = (b;}", "{a = (",       R"({a = "b;})", R"({a = "b\)",
                        "{a = b; /* }", "/* open",   "{a = @;}",     "{a = 'b';}",   "{a = b\0;}"sv,
                        "{a/**/ = b;}", "{k = <*I5", "{k = <[AQ==]", "{k = <[AQ==",  "{k = <0a"}},
      {Error::kStructure, {"{(x) = b;}", "{<00> = b;}", "{{} = b;}", "{<*I1> = b;}"}},
  };
  for (const auto& [expected, documents] : groups) {
    for (std::string_view document : documents) {
      EXPECT_EQ(read(document), error_text(expected)) << testing_plist::quote(document);
    }
  }
}

// The document's characters as UTF-16 code units, with or without a byte-order mark.
std::string utf16(std::u16string_view units, bool little_endian, bool mark) {
  // Units are written one by one without checking pairs, so a test can also build text with a lone
  // surrogate.
  std::string bytes;
  auto put = [&](char16_t unit) {
    // The unit 0x00E9 splits into high 00 and low E9, written as E9 00 in little-endian order and
    // 00 E9 in big-endian order.
    const auto high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += little_endian ? low : high;
    bytes += little_endian ? high : low;
  };
  // The mark goes through put() like any other unit, so its bytes follow the chosen order: FF FE
  // or FE FF.
  if (mark) put(0xFEFF);
  for (char16_t unit : units) put(unit);
  return bytes;
}

// The same document must read alike in both byte orders, with or without a mark. The emoji lies
// outside the 16-bit range, so it also checks that a surrogate pair becomes one four-byte UTF-8
// character.
TEST(TextForm, Encodings) {
  const std::u16string document = u"{a = \"\u00e9\U0001F600\";}";
  const std::string expected = R"({"a": text "\xc3\xa9\xf0\x9f\x98\x80"})";
  // Without a mark, only the bytes themselves tell the order: the opening brace is 7B 00 in
  // little-endian and 00 7B in big-endian.
  for (bool little_endian : {false, true}) {
    for (bool mark : {false, true}) {
      EXPECT_EQ(read(utf16(document, little_endian, mark)), expected) << little_endian << mark;
    }
  }
  EXPECT_EQ(read(utf16(u"\"a\" = \"b\";", true, false)), R"({"a": text "b"})");
  EXPECT_EQ(read(utf16(u"{a = \"x"s + char16_t{0xD800} + u"\";}", false, true)),
            R"({"a": text "x\xef\xbf\xbd"})");
  // Only the mark at the very start is dropped; the same three bytes inside a string are content.
  EXPECT_EQ(read("\xEF\xBB\xBF{a = \"\xEF\xBB\xBF\";}"), R"({"a": text "\xef\xbb\xbf"})");
  // A mark with nothing after it counts as an empty document, so it yields an empty dictionary.
  EXPECT_EQ(read("\xFE\xFF"), "{}");
  // Mark, two units and one extra byte make seven bytes, which cannot be split into whole units.
  EXPECT_EQ(read(utf16(u"{}", false, true) + "x"), error_text(Error::kEncoding));
  // Three bytes that begin as a UTF-16 brace would, here in little-endian order and below in
  // big-endian order, but their odd count leaves half a unit. Both literals need sv to keep the
  // NUL.
  EXPECT_EQ(read("{\0}"sv), error_text(Error::kEncoding));
  EXPECT_EQ(read("\0{}"sv), error_text(Error::kEncoding));
}

// A value nested in containers so that `depth` containers enclose its innermost one, the
// top-level dictionary included.
std::string nested(int depth, std::string_view open, std::string_view innermost,
                   std::string_view close) {
  // The loops start at 2 because the top-level dictionary and the innermost container already make
  // two levels. A depth of 4 with parentheses gives {a = ((()));}, one dictionary and three
  // arrays. The depth must be at least 2, and the innermost text must itself be a container.
  std::string document = "{a = ";
  for (int i = 2; i < depth; ++i) document += open;
  document += innermost;
  for (int i = 2; i < depth; ++i) document += close;
  return document + ";}";
}

// Checks both sides of the limit, for arrays and for dictionaries: exactly the limit decodes, one
// more level fails.
TEST(TextForm, NestingDepthIsBounded) {
  constexpr int kDeepest = limits::kMaxNestingDepth;
  // Only the start is compared, since the full description has as many brackets as levels. Nine
  // characters cover the key and the first three arrays.
  EXPECT_EQ(read(nested(kDeepest, "(", "()", ")")).substr(0, 9), "{\"a\": [[[");
  EXPECT_EQ(read(nested(kDeepest + 1, "(", "()", ")")), error_text(Error::kTooDeep));
  EXPECT_EQ(read(nested(kDeepest, "{a = ", "{}", ";}")).substr(0, 12), "{\"a\": {\"a\": ");
  EXPECT_EQ(read(nested(kDeepest + 1, "{a = ", "{}", ";}")), error_text(Error::kTooDeep));
  // Without braces the top level still counts as one level.
  const std::string parens(kDeepest - 1, '('), closing(kDeepest - 1, ')');
  EXPECT_EQ(read("a = " + parens + closing + ";").substr(0, 9), "{\"a\": [[[");
  // One more pair of parentheses brings the arrays alone to the limit, and the implicit top level
  // goes past it.
  EXPECT_EQ(read("a = (" + parens + closing + ");"), error_text(Error::kTooDeep));
  // About a million opening parentheses that never close. The result must be the depth error
  // rather than the syntax error of an unclosed array, so the limit has to act while containers
  // are being opened, not once they are complete.
  EXPECT_EQ(read("{a = " + std::string(1 << 20, '(')), error_text(Error::kTooDeep));
}

// Every truncation and every single-byte change of valid documents ends in a value or in a status
// of the text reader's own; nothing reads past the input, which ends where the process may not
// read; and decode_selected() reaches decode()'s outcome.
TEST(TextForm, EveryTruncationAndSingleByteChangeEndsInAnOutcomeOfTheReader) {
  // Between them the documents cover braces, comments, escapes and the value types, then the form
  // without braces behind a UTF-8 mark, then UTF-16 without a mark. A new piece of syntax should
  // be added to one of them to get the same treatment.
  const std::string documents[] = {
      "// c\n{ a = (x, \"y\\n\\u00e9\\ud83d\\ude00\\101\", <0a 0b>, <[AQI=]>); b = { CF$UID = 5; };"
      " c = <*I-3>; d = <*R1.5e3>; e = <*BY>; f = <*D2011-11-28 09:21:30 +0100>; g; /* end */ }",
      "\xEF\xBB\xBF\"k\" = \"v\"; m = (1, {n = <*I2>;}); u = {CF$UID = 7;};",
      utf16(u"{a = (\"\u00e9\", <*I1>); b;}", true, false),
  };
  // Mostly characters that open, close or separate something, so one change can shift the
  // structure. The letter u can turn another escape into a Unicode one, and NUL and 0xff disturb
  // the detection of the encoding.
  const char replacements[] = {'\0', '"', '\\', '<', '>', '(', ')', '{', '}',
                               ';',  '*', '/',  '[', ']', '=', ' ', 'u', '\xff'};
  // The errors the text reader may report. Any other status fails the test, so a new error of this
  // reader must be added here.
  const std::set<Error> text_errors = {
      Error::kNotDictionary, Error::kTooDeep, Error::kSyntax, Error::kEncoding, Error::kStructure,
      Error::kInteger,       Error::kReal,    Error::kDate,   Error::kData,     Error::kTypedValue};
  // Each undamaged document has at least one of these keys and at least one other, so both kept
  // and dropped entries meet the damage.
  constexpr std::string_view kKeep[] = {"a", "k", "u"};
  auto decode_copy = [&](std::string_view bytes) {
    SCOPED_TRACE(testing_plist::quote(bytes));
    const testing_support::GuardedBytes guarded(bytes);
    const auto decoded = plist::decode_text(guarded.view());
    if (decoded) {
      // Success promises a dictionary at the root, since a lone value or a top-level UID is
      // reported as an error instead.
      EXPECT_EQ(decoded->root().kind(), plist::Kind::kDictionary);
    } else {
      EXPECT_TRUE(text_errors.contains(decoded.error())) << plist::error_name(decoded.error());
    }
    // Runs after failures as well as successes, because the selective decoder must agree on errors
    // too.
    testing_plist::expect_selected_agrees(guarded.view(), kKeep);
  };
  for (const std::string& document : documents) {
    // Makes sure the starting point is valid; otherwise the loops below could pass while
    // exercising nothing but early failures.
    ASSERT_TRUE(plist::decode_text(document).ok()) << testing_plist::quote(document);
    // The bounds include size 0, the empty document, and the full size, the undamaged one.
    for (std::size_t size = 0; size <= document.size(); ++size) {
      decode_copy(std::string_view(document).substr(0, size));
    }
    for (std::size_t i = 0; i < document.size(); ++i) {
      for (char replacement : replacements) {
        // A fresh copy for each change keeps the damage to one byte. A replacement equal to the
        // original byte merely decodes the valid document again.
        std::string damaged = document;
        damaged[i] = replacement;
        decode_copy(damaged);
      }
    }
  }
}

// Binary mode keeps line ends and other bytes exactly as stored. A file that cannot be opened
// gives an empty string, not an error, so callers must check what they decode.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(IPAPROBE_TEST_DATA) + "/plist/text/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Real files decode through the form choice, as the tool reads them.
TEST(TextForm, ReadsRealFiles) {
  // Picks up whatever lies in the directory, so a file added there must decode to a dictionary
  // with at least one entry, or be skipped by name like the README.
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(IPAPROBE_TEST_DATA) + "/plist/text")) {
    const std::string name = entry.path().filename().string();
    if (name == "README.md") continue;
    auto decoded = plist::decode(read_file(name));
    // Stops the test here, because the next line uses the decoded result.
    ASSERT_TRUE(decoded.ok()) << name << ": error " << plist::error_name(decoded.error());
    EXPECT_FALSE(decoded->dictionary().empty()) << name;
  }

  // The key is looked up at the top level only; nested content is compared through the description
  // of its value.
  struct Expected {
    std::string file;
    std::string key;
    std::string value;
  };
  // The typed values must keep their types, as in uint 1 and true, while unquoted or quoted
  // numbers stay text. The two accented strings differ on purpose: one holds UTF-8, c3 b4, and the
  // other a single byte, ea, that must come through unconverted.
  const Expected expectations[] = {
      {"Defaults.prefPane__English.lproj__Defaults.plist", "GSAppOwnsMiniwindow",
       R"({"category": text "back", "defaultvalue": true, "editor": uint 1})"},
      {"Defaults.prefPane__English.lproj__Defaults.plist", "GSAppKitUserBundles",
       R"({"category": text "gui", "defaultvalue": [], "editor": uint 3})"},
      {"TextEdit.app__Info-gnustep.plist", "ApplicationRelease", R"(text "5")"},
      {"TextEdit.app__Info-gnustep.plist", "GSMainMarkupFile", R"(text "")"},
      {"TextEdit.app__Info-gnustep.plist", "NSServices",
       R"([{"NSMenuItem": {"default": text "TextEdit/Open Selection"}, )"
       R"("NSMessage": text "openSelection", "NSPortName": text "TextEdit", "NSSendTypes": )"
       R"([text "NSStringPboardType", text "NSRTFPboardType", text "NSRTFDPboardType"]}, )"
       R"({"NSMenuItem": {"default": text "TextEdit/Open File"}, "NSMessage": text "openFile", )"
       R"("NSPortName": text "TextEdit", "NSSendTypes": [text "NSStringPboardType", )"
       R"(text "NSFilenamesPboardType"]}])"},
      {"Role.extinfo__French.lproj__Localizable.strings", "Role", R"(text "R\xc3\xb4le")"},
      {"NSPanelTest.app__Test.strings", "May be", R"(text "Peut-\xeatre")"},
      {"NSPanelTest.app__Test.strings", "Yes", R"(text "Oui")"},
      {"iOS__AutofillCredentialProvider__ru.lproj__InfoPlist.strings", "NSHumanReadableCopyright",
       R"(text "Copyright \xc2\xa9 2024 DuckDuckGo. All rights reserved.")"},
  };
  for (const Expected& expected : expectations) {
    auto decoded = plist::decode(read_file(expected.file));
    ASSERT_TRUE(decoded.ok()) << expected.file;
    // A missing key comes back as a null pointer, so the assertion must precede the dereference
    // below.
    const plist::Value* value = plist::find(decoded->dictionary(), expected.key);
    ASSERT_NE(value, nullptr) << expected.file << " " << expected.key;
    EXPECT_EQ(testing_plist::describe(*value), expected.value) << expected.file;
  }
}

}  // namespace

}  // namespace ipaprobe
