// Property lists written by other projects: each is read in its form or refused for its fault,
// and each binary and XML one gives the value that Python's plistlib reads from it.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "plist/describe.h"
#include "plist/forms.h"
#include "plist/plist.h"
#include "support/run.h"

namespace ipaprobe {

namespace {

using plist::Error;
using testing_plist::describe;

enum class Form { kBinary, kXml, kText };

// What plistlib makes of a document beside the reader (plistlib_expected.txt, written by
// real/make_plistlib_expected.py).
enum class Plistlib {
  kUnread,       // neither binary nor XML by its first bytes, so plistlib is not asked
  kSame,         // both read the same value
  kRefusesToo,   // both refuse it
  kReadsOnly,    // plistlib reads a value where the reader refuses: why is said at the row
  kRefusesOnly,  // plistlib refuses what the reader reads: why is said at the row
};

using enum Form;
using enum Plistlib;
using enum plist::Error;

struct Row {
  std::string_view file;  // under tests/data/plist
  Form form;              // the reader that takes the document
  Error error;            // kNone when it decodes
  std::size_t entries;    // when it decodes: the top dictionary's entry count
  std::string_view key;   // when it decodes: an entry to check, or none when empty
  // The description of that entry's value; when the top level is not a dictionary, of the top
  // value as lift() reaches it. A trailing "..." makes it a prefix. Empty: nothing checked.
  std::string_view value;
  Plistlib plistlib;
};

// Every document under binary/, xml/, text/ and real/, folder by folder. A comment says why a
// document is refused, or why plistlib reads it otherwise.
const Row kRows[] = {
    // binary/
    {"binary/binary.plist", kBinary, kNone, 13, "Author", R"(text "William Shakespeare")", kSame},
    {"binary/ipa-metadata__testApp-binaryPlist__testApp-binaryPlist.app__Info.plist", kBinary,
     kNone, 5, "CFBundleIdentifier", R"(text "io.mts.testapp")", kSame},
    {"binary/large_int_limits.plist", kBinary, kNone, 3, "Min 8 Byte Signed Integer",
     "int -9223372036854775808", kSame},
    {"binary/nskeyedarchiver_example.plist", kBinary, kNone, 4, "$archiver",
     R"(text "NSKeyedArchiver")", kSame},
    // Written by plistlib (make_plistlib_kinds.py).
    {"binary/plistlib_kinds.plist", kBinary, kNone, 13, "uids",
     "[uid 7, uid 300, uid 1099511627776]", kSame},
    // An ASCII string object holding UTF-8 ("\xc2\xa9"), which plistlib refuses.
    {"binary/sample1.bplist", kBinary, kNone, 10, "CFBundleIdentifier",
     R"(text "com.apple.dictionary.MySample")", kRefusesOnly},
    {"binary/utf16_chinese.plist", kBinary, kNone, 29, "CFBundleIdentifier",
     R"(text "cn.189read.tianyishujia")", kSame},

    // real/CFPropertyList/
    {"real/CFPropertyList/array.plist", kBinary, kNotDictionary, 0, "", R"([text "object"])",
     kSame},
    {"real/CFPropertyList/array.xml", kXml, kNotDictionary, 0, "", R"([text "object"])", kSame},
    {"real/CFPropertyList/array2.xml", kXml, kNotDictionary, 0, "", "[]", kSame},
    {"real/CFPropertyList/array3.xml", kXml, kNotDictionary, 0, "", "[]", kSame},
    {"real/CFPropertyList/boolean_false.xml", kXml, kNotDictionary, 0, "", "false", kSame},
    {"real/CFPropertyList/boolean_true.plist", kBinary, kNotDictionary, 0, "", "true", kSame},
    {"real/CFPropertyList/boolean_true.xml", kXml, kNotDictionary, 0, "", "true", kSame},
    {"real/CFPropertyList/data_long_1_byte.plist", kBinary, kNotDictionary, 0, "",
     "data <64617461646174616461746164617461>", kSame},
    {"real/CFPropertyList/data_long_1_byte.xml", kXml, kNotDictionary, 0, "",
     "data <64617461646174616461746164617461>", kSame},
    {"real/CFPropertyList/data_long_2_bytes.plist", kBinary, kNotDictionary, 0, "",
     "data <646174616461746164617461646174616461746164617461646174616461746164...", kSame},
    {"real/CFPropertyList/data_long_2_bytes.xml", kXml, kNotDictionary, 0, "",
     "data <646174616461746164617461646174616461746164617461646174616461746164...", kSame},
    {"real/CFPropertyList/data_long_4_bytes.plist", kBinary, kNotDictionary, 0, "",
     "data <646174616461746164617461646174616461746164617461646174616461746164...", kSame},
    {"real/CFPropertyList/data_short.plist", kBinary, kNotDictionary, 0, "", "data <64617461>",
     kSame},
    {"real/CFPropertyList/data_short.xml", kXml, kNotDictionary, 0, "", "data <64617461>", kSame},
    {"real/CFPropertyList/date_1900.plist", kBinary, kNotDictionary, 0, "", "date -2208945600 UTC",
     kSame},
    {"real/CFPropertyList/date_1900.xml", kXml, kNotDictionary, 0, "", "date -2208945600 UTC",
     kSame},
    {"real/CFPropertyList/date_epoch.plist", kBinary, kNotDictionary, 0, "", "date 0 UTC", kSame},
    {"real/CFPropertyList/date_epoch.xml", kXml, kNotDictionary, 0, "", "date 0 UTC", kSame},
    {"real/CFPropertyList/date_from_date.plist", kBinary, kNotDictionary, 0, "",
     "date 1305158400 UTC", kSame},
    {"real/CFPropertyList/date_from_date.xml", kXml, kNotDictionary, 0, "", "date 1305158400 UTC",
     kSame},
    {"real/CFPropertyList/date_from_datetime.plist", kBinary, kNotDictionary, 0, "",
     "date 1305170881 UTC", kSame},
    {"real/CFPropertyList/date_from_datetime.xml", kXml, kNotDictionary, 0, "",
     "date 1305170881 UTC", kSame},
    {"real/CFPropertyList/dictionary.plist", kBinary, kNone, 1, "key", R"(text "value")", kSame},
    {"real/CFPropertyList/dictionary.xml", kXml, kNone, 1, "key", R"(text "value")", kSame},
    {"real/CFPropertyList/int_1_byte.plist", kBinary, kNotDictionary, 0, "", "uint 1", kSame},
    {"real/CFPropertyList/int_1_byte.xml", kXml, kNotDictionary, 0, "", "uint 1", kSame},
    {"real/CFPropertyList/int_2_bytes.plist", kBinary, kNotDictionary, 0, "", "uint 256", kSame},
    {"real/CFPropertyList/int_2_bytes.xml", kXml, kNotDictionary, 0, "", "uint 256", kSame},
    {"real/CFPropertyList/int_4_bytes.plist", kBinary, kNotDictionary, 0, "", "uint 65536", kSame},
    {"real/CFPropertyList/int_4_bytes.xml", kXml, kNotDictionary, 0, "", "uint 65536", kSame},
    {"real/CFPropertyList/int_8_bytes.plist", kBinary, kNotDictionary, 0, "", "uint 4294967296",
     kSame},
    {"real/CFPropertyList/int_8_bytes.xml", kXml, kNotDictionary, 0, "", "uint 4294967296", kSame},
    {"real/CFPropertyList/int_8_bytes_unsigned.plist", kBinary, kNotDictionary, 0, "",
     "uint 9223372036854775808", kSame},
    {"real/CFPropertyList/int_8_bytes_unsigned.xml", kXml, kNotDictionary, 0, "",
     "uint 9223372036854775808", kSame},
    {"real/CFPropertyList/int_signed.plist", kBinary, kNotDictionary, 0, "", "int -1", kSame},
    {"real/CFPropertyList/int_signed.xml", kXml, kNotDictionary, 0, "", "int -1", kSame},
    {"real/CFPropertyList/offsets_1_byte.plist", kBinary, kNotDictionary, 0, "",
     R"([text "0", text "1", text "2", text "3", text "4", text "5", text "6", t...)", kSame},
    {"real/CFPropertyList/offsets_1_byte.xml", kXml, kNotDictionary, 0, "",
     R"([text "0", text "1", text "2", text "3", text "4", text "5", text "6", t...)", kSame},
    {"real/CFPropertyList/offsets_2_bytes.plist", kBinary, kNotDictionary, 0, "",
     R"([text "12345678901234567890123456789012345678901234567890123456789012345...)", kSame},
    {"real/CFPropertyList/offsets_2_bytes.xml", kXml, kNotDictionary, 0, "",
     R"([text "12345678901234567890123456789012345678901234567890123456789012345...)", kSame},
    {"real/CFPropertyList/offsets_4_bytes.plist", kBinary, kNotDictionary, 0, "",
     R"([text "12345678901234567890123456789012345678901234567890123456789012345...)", kSame},
    {"real/CFPropertyList/real_double.plist", kBinary, kNotDictionary, 0, "", "real64 1.5", kSame},
    {"real/CFPropertyList/real_double.xml", kXml, kNotDictionary, 0, "", "real64 1.5", kSame},
    // A 32-bit real; plistlib does not keep the width.
    {"real/CFPropertyList/real_float.plist", kBinary, kNotDictionary, 0, "", "real32 1.5", kSame},
    {"real/CFPropertyList/string_ascii_long.plist", kBinary, kNotDictionary, 0, "",
     R"(text "datadatadatadata")", kSame},
    {"real/CFPropertyList/string_ascii_long.xml", kXml, kNotDictionary, 0, "",
     R"(text "datadatadatadata")", kSame},
    {"real/CFPropertyList/string_ascii_short.plist", kBinary, kNotDictionary, 0, "",
     R"(text "data")", kSame},
    {"real/CFPropertyList/string_ascii_short.xml", kXml, kNotDictionary, 0, "", R"(text "data")",
     kSame},
    {"real/CFPropertyList/string_binary_data.plist", kBinary, kNotDictionary, 0, "",
     "data <62696e6172795f64617461>", kSame},
    {"real/CFPropertyList/string_binary_data.xml", kXml, kNotDictionary, 0, "",
     "data <62696e6172795f64617461>", kSame},
    {"real/CFPropertyList/string_utf8_long.plist", kBinary, kNotDictionary, 0, "",
     R"(text "long UTF-8 data with a 4-byte glyph \xf0\x90\x84\x82")", kSame},
    {"real/CFPropertyList/string_utf8_long.xml", kXml, kNotDictionary, 0, "",
     R"(text "long UTF-8 data with a 4-byte glyph \xf0\x90\x84\x82")", kSame},
    {"real/CFPropertyList/string_utf8_short.plist", kBinary, kNotDictionary, 0, "",
     R"(text "UTF-8 \xe2\x98\xbc")", kSame},
    {"real/CFPropertyList/string_utf8_short.xml", kXml, kNotDictionary, 0, "",
     R"(text "UTF-8 \xe2\x98\xbc")", kSame},
    {"real/CFPropertyList/uid.plist", kBinary, kNotDictionary, 0, "", "uid 4129", kSame},
    // The one CF$UID entry makes the top level a UID, not a dictionary.
    {"real/CFPropertyList/uid.xml", kXml, kNotDictionary, 0, "", "uid 4129", kSame},
    // The text form has no numbers, booleans or dates: a bare word in these is a text string.
    {"real/CFPropertyList/array.plain.plist", kText, kNotDictionary, 0, "", R"([text "object"])",
     kUnread},
    {"real/CFPropertyList/array1.plain.plist", kText, kNotDictionary, 0, "",
     R"([text "val1", text "val 2", text "123", {"a b": text "b c", "c": text "d...)", kUnread},
    // plistlib takes the leading '<' for XML and refuses it.
    {"real/CFPropertyList/binary.plain.plist", kText, kNotDictionary, 0, "", "data <000a>",
     kRefusesOnly},
    // A date written bare is a word with more after it; read again as entries, it has no '='.
    {"real/CFPropertyList/date.plain.plist", kText, kSyntax, 0, "", "", kUnread},
    {"real/CFPropertyList/dictionary.plain.plist", kText, kNone, 1, "a", R"(text "b")", kUnread},
    {"real/CFPropertyList/dictionary1.plain.plist", kText, kNone, 2, "a", R"(text "b")", kUnread},
    {"real/CFPropertyList/false.plain.plist", kText, kNotDictionary, 0, "", R"(text "false")",
     kUnread},
    {"real/CFPropertyList/int_1_byte.plain.plist", kText, kNotDictionary, 0, "", R"(text "1")",
     kUnread},
    {"real/CFPropertyList/int_4_bytes.plain.plist", kText, kNotDictionary, 0, "", R"(text "65536")",
     kUnread},
    {"real/CFPropertyList/int_8_bytes.plain.plist", kText, kNotDictionary, 0, "",
     R"(text "4294967296")", kUnread},
    {"real/CFPropertyList/int_8_bytes_unsigned.plain.plist", kText, kNotDictionary, 0, "",
     R"(text "9223372036854775808")", kUnread},
    {"real/CFPropertyList/int_signed.plain.plist", kText, kNotDictionary, 0, "", R"(text "-1")",
     kUnread},
    {"real/CFPropertyList/real.plain.plist", kText, kNotDictionary, 0, "",
     R"([text "1.32", text "-1.32"])", kUnread},
    {"real/CFPropertyList/string_ascii_long.plain.plist", kText, kNotDictionary, 0, "",
     R"(text "datadatadatadatadatadatadatadatadatadatadatadatadatadatadatadatada...)", kUnread},
    {"real/CFPropertyList/string_ascii_short.plain.plist", kText, kNotDictionary, 0, "",
     R"(text "data")", kUnread},
    {"real/CFPropertyList/true.plain.plist", kText, kNotDictionary, 0, "", R"(text "true")",
     kUnread},

    // real/app-plists/
    {"real/app-plists/NetNewsWire__Mac__ShareExtension__Info.plist", kXml, kNone, 16,
     "CFBundleIdentifier", R"x(text "$(PRODUCT_BUNDLE_IDENTIFIER)")x", kSame},
    {"real/app-plists/"
     "RxSwift__Rx.xcodeproj__xcshareddata__xcbaselines__C8E8BA541E2C181A00A4AC2C.xcbaseline__Info."
     "plist",
     kXml, kNone, 1, "runDestinationsByUUID",
     R"({"91761072-433E-43DC-A058-545FB88C59EC": {"localComputer": {"busSpeedInM...)", kSame},
    {"real/app-plists/iOS__DuckDuckGo__Info.plist", kXml, kNone, 39, "CFBundleIdentifier",
     R"x(text "$(PRODUCT_BUNDLE_IDENTIFIER)")x", kSame},
    {"real/app-plists/iOS__ShareExtension__Info.plist", kXml, kNone, 11, "CFBundleIdentifier",
     R"x(text "$(PRODUCT_BUNDLE_IDENTIFIER)")x", kSame},
    {"real/app-plists/iOS__Sources__Extensions__Intents__Resources__Info.plist", kXml, kNone, 13,
     "NSExtension",
     R"({"NSExtensionAttributes": {"IntentsRestrictedWhileLocked": [], "IntentsR...)", kSame},
    {"real/app-plists/iOS__Sources__WatchWidgets__Info.plist", kXml, kNone, 1, "NSExtension",
     R"({"NSExtensionPointIdentifier": text "com.apple.widgetkit-extension"})", kSame},

    // real/app-strings/
    {"real/app-strings/iOS__Core__bg.lproj__InfoPlist.strings", kText, kNone, 1, "CFBundleName",
     R"(text "Core")", kUnread},
    {"real/app-strings/iOS__Sources__App__Resources__Base.lproj__InfoPlist.strings", kText, kNone,
     11, "NSLocationAlwaysAndWhenInUseUsageDescription",
     R"(text "\x0a \xf0\x9f\x94\xb5  We also need permission to access location ...)", kUnread},
    {"real/app-strings/iOS__Sources__App__Resources__el.lproj__InfoPlist.strings", kText, kNone, 19,
     "NFCReaderUsageDescription",
     R"(text "\xce\x97 \xce\xb1\xce\xbd\xce\xac\xce\xb3\xce\xbd\xcf\x89\xcf\x83...)", kUnread},
    {"real/app-strings/iOS__Sources__App__Resources__en.lproj__InfoPlist.strings", kText, kNone, 19,
     "NFCReaderUsageDescription",
     R"(text "Reading and writing NFC tags allows you to trigger events.")", kUnread},
    {"real/app-strings/iOS__Sources__App__Resources__he.lproj__InfoPlist.strings", kText, kNone, 19,
     "NFCReaderUsageDescription",
     R"(text "Reading and writing NFC tags allows you to trigger events.")", kUnread},
    {"real/app-strings/iOS__Sources__App__Resources__ja.lproj__InfoPlist.strings", kText, kNone, 19,
     "NFCReaderUsageDescription",
     R"(text "NFC\xe3\x82\xbf\xe3\x82\xb0\xe3\x81\xae\xe8\xaa\xad\xe3\x81\xbf...)", kUnread},
    {"real/app-strings/iOS__Sources__App__Resources__ru.lproj__InfoPlist.strings", kText, kNone, 19,
     "NFCReaderUsageDescription",
     R"(text "\xd0\xa7\xd1\x82\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5 \xd0\xb8 \xd0...)", kUnread},
    {"real/app-strings/iOS__Sources__App__Resources__zh-Hans.lproj__InfoPlist.strings", kText,
     kNone, 19, "NFCReaderUsageDescription",
     R"(text "\xe8\xaf\xbb\xe5\x8f\x96\xe5\x92\x8c\xe5\x86\x99\xe5\x85\xa5\xe5...)", kUnread},

    // real/biplist/
    {"real/biplist/BFPersistentEventInfo.plist", kBinary, kNone, 6, "firstLaunchDate",
     "date -62104233600 UTC", kSame},
    {"real/biplist/array_only_binary.plist", kBinary, kNotDictionary, 0, "", "[]", kSame},
    {"real/biplist/bool_only_binary.plist", kBinary, kNotDictionary, 0, "", "false", kSame},
    {"real/biplist/dict_only_binary.plist", kBinary, kNone, 0, "", "", kSame},
    {"real/biplist/empty_file.plist", kText, kNone, 0, "", "", kUnread},
    {"real/biplist/simple_binary.plist", kBinary, kNone, 8, "dateItem",
     "date 1282256850.385448992 UTC", kSame},
    // 0000-12-30: before year 1, the first that Python's dates hold.
    {"real/biplist/small_date.plist", kBinary, kNone, 1, "MyDate", "date -62135769600 UTC",
     kRefusesOnly},
    {"real/biplist/small_real.plist", kBinary, kNone, 1, "4 byte real", "real32 0.5", kSame},
    {"real/biplist/unicode_empty.plist", kBinary, kNotDictionary, 0, "", R"(text "")", kSame},
    {"real/biplist/unicode_root.plist", kBinary, kNotDictionary, 0, "",
     R"(text "Mirror's Edge\xe2\x84\xa2 for iPad")", kSame},
    // "a;djflk...": the entry "a;", then a word without '=' or ';'.
    {"real/biplist/bogus_file.plist", kText, kSyntax, 0, "", "", kUnread},
    // 129 objects declared, a one-byte table.
    {"real/biplist/invalid_object_offset.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},
    // One-byte offsets for 257 objects: the top object's is 0, in the header, which plistlib
    // reads as a string.
    {"real/biplist/invalid_object_offset_size.plist", kBinary, kBinaryRange, 0, "", "", kReadsOnly},
    // One-byte references for 257 objects: the top array holds itself. With one-byte
    // references it cannot be given a new top level; plistlib builds an array that holds itself.
    {"real/biplist/invalid_object_ref_size.plist", kBinary, kNotDictionary, 0, "", "", kRefusesToo},
    // Eight references of one byte where one byte is left.
    {"real/biplist/list_index_out_of_range.plist", kBinary, kNotDictionary, 0, "",
     "error kBinaryRange", kRefusesToo},
    // The one object's offset lies past the objects.
    {"real/biplist/no_marker_byte.plist", kBinary, kBinaryRange, 0, "", "", kRefusesToo},
    // Its table runs sixteen bytes into the trailer.
    {"real/biplist/real_invalid_length.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},
    // A set (marker 0xC), which the reader does not take.
    {"real/biplist/sorted.plist", kBinary, kNotDictionary, 0, "", "error kUnknownElement",
     kRefusesToo},
    // The damaged documents of 214 and 251 bytes lost four bytes of the trailer's padding, so
    // that their offset tables run into the trailer: they are refused for that before the fault
    // that each is named for (BiplistDamageOnceTheTrailerIsWhole puts the bytes back). plistlib
    // reads the table on into the trailer. In ascii_string_too_long.plist the length is a 16-byte
    // integer (marker 0x14), which plistlib reads as a 1-byte one; the reader takes at most 8.
    {"real/biplist/array_invalid_count.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},
    {"real/biplist/ascii_string_negative_length.plist", kBinary, kBinaryTrailer, 0, "", "",
     kRefusesToo},
    {"real/biplist/ascii_string_too_long.plist", kBinary, kBinaryTrailer, 0, "", "", kReadsOnly},
    {"real/biplist/date_seconds_is_nan.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},
    {"real/biplist/dictionary_invalid_count.plist", kBinary, kBinaryTrailer, 0, "", "",
     kRefusesToo},
    {"real/biplist/integer_zero_byte_length.plist", kBinary, kBinaryTrailer, 0, "", "",
     kRefusesToo},
    {"real/biplist/invalid_offset_ending.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},
    {"real/biplist/recursive_object_offset.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},

    // real/dd-plist/
    {"real/dd-plist/github-issue31.plist", kXml, kNone, 1, "files2",
     R"({"Base.lproj/Main.storyboardc/MainController.nib": {"hash": data <1f8b2e...)", kSame},
    // "Worl\d": an escape of an ordinary character stands for the character.
    {"real/dd-plist/github-issue88.plist", kText, kNone, 1, "Hello", R"(text "World")", kUnread},
    {"real/dd-plist/infinity-binary.plist", kBinary, kNone, 2, "b", "real64 -inf", kSame},
    {"real/dd-plist/infinity-xml.plist", kXml, kNone, 2, "b", "real64 -inf", kSame},
    {"real/dd-plist/issue22-emoji-xml.plist", kXml, kNone, 1, "emojiString",
     R"(text "Test Test, \xf0\x9f\x98\xb0\xe2\x9d\x94\xf0\x9f\x91\x8d\xf0\x9f...)", kSame},
    {"real/dd-plist/issue22-emoji.plist", kBinary, kNone, 1, "emojiString",
     R"(text "Test Test, \xf0\x9f\x98\xb0\xe2\x9d\x94\xf0\x9f\x91\x8d\xf0\x9f...)", kSame},
    {"real/dd-plist/issue4.plist", kXml, kNone, 1, "Device Name",
     R"(text "Kid\xe2\x80\x99s iPhone")", kSame},
    {"real/dd-plist/issue49.plist", kText, kNone, 0, "", "", kUnread},
    // A word in Japanese without quotes is an unquoted string here (our choice; GNUstep's parser
    // stops an unquoted string at the first non-ASCII character and refuses these three).
    {"real/dd-plist/test-ascii-utf-16be.plist", kText, kNone, 6, "with_u_escapes",
     R"(text " \xe5\xb9\xb8")", kUnread},
    {"real/dd-plist/test-ascii-utf-16le.plist", kText, kNone, 6, "with_escapes",
     R"(text "\"\\\":\x0a\xe6\x8b\xa1\xe5\xbc\xb5\xe6\x96\x87\xe5\xad\x97\xef\xbd\xb7\xef\xbe\x80)"
     R"(\xef\xbd\xb1\xef\xbd\xb1\xef\xbd\xb1")",
     kUnread},
    {"real/dd-plist/test-ascii-utf-8.plist", kText, kNone, 6, "not_quoted",
     R"(text "\xe3\x82\xaf\xe3\x82\xaa\xe3\x83\xbc\xe3\x83\x88\xe7\x84\xa1\xe3\x81\x97")", kUnread},
    {"real/dd-plist/test-ascii.plist", kText, kNone, 3, "key2", R"(text "strangestring\\\"")",
     kUnread},
    {"real/dd-plist/test-gzipinputstream-issue.plist", kBinary, kNone, 8, "aNumber", "uint 3",
     kSame},
    {"real/dd-plist/test1-ascii-gnustep-base64.plist", kText, kNone, 5, "data",
     "data <aaaabbbbcccc>", kUnread},
    {"real/dd-plist/test1-ascii-gnustep.plist", kText, kNone, 5, "date", "date 1322472090 UTC",
     kUnread},
    {"real/dd-plist/test1-ascii-multiline-handling.plist", kText, kNone, 5, "key&B",
     R"(text "Multi\x0a\x09   line\x0a\x09   string")", kUnread},
    {"real/dd-plist/test1-ascii.plist", kText, kNone, 5, "data", "data <000000041041082082>",
     kUnread},
    {"real/dd-plist/test1-binary.plist", kBinary, kNone, 5, "date", "date 1322472090 UTC", kSame},
    {"real/dd-plist/test1.plist", kXml, kNone, 5, "data", "data <000000041041082082>", kSame},
    {"real/dd-plist/testNegative-bin.plist", kBinary, kNone, 6, "number4",
     "int -9223372036854775808", kSame},
    {"real/dd-plist/testNegative-xml.plist", kXml, kNone, 6, "number5",
     "real64 2.3525353535435342e+19", kSame},
    // A trailer of stray bytes: offset size 118.
    {"real/dd-plist/github-issue42.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},
    // Offset size 0.
    {"real/dd-plist/github-issue72.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},
    // "(<\x98": hex data with a byte that is not a hex digit.
    {"real/dd-plist/github-issue73-1.plist", kText, kData, 0, "", "", kUnread},
    // "bplist" and one or two bytes more: shorter than any binary document.
    {"real/dd-plist/github-issue73-2.plist", kBinary, kBinaryHeader, 0, "", "", kRefusesToo},
    {"real/dd-plist/github-issue73-3.plist", kBinary, kBinaryHeader, 0, "", "", kRefusesToo},
    // A DEL byte; an unclosed comment; a control byte before "bplist".
    {"real/dd-plist/github-issue73-4.plist", kText, kSyntax, 0, "", "", kUnread},
    {"real/dd-plist/github-issue73-5.plist", kText, kSyntax, 0, "", "", kUnread},
    {"real/dd-plist/github-issue73-6.plist", kText, kSyntax, 0, "", "", kUnread},
    // <integer>42xy</integer>.
    {"real/dd-plist/github-issue76-xml.plist", kXml, kInteger, 0, "", "", kRefusesToo},
    // "(((,": a comma where a value must stand.
    {"real/dd-plist/github-issue76.plist", kText, kSyntax, 0, "", "", kUnread},
    // Version 01; the top object's number is far beyond the object count.
    {"real/dd-plist/github-issue78.plist", kBinary, kBinaryTrailer, 0, "", "", kRefusesToo},
    {"real/dd-plist/issue16.plist", kBinary, kNotDictionary, 0, "", "real32 2.7182800769805908",
     kSame},
    {"real/dd-plist/issue21.plist", kXml, kNotDictionary, 0, "",
     R"(text "Lot&s of &persand&s and other escapable \"'<>\xe2\x82\xac characte...)", kSame},
    {"real/dd-plist/issue30.plist", kXml, kNotDictionary, 0, "", "[{}, uint 0, {}]", kSame},
    // UTF-32 is not read: taken as UTF-8 or UTF-16 it holds NUL characters.
    {"real/dd-plist/test-ascii-utf-32be.plist", kText, kSyntax, 0, "", "", kUnread},
    {"real/dd-plist/test-ascii-utf-32le.plist", kText, kSyntax, 0, "", "", kUnread},
    // XML in UTF-16: unreadable as XML, and the text form refuses its '<?' as hex data.
    // plistlib reads all four.
    {"real/dd-plist/test-xml-utf-16be-bom.plist", kText, kData, 0, "", "", kReadsOnly},
    {"real/dd-plist/test-xml-utf-16be.plist", kText, kData, 0, "", "", kReadsOnly},
    {"real/dd-plist/test-xml-utf-16le-bom.plist", kText, kData, 0, "", "", kReadsOnly},
    {"real/dd-plist/test-xml-utf-16le.plist", kText, kData, 0, "", "", kReadsOnly},
    // XML in UTF-32, which neither form reads; plistlib refuses the one it tries.
    {"real/dd-plist/test-xml-utf-32be-bom.plist", kText, kSyntax, 0, "", "", kUnread},
    {"real/dd-plist/test-xml-utf-32be.plist", kText, kSyntax, 0, "", "", kUnread},
    {"real/dd-plist/test-xml-utf-32le-bom.plist", kText, kSyntax, 0, "", "", kUnread},
    {"real/dd-plist/test-xml-utf-32le.plist", kText, kData, 0, "", "", kRefusesToo},

    // real/gnustep-plists/
    {"real/gnustep-plists/AppViewer.inspector__Info-gnustep.plist", kText, kNone, 4, "NSExecutable",
     R"(text "AppViewer")", kUnread},
    {"real/gnustep-plists/AppViewer.inspector__InspectorInfo.plist", kText, kNone, 2, "Description",
     R"(text "Displays info about an application bundle")", kUnread},
    {"real/gnustep-plists/Calculator.app__Info-gnustep.plist", kText, kNone, 14, "NSExecutable",
     R"(text "Calculator")", kUnread},
    {"real/gnustep-plists/CurrencyConverter.app__Info-gnustep.plist", kText, kNone, 13,
     "NSExecutable", R"(text "CurrencyConverter")", kUnread},
    {"real/gnustep-plists/Defaults.prefPane__Info-gnustep.plist", kText, kNone, 7,
     "CFBundleIdentifier", R"(text "org.gnustep.userdefaultsprefs")", kUnread},
    {"real/gnustep-plists/FModuleKind.finder__Info-gnustep.plist", kText, kNone, 4, "NSExecutable",
     R"(text "FModuleKind")", kUnread},
    {"real/gnustep-plists/FSNode.framework__Info-gnustep.plist", kText, kNone, 6,
     "CFBundleIdentifier", R"(text "org.gnustep.FSNode")", kUnread},
    {"real/gnustep-plists/GSCUPS.bundle__Info-gnustep.plist", kText, kNone, 4, "NSExecutable",
     R"(text "GSCUPS")", kUnread},
    {"real/gnustep-plists/GSSpeechRecognitionServer.app__Info-gnustep.plist", kText, kNone, 6,
     "NSExecutable", R"(text "GSSpeechRecognitionServer")", kUnread},
    {"real/gnustep-plists/GSSpeechServer.app__Info-gnustep.plist", kText, kNone, 6, "NSExecutable",
     R"(text "GSSpeechServer")", kUnread},
    {"real/gnustep-plists/GSTest.app__Info-gnustep.plist", kText, kNone, 12, "NSExecutable",
     R"(text "GSTest")", kUnread},
    {"real/gnustep-plists/GSspell.service__Info-gnustep.plist", kText, kNone, 5, "NSExecutable",
     R"(text "GSspell")", kUnread},
    {"real/gnustep-plists/GWorkspace.app__GWorkspaceInfo.plist", kText, kNone, 14,
     "CFBundleIdentifier", R"(text "org.gnustep.GWorkspace")", kUnread},
    {"real/gnustep-plists/GWorkspace.app__Info-gnustep.plist", kText, kNone, 20, "NSServices",
     R"([{"NSMenuItem": {"English": text "Open in GWorkspace", "French": text "O...)", kUnread},
    {"real/gnustep-plists/ImageThumbnailer.thumb__Info-gnustep.plist", kText, kNone, 4,
     "NSExecutable", R"(text "ImageThumbnailer")", kUnread},
    {"real/gnustep-plists/Ink.app__Info-gnustep.plist", kText, kNone, 15, "NSTypes",
     R"([{"NSDOSExtensions": [text "rtf"], "NSDocumentClass": text "Document", "...)", kUnread},
    {"real/gnustep-plists/Inspector.framework__Info-gnustep.plist", kText, kNone, 5, "NSExecutable",
     R"(text "Inspector")", kUnread},
    {"real/gnustep-plists/MDKit.framework__Info-gnustep.plist", kText, kNone, 5, "NSExecutable",
     R"(text "MDKit")", kUnread},
    // Typed integers, <*I1>.
    {"real/gnustep-plists/MDKit.framework__attributes.plist", kText, kNone, 2, "categories",
     R"({"applications": {"active": uint 1, "category_name": text "applications", )"
     R"("icon": text "applications", "index": uint 1, "menu_name": text "Applications"}, ...)",
     kUnread},
    {"real/gnustep-plists/MDModuleAnnotations.mdm__Info-gnustep.plist", kText, kNone, 4,
     "NSExecutable", R"(text "MDModuleAnnotations")", kUnread},
    {"real/gnustep-plists/NSBrowserTest.app__Info-gnustep.plist", kText, kNone, 6, "NSExecutable",
     R"(text "NSBrowserTest")", kUnread},
    {"real/gnustep-plists/NSButton-test.bundle__Info-gnustep.plist", kText, kNone, 4,
     "NSExecutable", R"(text "NSButton-test")", kUnread},
    {"real/gnustep-plists/NSPanelTest.app__Info-gnustep.plist", kText, kNone, 14, "NSExecutable",
     R"(text "NSPanelTest")", kUnread},
    {"real/gnustep-plists/NSProgressIndicator-test.bundle__Info-gnustep.plist", kText, kNone, 4,
     "NSExecutable", R"(text "NSProgressIndicator-test")", kUnread},
    {"real/gnustep-plists/Operation.framework__Info-gnustep.plist", kText, kNone, 11,
     "NSExecutable", R"(text "Operation")", kUnread},
    {"real/gnustep-plists/Recycler.app__Info-gnustep.plist", kText, kNone, 7, "NSExecutable",
     R"(text "Recycler")", kUnread},
    {"real/gnustep-plists/Role.extinfo__Info-gnustep.plist", kText, kNone, 4, "NSExecutable",
     R"(text "Role")", kUnread},
    {"real/gnustep-plists/Sndfile.nssound__Info-gnustep.plist", kText, kNone, 4, "NSExecutable",
     R"(text "Sndfile")", kUnread},
    {"real/gnustep-plists/StandardPicker.bundle__Info-gnustep.plist", kText, kNone, 4,
     "NSExecutable", R"(text "StandardPicker")", kUnread},
    {"real/gnustep-plists/SystemPreferences.app__Info-gnustep.plist", kText, kNone, 15,
     "NSExecutable", R"(text "SystemPreferences")", kUnread},
    {"real/gnustep-plists/Themes.prefPane__Info-gnustep.plist", kText, kNone, 7,
     "CFBundleIdentifier", R"(text "org.gnustep.themesprefs")", kUnread},
    {"real/gnustep-plists/TimeZone.prefPane__Info-gnustep.plist", kText, kNone, 7,
     "CFBundleIdentifier", R"(text "org.gnustep.timezonemodule")", kUnread},
    {"real/gnustep-plists/example.service__Info-gnustep.plist", kText, kNone, 3, "NSExecutable",
     R"(text "example")", kUnread},
    {"real/gnustep-plists/gnustep-base__Info-gnustep.plist", kText, kNone, 6, "NSExecutable",
     R"(text "gnustep-base")", kUnread},
    {"real/gnustep-plists/gnustep-base__NSTimeZones__abbreviations.plist", kText, kNone, 57, "CEST",
     R"(text "Europe/Paris")", kUnread},
    {"real/gnustep-plists/gnustep-gui__Info-gnustep.plist", kText, kNone, 6, "NSExecutable",
     R"(text "gnustep-gui")", kUnread},
    {"real/gnustep-plists/md5Digest.app__Info-gnustep.plist", kText, kNone, 6, "NSExecutable",
     R"(text "md5Digest")", kUnread},

    // real/gnustep-strings/
    {"real/gnustep-strings/FSNode.framework__French.lproj__Localizable.strings", kText, kNone, 40,
     "\nif you make this change, your folder may appear as a single file.",
     R"(text "\x0asi vous changez ceci, le dossier ressemblera \xc3\xa0 un simpl...)", kUnread},
    {"real/gnustep-strings/GWorkspace.app__Japanese.lproj__Localizable.strings", kText, kNone, 288,
     "Open", R"(text "\xe9\x96\x8b\xe3\x81\x8f")", kUnread},
    {"real/gnustep-strings/Recycler.app__English.lproj__Localizable.strings", kText, kNone, 171,
     "\nto the Recycler", R"(text "\x0ato the Recycler")", kUnread},
    // "Bl\ue5": an escape of two hex digits (GNUstep's parser drops it when the closing quote
    // follows it at once).
    {"real/gnustep-strings/StandardPicker.bundle__Swedish.lproj__StandardPicker.strings", kText,
     kNone, 11, "Blue", R"(text "Bl\xc3\xa5")", kUnread},
    {"real/gnustep-strings/gnustep-base__Korean.lproj__Localizable.strings", kText, kNone, 33,
     "GSUndefinedEncoding", R"(text "\xec\x95\x8c \xec\x88\x98 \xec\x97\x86\xec\x9d\x8c")",
     kUnread},
    {"real/gnustep-strings/gnustep-base__TraditionalChinese.lproj__Localizable.strings", kText,
     kNone, 34, "GSUndefinedEncoding", R"(text "\xe6\x9c\xaa\xe7\x9f\xa5")", kUnread},
    {"real/gnustep-strings/gnustep-gui__German.lproj__Localizable.strings", kText, kNone, 153,
     "Quit", R"(text "Beenden")", kUnread},
    {"real/gnustep-strings/nsmapping.strings", kText, kNone, 29, "AppleMenuImage",
     R"(text "GSApplicationMenuIcon")", kUnread},

    // real/ipa-plists/
    {"real/ipa-plists/"
     "app-info__apple-tv__BilibiliLive.app_Base.lproj_LaunchScreen.storyboardc__Info.plist",
     kBinary, kNone, 3, "UIStoryboardDesignatedEntryPointIdentifier",
     R"(text "UIViewController-BYZ-38-t0r")", kSame},
    {"real/ipa-plists/app-info__apple-tv__BilibiliLive.app__Info.plist", kBinary, kNone, 27,
     "CFBundleIdentifier", R"(text "com.etan.tv.BilibiliLive.tvOS")", kSame},
    {"real/ipa-plists/app-info__embedded__Demo.app_PlugIns_Notification.appex__Info.plist", kBinary,
     kNone, 23, "CFBundleIdentifier", R"(text "com.icyleaf.test.Demo.Notification")", kSame},
    {"real/ipa-plists/app-info__embedded__Demo.app__Info.plist", kXml, kNone, 29,
     "CFBundleIdentifier", R"(text "com.icyleaf.test.Demo")", kSame},
    {"real/ipa-plists/fastlane__Example1__iTanky.app__Info.plist", kXml, kNone, 31,
     "CFBundleIdentifier", R"(text "at.felixkrause.iTanky")", kSame},
    {"real/ipa-plists/fastlane__very_capable_app__very_capable_app.app__Info.plist", kBinary, kNone,
     29, "CFBundleIdentifier", R"(text "org.fastlane.very-capable-app")", kSame},
    {"real/ipa-plists/iOSDeviceManager__Permissions__Permissions.app__Info.plist", kBinary, kNone,
     48, "CFBundleDisplayName", R"(text "Permissions")", kSame},
    {"real/ipa-plists/ipa-metadata__testApp__testApp.app__Info.plist", kXml, kNone, 5,
     "CFBundleIdentifier", R"(text "io.mts.testapp")", kSame},
    {"real/ipa-plists/read_ipa__MultiG__MultiG.app__Info.plist", kBinary, kNone, 25,
     "CFBundleVersion", R"(text "1.2.2.4")", kSame},
    {"real/ipa-plists/shorebird__base__Runner.app_Frameworks_Flutter.framework__Info.plist", kXml,
     kNone, 12, "CFBundleIdentifier", R"(text "io.flutter.flutter")", kSame},
    {"real/ipa-plists/shorebird__no_version__Runner.app__Info.plist", kBinary, kNone, 31,
     "CFBundleIdentifier", R"(text "com.example.iosBuildTest")", kSame},

    // real/node-bplist-parser/
    {"real/node-bplist-parser/airplay.bplist", kBinary, kNone, 9, "loadedTimeRanges",
     R"([{"duration": real64 5555.0495000000001, "start": real64 0}])", kSame},
    // ASCII string objects holding UTF-8 ("90\xe2\x80\x99s Music"): the reader keeps the bytes,
    // plistlib refuses non-ASCII bytes there.
    {"real/node-bplist-parser/iTunes-small.bplist", kBinary, kNone, 9, "Application Version",
     R"(text "9.0.3")", kRefusesOnly},
    {"real/node-bplist-parser/int64.bplist", kBinary, kNone, 4, "int64item",
     "uint 12345678901234567890", kSame},
    {"real/node-bplist-parser/int64.xml", kXml, kNone, 4, "int32itemsigned", "int -1234567890",
     kSame},
    {"real/node-bplist-parser/sample2.bplist", kBinary, kNone, 3, "OptionsLabel",
     R"(text "Product")", kSame},
    {"real/node-bplist-parser/uid.bplist", kBinary, kNone, 4, "$top", R"({"root": uid 1})", kSame},
    {"real/node-bplist-parser/utf16.bplist", kBinary, kNone, 32, "CFBundleIdentifier",
     R"(text "com.sellStuff.iphone")", kSame},

    // real/rust-plist/
    {"real/rust-plist/ascii-animals.plist", kText, kNone, 3, "AnimalSmells",
     R"({"lamb": text "lambish", "pig": text "piggish", "worm": text "wormy"})", kUnread},
    {"real/rust-plist/ascii-sample.plist", kText, kNone, 5, "KeyName1", R"(text "Value1")",
     kUnread},
    {"real/rust-plist/binary_NSKeyedArchiver.plist", kBinary, kNone, 4, "$top",
     R"({"foundItems": uid 1})", kSame},
    // 233 objects declared in a table of 214 bytes; plistlib reads the table on into the
    // trailer and builds an array that holds itself.
    {"real/rust-plist/binary_circular_array.plist", kBinary, kBinaryTrailer, 0, "", "",
     kRefusesToo},
    {"real/rust-plist/binary_three_byte_integer_offset_table.plist", kBinary, kNone, 4, "data",
     R"({"0": {"platformName": {"mask": uint 18446744073709551615, "name": text ...)", kSame},
    // Offset size 0.
    {"real/rust-plist/binary_zero_offset_size.plist", kBinary, kBinaryTrailer, 0, "", "",
     kRefusesToo},
    {"real/rust-plist/book.plist", kXml, kNone, 4, "CopiesSold", "uint 123456789", kSame},
    {"real/rust-plist/utf16_bplist.plist", kBinary, kNone, 2, "longText",
     R"(text "The sun was shining on the sea, \x0aShining with all his might: ...)", kSame},
    {"real/rust-plist/xml-animals.plist", kXml, kNone, 3, "AnimalColors",
     R"({"lamb": text "black", "pig": text "pink", "worm": text "pink"})", kSame},
    {"real/rust-plist/xml.plist", kXml, kNone, 13, "Birthdate", "date 358860726 UTC", kSame},
    // Character data ("&#32;&amp;") inside plist is refused; plistlib passes over it and reads
    // no value.
    {"real/rust-plist/xml_entity_error.plist", kXml, kSyntax, 0, "", "", kReadsOnly},
    // A key whose end tag breaks off: "</ke", then "BADNESS".
    {"real/rust-plist/xml_error.plist", kXml, kSyntax, 0, "", "", kRefusesToo},

    // text/
    {"text/Defaults.prefPane__English.lproj__Defaults.plist", kText, kNone, 36, "GSAbortKey",
     R"({"category": text "gui", "defaultvalue": text "Control-g", "editor": uin...)", kUnread},
    // Latin-1, kept byte for byte.
    {"text/NSPanelTest.app__Test.strings", kText, kNone, 5, "May be", R"(text "Peut-\xeatre")",
     kUnread},
    {"text/Role.extinfo__French.lproj__Localizable.strings", kText, kNone, 1, "Role",
     R"(text "R\xc3\xb4le")", kUnread},
    {"text/TextEdit.app__Info-gnustep.plist", kText, kNone, 18, "NSExecutable",
     R"(text "TextEdit")", kUnread},
    {"text/iOS__AutofillCredentialProvider__ru.lproj__InfoPlist.strings", kText, kNone, 3,
     "CFBundleName", R"(text "AutofillCredentialProvider")", kUnread},

    // xml/
    {"xml/NetNewsWire__Themes__Sepia.nnwtheme__Info.plist", kXml, kNone, 5, "CreatorHomePage",
     R"(text "http://netnewswire.com/")", kSame},
    {"xml/NetNewsWire__iOS__Resources__Info.plist", kXml, kNone, 34, "CFBundleIdentifier",
     R"x(text "$(PRODUCT_BUNDLE_IDENTIFIER)")x", kSame},
    // Written by plistlib (make_plistlib.py).
    {"xml/plistlib.plist", kXml, kNone, 18, "date", "date 1709209845 UTC", kSame},
};

const std::string kTestData = IPAPROBE_TEST_DATA "/plist/";

std::string read(std::string_view file) {
  return testing_run::read_file(kTestData + std::string(file));
}

Form form_of(std::string_view bytes) {
  if (bytes.starts_with("bplist")) return kBinary;
  bool not_xml = false;
  (void)plist::decode_xml(bytes, not_xml);
  return not_xml ? kText : kXml;
}

std::string name_of(Error error) {
  return std::string(plist::error_name(error));
}

std::string big_endian(std::uint64_t value, std::uint64_t width) {
  std::string out;
  for (std::uint64_t i = width; i > 0; --i)
    out += static_cast<char>((value >> (8 * (i - 1))) & 0xFF);
  return out;
}

std::uint64_t read_big_endian(std::string_view bytes, std::uint64_t at, std::uint64_t width) {
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < width; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(at + i)]);
  }
  return value;
}

// A binary document whose trailer the reader accepted, given a new top object: a dictionary of
// one entry, "top", holding the old one. The objects and the old table stay where they are; the
// key, the dictionary, a new table and a new trailer follow them. None when the new objects'
// numbers do not fit the document's references.
std::optional<std::string> lift_binary(std::string_view document) {
  const std::size_t trailer = document.size() - 32;
  const std::uint64_t offset_size = static_cast<unsigned char>(document[trailer + 6]);
  const std::uint64_t ref_size = static_cast<unsigned char>(document[trailer + 7]);
  const std::uint64_t count = read_big_endian(document, trailer + 8, 8);
  const std::uint64_t top = read_big_endian(document, trailer + 16, 8);
  const std::uint64_t table = read_big_endian(document, trailer + 24, 8);
  if (ref_size < 8 && ((count + 1) >> (8 * ref_size)) != 0) return std::nullopt;

  std::string out(document.substr(0, trailer));
  const std::uint64_t key = out.size();
  out += "\x53top";
  const std::uint64_t dictionary = out.size();
  out += '\xd1' + big_endian(count, ref_size) + big_endian(top, ref_size);
  const std::uint64_t new_table = out.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    out += big_endian(read_big_endian(document, table + i * offset_size, offset_size), 8);
  }
  out += big_endian(key, 8) + big_endian(dictionary, 8);
  out += std::string(6, '\0') + '\x08' + static_cast<char>(ref_size);
  return out + big_endian(count + 2, 8) + big_endian(count + 1, 8) + big_endian(new_table, 8);
}

// An XML document with "<dict><key>top</key>" before its top value and "</dict>" after it.
std::optional<std::string> lift_xml(const std::string& document) {
  const std::size_t plist = document.find("<plist");
  if (plist == std::string::npos) {
    // The top value is the first element: the first '<' that begins no declaration, comment or
    // processing instruction.
    std::size_t at = document.find('<');
    while (at != std::string::npos && at + 1 < document.size() &&
           (document[at + 1] == '?' || document[at + 1] == '!')) {
      at = document.find('<', at + 1);
    }
    if (at == std::string::npos) return std::nullopt;
    return document.substr(0, at) + "<dict><key>top</key>" + document.substr(at) + "</dict>";
  }
  const std::size_t open_end = document.find('>', plist) + 1;
  const std::size_t close = document.rfind("</plist>");
  const std::size_t value_end = close == std::string::npos ? document.size() : close;
  return document.substr(0, open_end) + "<dict><key>top</key>" +
         document.substr(open_end, value_end - open_end) + "</dict>" + document.substr(value_end);
}

// The reader refuses a top level that is not a dictionary, so such a document's value is
// reached through a copy with a new top level: a dictionary that holds the old top value under
// "top". None when the document cannot be lifted so.
std::optional<std::string> lift(Form form, const std::string& document) {
  switch (form) {
    case kBinary:
      return lift_binary(document);
    case kXml:
      return lift_xml(document);
    case kText:
      // UTF-8 without a byte-order mark only: a mark or UTF-16 would not survive the braces.
      if (document.starts_with("\xEF\xBB\xBF") || document.starts_with("\xFE\xFF") ||
          document.starts_with("\xFF\xFE") || document.find('\0') != std::string::npos) {
        return std::nullopt;
      }
      return "{top = " + document + "\n;}";
  }
  return std::nullopt;
}

// The top value of a document that is refused as not a dictionary, through lift(): a decoded
// document and the value in it, or the reason the lifted copy is refused.
struct Lifted {
  std::optional<plist::Document> document;
  const plist::Value* top = nullptr;
  Error error = kNone;
};

std::optional<Lifted> lifted_top(Form form, const std::string& document) {
  const std::optional<std::string> copy = lift(form, document);
  if (!copy) return std::nullopt;
  Lifted out;
  auto decoded = plist::decode(*copy);
  if (!decoded) {
    out.error = decoded.error();
    return out;
  }
  out.document.emplace(std::move(*decoded));
  out.top = plist::find(out.document->dictionary(), "top");
  return out;
}

bool matches(const std::string& actual, std::string_view expected) {
  if (expected.ends_with("...")) {
    return actual.starts_with(expected.substr(0, expected.size() - 3));
  }
  return actual == expected;
}

TEST(RealDocuments, EachIsReadInItsFormOrRefusedForItsFault) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.file);
    const std::string bytes = read(row.file);
    EXPECT_EQ(form_of(bytes), row.form);
    auto decoded = plist::decode(bytes);
    if (row.error != kNone) {
      EXPECT_EQ(decoded ? "decoded" : name_of(decoded.error()), name_of(row.error));
      if (decoded || row.error != kNotDictionary || row.value.empty()) continue;
      const std::optional<Lifted> top = lifted_top(row.form, bytes);
      std::string got = "cannot be lifted";
      if (top) got = top->top != nullptr ? describe(*top->top) : "error " + name_of(top->error);
      EXPECT_TRUE(matches(got, row.value)) << got;
      continue;
    }
    if (!decoded) {
      ADD_FAILURE() << "refused: " << name_of(decoded.error());
      continue;
    }
    EXPECT_EQ(decoded->dictionary().size(), row.entries);
    if (row.key.empty()) continue;
    const plist::Value* value = plist::find(decoded->dictionary(), row.key);
    const std::string got = value != nullptr ? describe(*value) : "no such entry";
    EXPECT_TRUE(matches(got, row.value)) << row.key << ": " << got;
  }
}

// Every document in the test data has one row, and every row names a document there.
TEST(RealDocuments, TheTableNamesEveryDocument) {
  std::set<std::string> on_disk;
  for (const char* folder : {"binary", "xml", "text", "real"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kTestData + folder)) {
      const std::string name = entry.path().filename().string();
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || name.starts_with('.') || extension == ".md" ||
          extension == ".py" || extension == ".txt") {
        continue;
      }
      on_disk.insert(entry.path().lexically_relative(kTestData).generic_string());
    }
  }
  std::set<std::string> in_table;
  for (const Row& row : kRows) {
    EXPECT_TRUE(in_table.insert(std::string(row.file)).second) << row.file << " has two rows";
  }
  for (const std::string& file : on_disk) EXPECT_TRUE(in_table.contains(file)) << file;
  for (const std::string& file : in_table) EXPECT_TRUE(on_disk.contains(file)) << file;
}

// plistlib's view of a scalar (see make_plistlib_expected.py): a real without its width, a date
// as its UTC instant rounded to the microsecond, half to even, as Python rounds it. Other kinds
// are described as usual.
std::string plistlib_scalar(const plist::Value& value) {
  char buffer[64];
  switch (value.kind()) {
    case plist::Kind::kReal:
      if (std::isnan(value.real())) return "real nan";
      std::snprintf(buffer, sizeof buffer, "real %.17g", value.real());
      return buffer;
    case plist::Kind::kDate: {
      std::int64_t seconds = value.date().unix_seconds;
      std::uint32_t microseconds = value.date().nanoseconds / 1000;
      const std::uint32_t rest = value.date().nanoseconds % 1000;
      if (rest > 500 || (rest == 500 && microseconds % 2 == 1)) ++microseconds;
      if (microseconds == 1000000) {
        microseconds = 0;
        ++seconds;
      }
      if (microseconds == 0) return "date " + std::to_string(seconds);
      std::snprintf(buffer, sizeof buffer, ".%06u", microseconds);
      return "date " + std::to_string(seconds) + buffer;
    }
    default:
      return "";
  }
}

std::string plistlib_view(const plist::Value& value) {
  return describe(value, plistlib_scalar);
}

std::string_view relation_name(Plistlib relation) {
  static constexpr std::string_view kNames[] = {"kUnread", "kSame", "kRefusesToo", "kReadsOnly",
                                                "kRefusesOnly"};
  return kNames[static_cast<std::size_t>(relation)];
}

// Whether a view matches plistlib's line, which gives a long view by its CRC-32 and length.
bool same_view(const std::string& view, const std::string& expected) {
  unsigned long crc = 0;
  std::size_t length = 0;
  if (std::sscanf(expected.c_str(), "crc32 %lx of %zu bytes: ", &crc, &length) != 2) {
    return view == expected;
  }
  const auto* bytes = reinterpret_cast<const Bytef*>(view.data());
  return view.size() == length &&
         crc32(crc32(0, Z_NULL, 0), bytes, static_cast<uInt>(view.size())) == crc;
}

std::map<std::string, std::string> plistlib_lines() {
  std::map<std::string, std::string> lines;
  std::ifstream in(kTestData + "real/plistlib_expected.txt", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) lines[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return lines;
}

TEST(RealDocuments, BinaryAndXmlValuesAreThoseThatPlistlibReads) {
  std::map<std::string, std::string> expected = plistlib_lines();
  ASSERT_FALSE(expected.empty());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.file);
    const auto line = expected.find(std::string(row.file));
    if (row.plistlib == kUnread) {
      EXPECT_TRUE(line == expected.end()) << "plistlib reads it as " << line->second.substr(0, 200);
      continue;
    }
    if (line == expected.end()) {
      ADD_FAILURE() << "no line in plistlib_expected.txt";
      continue;
    }
    const std::string theirs = line->second;
    expected.erase(line);

    const std::string bytes = read(row.file);
    std::optional<std::string> ours;
    auto decoded = plist::decode(bytes);
    if (decoded) {
      ours = plistlib_view(decoded->root());
    } else if (decoded.error() == kNotDictionary) {
      const std::optional<Lifted> top = lifted_top(row.form, bytes);
      if (top && top->top != nullptr) ours = plistlib_view(*top->top);
    }
    const bool plistlib_reads =
        !theirs.starts_with("refused ") && theirs != "contains itself" && theirs != "non-text key";
    Plistlib found = kRefusesToo;
    if (ours && plistlib_reads) {
      EXPECT_TRUE(same_view(*ours, theirs))
          << "reader:   " << ours->substr(0, 2000) << "\nplistlib: " << theirs.substr(0, 2000);
      found = kSame;
    } else if (plistlib_reads) {
      found = kReadsOnly;
    } else if (ours) {
      found = kRefusesOnly;
    }
    EXPECT_EQ(relation_name(found), relation_name(row.plistlib)) << theirs.substr(0, 200);
  }
  for (const auto& [file, theirs] : expected) ADD_FAILURE() << file << " has no row";
}

// biplist's damaged documents of 214 and 251 bytes with the four bytes of the trailer's padding
// put back (before the trailer's last 28 bytes): each then reaches a fault of its own.
TEST(RealDocuments, BiplistDamageOnceTheTrailerIsWhole) {
  struct Case {
    std::string_view file;
    std::string expected;
  };
  const Case cases[] = {
      // A set marker, 0xCF, where a dictionary stood.
      {"array_invalid_count.plist", "error kUnknownElement"},
      // A string length of 8 bytes with the top bit set.
      {"ascii_string_negative_length.plist", "error kBinaryRange"},
      // A string length given by a 16-byte integer.
      {"ascii_string_too_long.plist", "error kUnknownElement"},
      // A NaN date is 2001-01-01 itself (our choice).
      {"date_seconds_is_nan.plist", "dateItem: date 978307200 UTC"},
      // A dictionary count given by a UID object.
      {"dictionary_invalid_count.plist", "error kUnknownElement"},
      // An array count of 8 bytes, far beyond the document.
      {"integer_zero_byte_length.plist", "error kBinaryRange"},
      // Offsets of 4 bytes in a table written with 1.
      {"invalid_offset_ending.plist", "error kBinaryTrailer"},
      // The top dictionary's first key is the dictionary itself.
      {"recursive_object_offset.plist", "error kStructure"},
  };
  for (const Case& c : cases) {
    const std::string damaged = read("real/biplist/" + std::string(c.file));
    const std::size_t kept = damaged.size() - 28;
    const std::string whole = damaged.substr(0, kept) + std::string(4, '\0') + damaged.substr(kept);
    auto decoded = plist::decode(whole);
    std::string got;
    if (!decoded) {
      got = "error " + name_of(decoded.error());
    } else if (const plist::Value* date = plist::find(decoded->dictionary(), "dateItem")) {
      got = "dateItem: " + describe(*date);
    }
    EXPECT_EQ(got, c.expected) << c.file;
  }
}

}  // namespace

}  // namespace ipaprobe
