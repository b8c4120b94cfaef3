// The binary form: each kind decoded exactly, each refusal with its reason, and real documents
// from other writers.
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/limits.h"
#include "plist/agreement.h"
#include "plist/bplist_writer.h"
#include "plist/describe.h"
#include "plist/forms.h"
#include "plist/plist.h"
#include "support/guarded_bytes.h"

namespace ipaprobe {

namespace {

using namespace std::string_literals;
using plist::Error;
using testing_plist::BplistWriter;
using testing_plist::decode_and_describe;
using testing_plist::error_text;

std::string be(std::uint64_t value, int width) {
  return BplistWriter::big_endian(value, width);
}

std::string real_bits(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return be(bits, 8);
}

// A document whose top dictionary holds the one object given as bytes under the key "k";
// gives that value's description, or the error.
std::string describe_value(const std::string& object) {
  BplistWriter w;
  const auto key = w.ascii("k");
  const auto value = w.raw(object);
  w.dictionary({{key, value}});
  auto decoded = plist::decode(w.build());
  if (!decoded) return error_text(decoded.error());
  const plist::Value* found = plist::find(decoded->dictionary(), "k");
  return found == nullptr ? "missing" : testing_plist::describe(*found);
}

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(IPAPROBE_TEST_DATA) + "/plist/binary/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(BinaryPlist, DecodesEachKindOfObject) {
  const std::string ones = std::string(8, '\xff');
  const std::string zeros = std::string(8, '\0');
  const Case cases[] = {
      {"\x08", "false"},
      {"\x09", "true"},
      // Integers: 1, 2 and 4 bytes unsigned; 8 bytes signed only when negative.
      {"\x10\x00"s, "uint 0"},
      {"\x10\xff", "uint 255"},
      {"\x11\x01\x00"s, "uint 256"},
      {"\x12\xff\xff\xff\xff", "uint 4294967295"},
      {"\x13\x7f" + std::string(7, '\xff'), "uint 9223372036854775807"},
      {"\x13" + ones, "int -1"},
      {"\x13\x80" + std::string(7, '\0'), "int -9223372036854775808"},
      // 16 bytes: the low 8, signed when the high 8 are all ones, whatever the low 8 hold.
      {"\x14" + ones + ones, "int -1"},
      {"\x14" + ones + be(5, 8), "int 5"},
      {"\x14" + zeros + ones, "uint 18446744073709551615"},
      {"\x14" + be(1, 8) + be(5, 8), "uint 5"},
      {"\x14" + be(0xfffffffffffffffe, 8) + ones, "uint 18446744073709551615"},
      // Reals keep their width.
      {"\x22\x3d\xcc\xcc\xcd", "real32 0.10000000149011612"},
      {"\x22\xff\x80\x00\x00"s, "real32 -inf"},
      {"\x23" + real_bits(1.5), "real64 1.5"},
      {"\x23" + real_bits(-0.1), "real64 -0.10000000000000001"},
      // Dates: whole nanoseconds toward zero, then unix seconds rounded down.
      {"\x33" + real_bits(0), "date 978307200 UTC"},
      {"\x33" + real_bits(0.3), "date 978307200.299999999 UTC"},
      {"\x33" + real_bits(-0.3), "date 978307199.700000001 UTC"},
      {"\x33" + real_bits(-1.5), "date 978307198.500000000 UTC"},
      {"\x33" + real_bits(1e-10), "date 978307200 UTC"},
      {"\x33" + real_bits(0x1p62), "date 4611686019405695104 UTC"},
      {"\x33" + real_bits(-0x1p63), "date -9223372035876468608 UTC"},
      // Beyond 64-bit unix seconds: saturated; NaN: the origin itself.
      {"\x33" + real_bits(0x1p63 - 1024), "date 9223372036854775807.999999999 UTC"},
      {"\x33" + real_bits(1e300), "date 9223372036854775807.999999999 UTC"},
      {"\x33" + real_bits(INFINITY), "date 9223372036854775807.999999999 UTC"},
      {"\x33" + real_bits(-0x1p63 - 2048), "date -9223372036854775808 UTC"},
      {"\x33" + real_bits(-INFINITY), "date -9223372036854775808 UTC"},
      {"\x33" + real_bits(NAN), "date 978307200 UTC"},
      {"\x40", "data <>"},
      {"\x43\x00\x01\xff"s, "data <0001ff>"},
      // ASCII strings keep their bytes, whatever they are.
      {"\x50", "text \"\""},
      {"\x53" + "a\x80z"s, "text \"a\\x80z\""},
      {"\x5f\x10\x0f" + std::string(15, 'a'), "text \"" + std::string(15, 'a') + "\""},
      {"\x5f\x11\x00\x03"s + "abc", "text \"abc\""},
      {"\x5f\x13" + be(2, 8) + "ab", "text \"ab\""},
      // UTF-16 strings become UTF-8; an unpaired surrogate becomes U+FFFD.
      {"\x62\x00\x61\x00\xe9"s, "text \"a\\xc3\\xa9\""},
      {"\x62\xd8\x3d\xde\x00"s, "text \"\\xf0\\x9f\\x98\\x80\""},
      {"\x61\xd8\x3d", "text \"\\xef\\xbf\\xbd\""},
      {"\x61\xde\x00"s, "text \"\\xef\\xbf\\xbd\""},
      {"\x62\xd8\x3d\x00\x61"s, "text \"\\xef\\xbf\\xbda\""},
      {"\x80\x07", "uid 7"},
      {"\x81\x01\x00"s, "uid 256"},
      {"\x87" + ones, "uid 18446744073709551615"},
      {"\xa0", "[]"},
      {"\xd0", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_value(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(BinaryPlist, RefusesUnknownMarkersAndLengthsBeyondTheObjects) {
  const std::string ones = std::string(8, '\xff');
  const Case cases[] = {
      // Null, fill, sets, UTF-8 strings and unlisted widths.
      {"\x00"s, error_text(Error::kUnknownElement)},
      {"\x0f", error_text(Error::kUnknownElement)},
      {"\x0c", error_text(Error::kUnknownElement)},
      {"\x15" + std::string(32, '\0'), error_text(Error::kUnknownElement)},
      {"\x21\x00\x00"s, error_text(Error::kUnknownElement)},
      {"\x24" + std::string(16, '\0'), error_text(Error::kUnknownElement)},
      {"\x32\x00\x00\x00\x00"s, error_text(Error::kUnknownElement)},
      {"\x73" + "abc"s, error_text(Error::kUnknownElement)},
      {"\x88" + std::string(9, '\x01'), error_text(Error::kUnknownElement)},
      {"\x90", error_text(Error::kUnknownElement)},
      {"\xb0", error_text(Error::kUnknownElement)},
      {"\xc0", error_text(Error::kUnknownElement)},
      {"\xe0", error_text(Error::kUnknownElement)},
      {"\xf0", error_text(Error::kUnknownElement)},
      // An extended length must be an integer of at most 8 bytes.
      {"\x5f\x23" + real_bits(1), error_text(Error::kUnknownElement)},
      {"\x5f\x14" + std::string(16, '\0'), error_text(Error::kUnknownElement)},
      {"\x4f\x08", error_text(Error::kUnknownElement)},
      // Lengths and counts larger than what follows, including ones whose byte size would wrap.
      {"\x4f\x10\xc8" + "abc"s, error_text(Error::kBinaryRange)},
      {"\x5f\x13" + ones, error_text(Error::kBinaryRange)},
      {"\x6f\x13\x80" + std::string(7, '\0'), error_text(Error::kBinaryRange)},
      {"\xaf\x13" + ones, error_text(Error::kBinaryRange)},
      {"\xdf\x13\x80" + std::string(7, '\0'), error_text(Error::kBinaryRange)},
      {"\xdf\x13\x40" + std::string(7, '\0'), error_text(Error::kBinaryRange)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_value(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(BinaryPlist, DecodesContainersWithTheirKeysSortedAndTheLastDuplicateKept) {
  BplistWriter w;
  const auto b = w.ascii("b"), a = w.ascii("a"), e_acute = w.utf16(u"\u00e9"), z = w.ascii("z");
  const auto one = w.integer(1), two = w.integer(2), three = w.integer(3);
  const auto inner = w.dictionary({{z, one}, {a, two}});
  const auto list = w.array({one, inner, w.array({}), two});
  w.dictionary({{b, one}, {e_acute, list}, {a, two}, {b, three}, {z, w.dictionary({})}});
  EXPECT_EQ(
      decode_and_describe(w.build()),
      R"({"a": uint 2, "b": uint 3, "z": {}, "\xc3\xa9": [uint 1, {"a": uint 2, "z": uint 1}, [], uint 2]})");
}

TEST(BinaryPlist, ReadsExtendedCountsAndEveryReferenceAndOffsetWidth) {
  for (int ref_size : {1, 2, 3, 8}) {
    for (int offset_size : {0, 2, 5, 8}) {
      BplistWriter w;
      w.ref_size = ref_size;
      w.offset_size = offset_size;
      std::vector<BplistWriter::Ref> items;
      std::string expected = "{\"k\": [";
      for (int i = 0; i < 20; ++i) {
        items.push_back(w.integer(static_cast<std::uint64_t>(i)));
        expected += (i == 0 ? "uint " : ", uint ") + std::to_string(i);
      }
      const auto list = w.array(items);
      w.dictionary({{w.ascii("k"), list}});
      EXPECT_EQ(decode_and_describe(w.build()), expected + "]}") << ref_size << " " << offset_size;
    }
  }
}

TEST(BinaryPlist, AcceptsVersion01AndKeepsAOneEntryUidDictionaryAsADictionary) {
  BplistWriter w;
  w.version = "01";
  w.dictionary({{w.ascii("CF$UID"), w.integer(5)}});
  EXPECT_EQ(decode_and_describe(w.build()), R"({"CF$UID": uint 5})");
}

TEST(BinaryPlist, DecodesSharedObjectsOnce) {
  BplistWriter w;
  const auto text = w.ascii("same");
  const auto list = w.array({text, text});
  const auto alias = w.raw("\x55" + "other"s);
  w.table_entries[alias] = 8;  // a second table entry naming the bytes of the first object
  w.dictionary({{w.ascii("a"), list}, {w.ascii("b"), list}, {w.ascii("c"), alias}});
  auto decoded = plist::decode(w.build());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(
      testing_plist::describe(decoded->root()),
      R"({"a": [text "same", text "same"], "b": [text "same", text "same"], "c": text "same"})");
  const auto entries = decoded->dictionary();
  EXPECT_EQ(entries[0].value.array().data(), entries[1].value.array().data());
  EXPECT_EQ(entries[0].value.array()[0].bytes().data(), entries[0].value.array()[1].bytes().data());
}

// Each array holds its predecessor twice: 2^60 paths through a document of a few hundred bytes.
// Decoded by reference, it takes as long as its bytes do.
TEST(BinaryPlist, DecodesExponentiallySharedContainersInLinearTime) {
  BplistWriter w;
  w.ref_size = 2;
  auto level = w.array({w.integer(7)});
  for (int i = 0; i < 60; ++i) level = w.array({level, level});
  w.dictionary({{w.ascii("k"), level}});
  auto decoded = plist::decode(w.build());
  ASSERT_TRUE(decoded);
  const plist::Value* value = plist::find(decoded->dictionary(), "k");
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(value->array().size(), 2u);
    EXPECT_EQ(value->array()[0].array().data(), value->array()[1].array().data());
    value = &value->array()[1];
  }
  EXPECT_EQ(testing_plist::describe(*value), "[uint 7]");
}

// Table entries that give one offset name one object: it is read once, whatever it is, and the
// entries that name it cost nothing more.
TEST(BinaryPlist, TableEntriesThatShareAnOffsetNameOneObject) {
  BplistWriter w;
  const std::uint64_t name_offset = w.next_offset();
  const auto name = w.ascii(std::string(212, 'n'));
  const auto same_name = w.raw("\x10\x00"s);
  w.table_entries[same_name] = name_offset;
  const std::uint64_t data_offset = w.next_offset();
  const auto data = w.data(std::string(100, 'd'));
  const auto same_data = w.raw("\x10\x00"s);
  w.table_entries[same_data] = data_offset;
  const std::uint64_t list_offset = w.next_offset();
  const auto list = w.array({data, same_data});
  const auto same_list = w.raw("\x10\x00"s);
  w.table_entries[same_list] = list_offset;
  w.dictionary({{w.ascii("CFBundleIdentifier"), name},
                {w.ascii("CFBundleName"), same_name},
                {w.ascii("itemId"), list},
                {w.ascii("again"), same_list}});
  auto decoded = plist::decode(w.build());
  ASSERT_TRUE(decoded) << testing::PrintToString(decoded.error());
  const auto entries = decoded->dictionary();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].key, "CFBundleIdentifier");
  EXPECT_EQ(entries[1].key, "CFBundleName");
  EXPECT_EQ(entries[0].value.bytes(), std::string(212, 'n'));
  EXPECT_EQ(entries[0].value.bytes().data(), entries[1].value.bytes().data());
  std::string hex;
  for (int i = 0; i < 100; ++i) hex += "64";
  EXPECT_EQ(testing_plist::describe(entries[3].value), "[data <" + hex + ">, data <" + hex + ">]");
  EXPECT_EQ(entries[2].value.array().data(), entries[3].value.array().data());

  // A container that names itself through another entry still contains itself.
  BplistWriter cycle;
  const auto key = cycle.ascii("k");
  const auto alias = cycle.raw("\x10\x00"s);
  cycle.table_entries[alias] = cycle.next_offset();
  const auto holder = cycle.array({alias});
  cycle.dictionary({{key, holder}});
  EXPECT_EQ(decode_and_describe(cycle.build()), error_text(Error::kBinaryCycle));
}

// Sorting a dictionary's entries compares keys by rank, and the keys are ranked once for the
// whole document: long keys shared by many dictionaries cost their bytes once, as do keys that
// are the same object.
TEST(BinaryPlist, SharedKeysAreRankedOnce) {
  {
    // Two 1 MiB keys that differ in their last byte, named by 20,000 dictionaries.
    BplistWriter w;
    w.ref_size = 3;
    const auto a = w.ascii(std::string(1 << 20, 'k') + "a");
    const auto b = w.ascii(std::string(1 << 20, 'k') + "b");
    const auto one = w.integer(1), two = w.integer(2);
    using Entries = std::vector<std::pair<BplistWriter::Ref, BplistWriter::Ref>>;
    const Entries even = {{b, two}, {a, one}}, odd = {{a, one}, {b, two}, {a, two}};
    std::vector<BplistWriter::Ref> dictionaries;
    for (int i = 0; i < 20000; ++i) dictionaries.push_back(w.dictionary(i % 2 == 0 ? even : odd));
    w.dictionary({{w.ascii("k"), w.array(dictionaries)}});
    auto decoded = plist::decode(w.build());
    ASSERT_TRUE(decoded) << testing::PrintToString(decoded.error());
    const auto list = plist::find(decoded->dictionary(), "k")->array();
    ASSERT_EQ(list.size(), 20000u);
    for (const std::size_t i : {std::size_t{0}, std::size_t{19999}}) {
      const auto entries = list[i].dictionary();
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[0].key.back(), 'a');
      EXPECT_EQ(entries[1].key.back(), 'b');
      EXPECT_EQ(entries[0].value.unsigned_integer(), i % 2 == 0 ? 1u : 2u);
    }
  }
  {
    // 2,050 one-entry dictionaries that name one 64 KiB key.
    BplistWriter w;
    w.ref_size = 2;
    const auto key = w.ascii(std::string(64 * 1024, 'k'));
    const auto one = w.integer(1);
    std::vector<BplistWriter::Ref> dictionaries;
    for (int i = 0; i < 2050; ++i) dictionaries.push_back(w.dictionary({{key, one}}));
    w.dictionary({{w.ascii("k"), w.array(dictionaries)}});
    auto decoded = plist::decode(w.build());
    ASSERT_TRUE(decoded) << testing::PrintToString(decoded.error());
    EXPECT_EQ(plist::find(decoded->dictionary(), "k")->array().back().dictionary()[0].key.size(),
              64u * 1024);
  }
  // Keyed archives: 20,000 dictionaries of the same three short keys.
  BplistWriter w;
  w.ref_size = 2;
  const auto class_key = w.ascii("$class");
  const auto objects_key = w.ascii("NS.objects");
  const auto keys_key = w.ascii("NS.keys");
  const auto one = w.integer(1);
  std::vector<BplistWriter::Ref> dictionaries;
  for (int i = 0; i < 20000; ++i) {
    dictionaries.push_back(w.dictionary({{class_key, one}, {objects_key, one}, {keys_key, one}}));
  }
  const auto list = w.array(dictionaries);
  w.dictionary({{w.ascii("k"), list}});
  auto decoded = plist::decode(w.build());
  ASSERT_TRUE(decoded);
  const plist::Value* found = plist::find(decoded->dictionary(), "k");
  ASSERT_EQ(found->array().size(), 20000u);
  EXPECT_EQ(testing_plist::describe(found->array().back()),
            R"({"$class": uint 1, "NS.keys": uint 1, "NS.objects": uint 1})");
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Objects may overlap: each is read from its own offset, whatever else covers its bytes.
TEST(BinaryPlist, OverlappingObjectsAreEachReadFromTheirOffset) {
  // A manifest whose CFBundleIdentifier is a UTF-16 string that begins one byte early, so that
  // its 28 bytes cover the next key's object.
  const std::string manifest = from_hex(
      "62706c69737430305231325f100f434642756e646c6556657273696f6e564c6d326b34635f1012434642756e"
      "646c654964656e746966696572d3060103050002505c434642756e646c654e616d65080b1c24394041000000"
      "000000010100000000000000070000000000000004000000000000004e");
  EXPECT_EQ(decode_and_describe(manifest),
            R"({"CFBundleIdentifier": text "\xe5\x99\x8c\xe6\xb4\xb2\xe6\xac\xb4\xe6\x8d\x9f)"
            R"(\xe1\x80\x92\xe4\x8d\x86\xe4\x89\xb5\xe6\xb9\xa4\xe6\xb1\xa5\xe4\xa5\xa4\xe6\x95)"
            R"(\xae\xe7\x91\xa9\xe6\x99\xa9\xe6\x95\xb2", "CFBundleName": text "",)"
            R"( "CFBundleVersion": text "12"})");

  // The document maps "outer" to an object and "inner" to an array of the objects that begin at
  // the given places inside it. References name object 1 (true), 2 (false), 3 (the key "a"),
  // 0xa1 (an alias of 1), and 0xa2 and 0xa3, the keys "abRcd" and, inside it, "cd".
  struct Layout {
    const char* what;
    std::string outer;
    std::vector<std::size_t> inner;
    std::string expected;
  };
  const Layout layouts[] = {
      {"UTF-16 over ASCII",
       "\x56"
       "a\x61\x00"
       "bcd"s,
       {2},
       R"({"inner": [text "b"], "outer": text "aa\x00bcd"})"},
      {"ASCII inside UTF-16",
       "\x63\x00\x78\x52\x00\x41\x00"s,
       {3},
       R"({"inner": [text "\x00A"], "outer": text "x\xe5\x88\x80\xe4\x84\x80"})"},
      {"a string inside a string",
       "\x58"
       "ab\x53xyzcd",
       {3},
       R"({"inner": [text "xyz"], "outer": text "abSxyzcd"})"},
      {"UTF-16 inside UTF-16",
       "\x63\x00\x78\x61\x00\x41\x00"s,
       {3},
       R"({"inner": [text "A"], "outer": text "x\xe6\x84\x80\xe4\x84\x80"})"},
      {"an array whose references lie inside a string",
       "\x54\xa2\x01\x02z"s,
       {1},
       R"({"inner": [[true, false]], "outer": text "\xa2\x01\x02z"})"},
      {"a dictionary whose references lie inside a UTF-16 string",
       "\x62\x00\xd1\x03\x02"s,
       {2},
       R"({"inner": [{"a": false}], "outer": text "\xc3\x91\xcc\x82"})"},
      {"an array inside an array's references",
       "\xa2\xa1\x01"s,
       {1},
       R"({"inner": [[true]], "outer": [true, true]})"},
      {"a dictionary of two keys, one inside the other",
       "\xd2\xa2\xa3\x01\x02"s,
       {},
       R"({"outer": {"abRcd": true, "cd": false}})"},
  };
  for (const Layout& layout : layouts) {
    BplistWriter w;
    w.raw("");  // object 0, which nothing names
    const std::uint64_t true_offset = w.next_offset();
    w.boolean(true);
    w.boolean(false);
    w.ascii("a");
    while (w.raw("") < 0xa1) {
    }
    for (BplistWriter::Ref alias = 4; alias <= 0xa1; ++alias) w.table_entries[alias] = true_offset;
    const std::uint64_t key_offset = w.next_offset();
    w.raw(
        "\x55"
        "abRcd");
    w.table_entries[w.raw("")] = key_offset + 3;
    const std::uint64_t outer_offset = w.next_offset();
    const auto outer = w.raw(layout.outer);
    std::vector<BplistWriter::Ref> inner;
    for (const std::size_t at : layout.inner) {
      inner.push_back(w.raw(""));
      w.table_entries[inner.back()] = outer_offset + at;
    }
    std::vector<std::pair<BplistWriter::Ref, BplistWriter::Ref>> entries = {
        {w.ascii("outer"), outer}};
    if (!inner.empty()) entries.emplace_back(w.ascii("inner"), w.array(inner));
    w.dictionary(entries);
    EXPECT_EQ(decode_and_describe(w.build()), layout.expected) << layout.what;
  }
}

// Objects of the given type (0x4 data, 0x5 ASCII, 0x6 UTF-16, 0xA array) with the given counts,
// whose heads (the marker, 0x12 and a four-byte count) stand one after the other before a region
// of region_bytes bytes 0x01, so that each one's payload runs over the heads after it and on
// into the region, which must hold it. The top dictionary maps "k" to an array of them or, as_keys,
// to a dictionary with them as keys and true as every value. Objects 0 to 199 are the boolean that
// each byte of a head or of the region names, so every count's bytes must stay below 200.
std::string overlapping(unsigned type, const std::vector<std::uint64_t>& counts, bool as_keys,
                        std::uint64_t region_bytes) {
  BplistWriter w;
  const std::uint64_t boolean_offset = w.next_offset();
  w.boolean(true);
  while (w.raw("") < 199) {
  }
  for (BplistWriter::Ref alias = 1; alias <= 199; ++alias) w.table_entries[alias] = boolean_offset;
  std::vector<BplistWriter::Ref> objects;
  std::string heads;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    objects.push_back(w.raw(""));
    heads += static_cast<char>(type << 4 | 0xF) + "\x12"s + BplistWriter::big_endian(counts[i], 4);
  }
  const std::uint64_t heads_offset = w.next_offset();
  w.raw(heads + std::string(region_bytes, '\x01'));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    w.table_entries[objects[i]] = heads_offset + 6 * i;
  }
  std::vector<std::pair<BplistWriter::Ref, BplistWriter::Ref>> entries;
  for (const auto object : objects) entries.emplace_back(object, 0);
  const auto value = as_keys ? w.dictionary(entries) : w.array(objects);
  w.dictionary({{w.ascii("k"), value}});
  return w.build();
}

// Work that repeats for each object covering the same bytes is charged by the byte, once per
// object: a container's references, UTF-16 to convert, a key to rank. A few overlapping
// objects of each kind are read; many are refused once reading them repeats more work than the
// budget allows. Text and data that are only taken as they are cost nothing, however many overlap.
TEST(BinaryPlist, OverlappingObjectsAreChargedForTheWorkTheyRepeat) {
  const struct {
    unsigned type;
    std::string many;
  } cases[] = {
      {0xA, error_text(Error::kBinaryRange)},
      {0x6, error_text(Error::kBinaryRange)},
      {0x5, "20 items"},
      {0x4, "20 items"},
  };
  // Twenty objects of 0x3400 units charge more than the floor, in a document too small for the
  // factor to give more.
  static_assert(20 * 0x3400 > limits::kOverlapWorkFloorBytes);
  auto read = [](unsigned type, std::size_t objects) {
    auto decoded = plist::decode(overlapping(type, std::vector<std::uint64_t>(objects, 0x3400),
                                             /*as_keys=*/false, 2 * 0x3400));
    if (!decoded) return error_text(decoded.error());
    return std::to_string(plist::find(decoded->dictionary(), "k")->array().size()) + " items";
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.type, 2), "2 items") << c.type;
    EXPECT_EQ(read(c.type, 20), c.many) << c.type;
  }
}

// The budget is the object area times the factor, or the floor where that is more: a document
// that charges exactly the budget is read, one byte more is refused. Here the keys of one
// dictionary overlap and are ranked; the document charges the references of its two
// dictionaries (two one-byte references per entry) and each key's bytes.
TEST(BinaryPlist, TheChargeForRepeatedWorkIsBoundedAtItsBudget) {
  struct Layout {
    std::uint64_t region_bytes;
    std::size_t keys;
    bool floor;  // whether the floor gives the budget
  };
  for (const Layout c : {Layout{16 * 1024, 20, true}, Layout{256 * 1024, 6, false}}) {
    // The document's size depends on the number of keys, not on their lengths.
    auto with_charge = [&](std::uint64_t charged) {
      const std::uint64_t key_bytes = charged - 2 - 2 * c.keys;
      std::vector<std::uint64_t> counts(c.keys, key_bytes / c.keys);
      counts[0] += key_bytes % c.keys;
      EXPECT_LE(counts[0], c.region_bytes);
      return overlapping(0x5, counts, /*as_keys=*/true, c.region_bytes);
    };
    const std::uint64_t area = with_charge(3 * c.keys + 2).size() - 40;
    const std::uint64_t budget =
        std::max(limits::kOverlapWorkFactor * area, limits::kOverlapWorkFloorBytes);
    EXPECT_EQ(budget == limits::kOverlapWorkFloorBytes, c.floor) << budget;
    const auto at = plist::decode(with_charge(budget));
    ASSERT_TRUE(at) << error_text(at.error()) << " at " << budget;
    EXPECT_EQ(plist::find(at->dictionary(), "k")->dictionary().size(), c.keys);
    EXPECT_EQ(decode_and_describe(with_charge(budget + 1)), error_text(Error::kBinaryRange));
  }
}

TEST(BinaryPlist, RefusesAShortDocumentOrAnUnknownVersion) {
  BplistWriter valid;
  valid.dictionary({});
  const std::string document = valid.build();
  ASSERT_EQ(document.size(), 42u);
  EXPECT_EQ(decode_and_describe(document), "{}");
  EXPECT_EQ(decode_and_describe("bplist"), error_text(Error::kBinaryHeader));
  EXPECT_EQ(decode_and_describe("bplist00" + std::string(31, '\0')),
            error_text(Error::kBinaryHeader));
  for (const char* version : {"02", "10", "0 ", "1", "\xff\xff", "  "}) {
    BplistWriter w;
    w.version = version;
    w.dictionary({});
    EXPECT_EQ(decode_and_describe(w.build()), error_text(Error::kBinaryHeader)) << version;
  }
}

TEST(BinaryPlist, RefusesTrailerFieldsInconsistentWithTheDocument) {
  // {"k": 1}: objects from offset 8, a table of 3 one-byte entries from 15, the trailer from 18.
  BplistWriter w;
  w.dictionary({{w.ascii("k"), w.integer(1)}});
  const std::string document = w.build();
  ASSERT_EQ(document.size(), 18u + 32u);
  ASSERT_EQ(decode_and_describe(document), R"({"k": uint 1})");

  struct Field {
    const char* what;
    int at;  // in the trailer: offset size 6, ref size 7, count 8, top 16, table offset 24
    int width;
    std::uint64_t value;
  };
  const Field cases[] = {
      {"offset size 0", 6, 1, 0},
      {"offset size 9", 6, 1, 9},
      {"ref size 0", 7, 1, 0},
      {"ref size 9", 7, 1, 9},
      {"no objects", 8, 8, 0},
      {"table one entry too long", 8, 8, 4},
      {"count times offset size wraps", 8, 8, std::uint64_t{1} << 63},
      {"top object = count", 16, 8, 3},
      {"top object huge", 16, 8, ~std::uint64_t{0}},
      {"table in the header", 24, 8, 7},
      {"table one byte late", 24, 8, 16},
      {"table in the trailer", 24, 8, 19},
      {"table offset huge", 24, 8, ~std::uint64_t{0}},
  };
  for (const Field& c : cases) {
    std::string damaged = document;
    damaged.replace(18 + static_cast<std::size_t>(c.at), static_cast<std::size_t>(c.width),
                    be(c.value, c.width));
    EXPECT_EQ(decode_and_describe(damaged), error_text(Error::kBinaryTrailer)) << c.what;
  }
}

TEST(BinaryPlist, RefusesOffsetsAndReferencesOutsideTheObjects) {
  BplistWriter w;
  w.offset_size = 8;
  const auto key = w.ascii("k"), value = w.integer(1);
  const auto top = w.dictionary({{key, w.array({value})}});
  const std::uint64_t trailer = w.build().size() - 32;
  struct Entry {
    const char* what;
    BplistWriter::Ref object;
    std::uint64_t offset;
  };
  const Entry cases[] = {
      {"value in the header", value, 7},        {"value at offset 0", value, 0},
      {"value at the trailer", value, trailer}, {"value far beyond", value, ~std::uint64_t{0}},
      {"key at the trailer", key, trailer},     {"top in the header", top, 0},
  };
  for (const Entry& c : cases) {
    BplistWriter damaged = w;
    damaged.table_entries[c.object] = c.offset;
    EXPECT_EQ(decode_and_describe(damaged.build()), error_text(Error::kBinaryRange)) << c.what;
  }

  // References at or beyond the object count, as an array item, a key and a value.
  for (const std::string which : {"item", "key", "value"}) {
    BplistWriter refs;
    const auto k = refs.ascii("k"), one = refs.integer(1);
    const BplistWriter::Ref past_the_end = 4;
    const auto list = refs.array({which == "item" ? past_the_end : one});
    refs.dictionary({{which == "key" ? past_the_end : k, which == "value" ? past_the_end : list}});
    EXPECT_EQ(decode_and_describe(refs.build()), error_text(Error::kBinaryRange)) << which;
  }

  // A 16-byte integer whose bytes would run on into the trailer.
  BplistWriter last;
  const auto k = last.ascii("k");
  last.dictionary({{k, 2}});
  last.raw("\x14\x00\x00\x00\x00"s);
  last.top_object = 1;
  EXPECT_EQ(decode_and_describe(last.build()), error_text(Error::kBinaryRange));
}

TEST(BinaryPlist, RefusesContainersThatContainThemselves) {
  {
    BplistWriter w;  // an array holding itself
    const auto key = w.ascii("k");
    w.array({1});
    w.dictionary({{key, 1}});
    EXPECT_EQ(decode_and_describe(w.build()), error_text(Error::kBinaryCycle));
  }
  {
    BplistWriter w;  // array -> dictionary -> array
    const auto key = w.ascii("k");
    w.array({2});
    w.dictionary({{key, 1}});
    w.dictionary({{key, 1}});
    EXPECT_EQ(decode_and_describe(w.build()), error_text(Error::kBinaryCycle));
  }
  {
    BplistWriter w;  // the top dictionary as its own value
    w.dictionary({{w.ascii("k"), 1}});
    EXPECT_EQ(decode_and_describe(w.build()), error_text(Error::kBinaryCycle));
  }
}

TEST(BinaryPlist, RefusesKeysThatAreNotStrings) {
  const std::string keys[] = {"\x10\x01"s, "\x43" + "abc"s, "\x80\x01"s, "\xa0", "\xd0", "\x09"};
  for (const std::string& key : keys) {
    BplistWriter w;
    const auto k = w.raw(key);
    w.dictionary({{k, w.integer(1)}});
    EXPECT_EQ(decode_and_describe(w.build()), error_text(Error::kStructure))
        << testing::PrintToString(key);
  }
}

TEST(BinaryPlist, RefusesATopLevelThatIsNotADictionary) {
  const std::string tops[] = {"\xa0", "\x50", "\x80\x01"s, "\x10\x01"s, "\x09", "\x00"s};
  for (const std::string& top : tops) {
    BplistWriter w;
    w.raw(top);
    EXPECT_EQ(decode_and_describe(w.build()), error_text(Error::kNotDictionary))
        << testing::PrintToString(top);
  }
}

TEST(BinaryPlist, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int containers) {
    BplistWriter w;
    w.ref_size = 2;
    const auto key = w.ascii("k");
    auto level = w.integer(1);
    for (int i = 1; i < containers; ++i) level = w.array({level});
    w.dictionary({{key, level}});
    return decode_and_describe(w.build());
  };
  const auto arrays = static_cast<std::size_t>(limits::kMaxNestingDepth - 1);
  EXPECT_EQ(nested(limits::kMaxNestingDepth),
            "{\"k\": " + std::string(arrays, '[') + "uint 1" + std::string(arrays, ']') + "}");
  EXPECT_EQ(nested(limits::kMaxNestingDepth + 1), error_text(Error::kTooDeep));

  // Each array holds the one before and is named by the top dictionary too, so each is first
  // met one level down; the levels it holds count wherever it is met again.
  auto chained = [](int count) {
    BplistWriter w;
    w.ref_size = 2;
    std::vector<std::pair<BplistWriter::Ref, BplistWriter::Ref>> entries;
    auto level = w.array({});
    for (int i = 0; i < count; ++i) {
      entries.push_back({w.ascii("k" + std::to_string(i)), level});
      level = w.array({level});
    }
    w.dictionary(entries);
    return decode_and_describe(w.build());
  };
  EXPECT_EQ(chained(limits::kMaxNestingDepth - 1).substr(0, 8), R"({"k0": [)");
  EXPECT_EQ(chained(limits::kMaxNestingDepth), error_text(Error::kTooDeep));
  EXPECT_EQ(chained(100000), error_text(Error::kTooDeep));
}

TEST(BinaryPlist, DecodesDocumentsFromOtherWriters) {
  const Case cases[] = {
      // Written by Python's plistlib from make_plistlib_kinds.py.
      {"plistlib_kinds.plist",
       R"({"ascii": text "plain", "booleans": [true, false], )"
       R"("data": data <000102030405060708090a0b0c0d0e0f10111213>, )"
       R"("dates": [date 1709210096.789000034 UTC, date -2208988800 UTC], "empty": text "", )"
       R"("first": [text "shared", uint 1], )"
       R"("ints": [uint 0, uint 255, uint 256, uint 65535, uint 65536, uint 4294967295, )"
       R"(uint 4294967296, uint 9223372036854775807, uint 9223372036854775808, )"
       R"(uint 18446744073709551615, int -1, int -9223372036854775808], )"
       R"("long": text "xxxxxxxxxxxxxxxxxxxx", )"
       R"("nested": {"array": [uint 1, text "two", [real64 3]], "dict": {"a": uint 2, "b": uint 1}}, )"
       R"("reals": [real64 0.10000000000000001, real64 -2.5, real64 inf], )"
       R"("second": [text "shared", uint 1], "uids": [uid 7, uid 300, uid 1099511627776], )"
       R"("unicode": text "caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x98\x80"})"},
      {"ipa-metadata__testApp-binaryPlist__testApp-binaryPlist.app__Info.plist",
       R"({"CFBundleDisplayName": text "Test App", "CFBundleIdentifier": text "io.mts.testapp", )"
       R"("CFBundleName": text "Test App", "CFBundleShortVersionString": text "1.0.0", )"
       R"("CFBundleVersion": text "1337"})"},
      {"large_int_limits.plist", R"({"Max 8 Byte Signed Integer": uint 9223372036854775807, )"
                                 R"("Max 8 Byte Unsigned Integer": uint 18446744073709551615, )"
                                 R"("Min 8 Byte Signed Integer": int -9223372036854775808})"},
      {"binary.plist",
       R"({"Author": text "William Shakespeare", "BiggestNumber": uint 18446744073709551615, )"
       R"("Birthdate": date 358860726 UTC, "Blank": text "", )"
       R"("Data": data <000000be000000030000001e000000>, "Death": uint 1564, "EmptyArray": [], )"
       R"("EmptyDictionary": {}, "Height": real64 1.6000000000000001, "IsNotFalse": false, )"
       R"("IsTrue": true, "Lines": [text "It is a tale told by an idiot,     ", )"
       R"(text "Full of sound and fury, signifying nothing."], )"
       R"("SmallestNumber": int -9223372036854775808})"},
      {"nskeyedarchiver_example.plist",
       R"({"$archiver": text "NSKeyedArchiver", "$objects": [text "$null", )"
       R"({"$class": uid 3, "somekey": uid 2}, text "object value as string", )"
       R"({"$classes": [text "Archived", text "NSObject"], "$classname": text "Archived"}], )"
       R"("$top": {"root": uid 1}, "$version": uint 100000})"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_and_describe(read_file(c.input)), c.expected);
}

// Larger documents: a few values each.
TEST(BinaryPlist, DecodesLargerDocumentsFromOtherWriters) {
  struct Lookup {
    const char* file;
    const char* key;
    const char* expected;
  };
  const Lookup cases[] = {
      // UTF-16 strings.
      {"utf16_chinese.plist", "CFBundleDisplayName",
       R"(text "\xe5\xa4\xa9\xe7\xbf\xbc\xe9\x98\x85\xe8\xaf\xbb")"},
      {"utf16_chinese.plist", "CFBundleIdentifier", R"(text "cn.189read.tianyishujia")"},
      {"utf16_chinese.plist", "CFBundleVersion", R"(text "4.0.2.1")"},
      // UTF-8 bytes in an ASCII string object pass through unchanged.
      {"sample1.bplist", "DCSDictionaryCopyright", R"(text "Copyright \xc2\xa9 2007 Apple Inc.")"},
      {"sample1.bplist", "CFBundleIdentifier", R"(text "com.apple.dictionary.MySample")"},
  };
  for (const Lookup& c : cases) {
    auto decoded = plist::decode(read_file(c.file));
    ASSERT_TRUE(decoded) << c.file;
    const plist::Value* value = plist::find(decoded->dictionary(), c.key);
    ASSERT_NE(value, nullptr) << c.file << " " << c.key;
    EXPECT_EQ(testing_plist::describe(*value), c.expected) << c.file << " " << c.key;
  }
}

// Every truncation and every single-byte change of a small document that holds each kind ends in
// a value or in a status of the binary reader's own; nothing reads past the input, which ends
// where the process may not read; and decode_selected() reaches decode()'s outcome.
TEST(BinaryPlist, EveryTruncationAndSingleByteChangeEndsInAnOutcomeOfTheReader) {
  BplistWriter w;
  const auto shared = w.utf16(u"\u00e9\xd83d\xde00");
  const auto list = w.array({w.integer(300), w.raw("\x13\xff\xff\xff\xff\xff\xff\xff\xfe"),
                             w.real64(0.5), w.date(-0.3), shared, w.array({shared})});
  const auto inner = w.dictionary({{w.ascii("u"), w.raw("\x81\x01\x02")}, {shared, w.data("xyz")}});
  w.dictionary({{w.ascii("list"), list},
                {w.ascii("inner"), inner},
                {w.ascii("long"), w.ascii(std::string(16, 's'))},
                {w.ascii("t"), w.boolean(true)}});
  const std::string document = w.build();
  ASSERT_TRUE(plist::decode_binary(document));

  const std::set<Error> binary_errors = {
      Error::kNotDictionary, Error::kTooDeep,       Error::kUnknownElement, Error::kStructure,
      Error::kBinaryHeader,  Error::kBinaryTrailer, Error::kBinaryRange,    Error::kBinaryCycle};
  constexpr std::string_view kKeep[] = {"inner", "t"};
  auto expect_an_outcome = [&](std::string_view damaged) {
    const testing_support::GuardedBytes guarded(damaged);
    const auto decoded = plist::decode_binary(guarded.view());
    if (decoded) {
      EXPECT_EQ(decoded->root().kind(), plist::Kind::kDictionary);
    } else {
      EXPECT_TRUE(binary_errors.contains(decoded.error())) << plist::error_name(decoded.error());
    }
    testing_plist::expect_selected_agrees(guarded.view(), kKeep);
  };
  for (std::size_t size = 0; size < document.size(); ++size) {
    SCOPED_TRACE(size);
    expect_an_outcome(std::string_view(document).substr(0, size));
  }
  for (std::size_t i = 0; i < document.size(); ++i) {
    const auto original = static_cast<unsigned char>(document[i]);
    for (unsigned replacement : {0x00u, 0xFFu, 0x0Fu, 0x5Fu, 0x6Fu, 0xAFu, 0xD1u, 0x80u,
                                 original ^ 0x01u, original ^ 0x10u, original + 1u}) {
      std::string damaged = document;
      damaged[i] = static_cast<char>(replacement & 0xFFu);
      SCOPED_TRACE(testing::PrintToString(damaged));
      expect_an_outcome(damaged);
    }
  }
}

}  // namespace

}  // namespace ipaprobe
