// The bounded cursor that every binary read goes through: exact values at each width and byte
// order, and reads, seeks and skips at and across the end that fail without moving.
#include "core/cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace ipaprobe {

namespace {

// Nine bytes, so that a width of 9 would fit if it were not refused; every other byte has its
// high bit set, so that a byte taken as a signed char shows in the value.
const std::string kBytes("\x01\x82\x03\x84\x05\x86\x07\x88\xf9", 9);
// Added to a position above zero it wraps round: 3 + kHuge is 2, which a bounds check made on the
// sum would accept.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

using Read = std::function<bool(core::Cursor&, std::uint64_t&)>;

// The width is captured at run time, so the table can also ask for widths that must be refused: 0,
// 9 and -1.
Read be(int width) {
  return [width](core::Cursor& c, std::uint64_t& v) { return c.read_be(width, v); };
}
// Gives the fixed-width members, whose out parameters differ in type, the one signature the table
// calls. The member is a template argument, so each instance is a plain function that a Read can
// hold.
template <typename T, bool (core::Cursor::*kRead)(T&)>
bool fixed(core::Cursor& c, std::uint64_t& v) {
  T value{};
  if (!(c.*kRead)(value)) return false;
  // T is unsigned in each instance below, so widening fills with zeros: 0x82 read as a byte stays
  // 0x82. A failed read returns before this and leaves v as it was.
  v = value;
  return true;
}
const Read u8 = fixed<std::uint8_t, &core::Cursor::read_u8>;
const Read le16 = fixed<std::uint16_t, &core::Cursor::read_le16>;
const Read le32 = fixed<std::uint32_t, &core::Cursor::read_le32>;
const Read le64 = fixed<std::uint64_t, &core::Cursor::read_le64>;

// The cursor's own view of where it is must agree with itself.
void expect_position(const core::Cursor& cursor, std::size_t position) {
  EXPECT_EQ(cursor.position(), position);
  // The subtraction is unsigned, so position must not exceed the size; callers pass places within
  // the bytes or exactly at their end.
  EXPECT_EQ(cursor.remaining(), cursor.size() - position);
  EXPECT_EQ(cursor.at_end(), position == cursor.size());
}

TEST(Cursor, IntegerReadsGiveTheirValueOrFailWithoutMoving) {
  struct Case {
    const char* what;
    std::size_t start;
    Read read;
    bool ok;
    std::uint64_t value;  // when ok; the position then moves by width
    // Zero in the failing rows, so that start + width is then the unmoved position.
    std::size_t width;
  };
  // Values follow from kBytes by hand: from offset 1 the bytes are 82 03, so le16 gives 0x0382,
  // and from offset 0 they are 01 82, so be 2 gives 0x0182. For each width there is a read that
  // stops exactly at the end or one that falls a byte short, and for most both.
  const std::vector<Case> cases = {
      {"be 1", 0, be(1), true, 0x01, 1},
      {"be 2", 0, be(2), true, 0x0182, 2},
      {"be 3", 0, be(3), true, 0x018203, 3},
      {"be 4", 0, be(4), true, 0x01820384, 4},
      {"be 5", 0, be(5), true, 0x0182038405, 5},
      {"be 6", 0, be(6), true, 0x018203840586, 6},
      {"be 7", 0, be(7), true, 0x01820384058607, 7},
      {"be 8", 0, be(8), true, 0x0182038405860788, 8},
      {"be 8 ending at the end", 1, be(8), true, 0x82038405860788f9, 8},
      {"be 2 one byte short", 8, be(2), false, 0, 0},
      {"be width 0", 0, be(0), false, 0, 0},
      {"be width 9", 0, be(9), false, 0, 0},
      {"be width -1", 0, be(-1), false, 0, 0},
      {"u8", 1, u8, true, 0x82, 1},
      {"u8 of the last byte", 8, u8, true, 0xf9, 1},
      {"u8 at the end", 9, u8, false, 0, 0},
      {"le16", 1, le16, true, 0x0382, 2},
      {"le16 ending at the end", 7, le16, true, 0xf988, 2},
      {"le16 one byte short", 8, le16, false, 0, 0},
      {"le32", 0, le32, true, 0x84038201, 4},
      {"le32 ending at the end", 5, le32, true, 0xf9880786, 4},
      {"le32 one byte short", 6, le32, false, 0, 0},
      {"le64", 0, le64, true, 0x8807860584038201, 8},
      {"le64 ending at the end", 1, le64, true, 0xf988078605840382, 8},
      {"le64 one byte short", 2, le64, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::Cursor cursor(kBytes);
    // A start of 9 is the end itself, which seek accepts; the reads at the end depend on that.
    // Were the seek to fail, the rest of the case would test the wrong place, hence the assertion.
    ASSERT_TRUE(cursor.seek(c.start));
    std::uint64_t value = 0;
    EXPECT_EQ(c.read(cursor, value), c.ok);
    // After a failed read the value is left unchecked; what must hold then is the position.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << std::hex << value;
    }
    expect_position(cursor, c.start + c.width);
  }
}

TEST(Cursor, SeekAndSkipStayWithinTheBytes) {
  struct Case {
    const char* what;
    std::size_t start;
    std::function<bool(core::Cursor&)> move;
    bool ok;
    std::size_t end;  // the position afterwards, which a failure leaves at start
  };
  // The large arguments catch arithmetic that loses bits. Cut to 32 bits, (1 << 32) + 1 would be
  // 1, a good offset; and skipping kHuge from 3 would wrap to 2, a move backwards that looks in
  // range. Both must fail and leave the position at start.
  const std::vector<Case> cases = {
      {"seek to the start", 5, [](core::Cursor& c) { return c.seek(0); }, true, 0},
      {"seek to the end", 0, [](core::Cursor& c) { return c.seek(9); }, true, 9},
      {"seek past the end", 4, [](core::Cursor& c) { return c.seek(10); }, false, 4},
      {"seek beyond 32 bits", 4, [](core::Cursor& c) { return c.seek((1ull << 32) + 1); }, false,
       4},
      {"seek to the largest offset", 4, [](core::Cursor& c) { return c.seek(kHuge); }, false, 4},
      {"skip nothing", 3, [](core::Cursor& c) { return c.skip(0); }, true, 3},
      {"skip to the end", 3, [](core::Cursor& c) { return c.skip(6); }, true, 9},
      {"skip one past the end", 3, [](core::Cursor& c) { return c.skip(7); }, false, 3},
      {"skip nothing at the end", 9, [](core::Cursor& c) { return c.skip(0); }, true, 9},
      {"skip at the end", 9, [](core::Cursor& c) { return c.skip(1); }, false, 9},
      {"skip a count that wraps the position", 3, [](core::Cursor& c) { return c.skip(kHuge); },
       false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::Cursor cursor(kBytes);
    ASSERT_TRUE(cursor.seek(c.start));
    EXPECT_EQ(c.move(cursor), c.ok);
    expect_position(cursor, c.end);
  }
}

TEST(Cursor, ReadBytesGivesAViewIntoTheBytesOrFailsWithoutMoving) {
  struct Case {
    std::size_t start;
    // 64 bits wide, so that counts beyond the bytes, and beyond 32 bits, can be asked for.
    std::uint64_t count;
    bool ok;
  };
  // An empty read succeeds even at the end, where one byte fails. A count of 1 << 32 cut to 32
  // bits would be 0 and pass as an empty read, and 2 + kHuge wraps to 1, so neither sum nor count
  // may be narrowed.
  const std::vector<Case> cases = {
      {2, 3, true},  {0, 9, true},  {4, 5, true},      {9, 0, true},           {0, 0, true},
      {4, 6, false}, {9, 1, false}, {2, kHuge, false}, {2, 1ull << 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " bytes at " << c.start);
    core::Cursor cursor(kBytes);
    ASSERT_TRUE(cursor.seek(c.start));
    std::string_view view;
    EXPECT_EQ(cursor.read_bytes(c.count, view), c.ok);
    // The view is not looked at after a failure, since the cursor promises nothing here but an
    // unmoved position.
    if (!c.ok) {
      expect_position(cursor, c.start);
      continue;
    }
    // The view is into the cursor's bytes, not a copy.
    EXPECT_EQ(view.data(), kBytes.data() + c.start);
    // The pointer alone would not show a view of the wrong length; for the empty read at 9 it is
    // one past the last byte and is compared, never read through.
    EXPECT_EQ(view.size(), c.count);
    expect_position(cursor, c.start + view.size());
  }
}

TEST(Cursor, NothingReadsFromAnEmptyView) {
  // A default string_view has a null data pointer as well as no bytes, so position 0 is both the
  // start and the end.
  core::Cursor cursor(std::string_view{});
  expect_position(cursor, 0);
  std::uint64_t value = 0;
  std::string_view view;
  // One byte is the smallest read there is, and the wider ones must fail in the same way.
  for (const Read& read : {be(1), u8, le16, le32, le64}) {
    EXPECT_FALSE(read(cursor, value));
  }
  EXPECT_FALSE(cursor.skip(1));
  EXPECT_FALSE(cursor.seek(1));
  // Offset 0 equals the size here, so this is a seek to the end and succeeds, as does reading no
  // bytes. After all these calls, failed and successful, the cursor must still stand at 0.
  EXPECT_TRUE(cursor.seek(0));
  EXPECT_TRUE(cursor.read_bytes(0, view));
  EXPECT_TRUE(view.empty());
  expect_position(cursor, 0);
}

}  // namespace

}  // namespace ipaprobe
