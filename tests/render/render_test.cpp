// The text rendering: a table per kind; reals checked for exactness and shortness over random
// bit patterns and against Python's repr; dates against Python's calendar; the budget.
#include "render/render.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "plist/builder.h"

namespace ipaprobe {

namespace {

// The largest std::size_t, so the budget cannot be what makes append_text refuse when a test is
// about the text itself.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Renders into an empty string with no effective limit. A refusal is recorded with EXPECT_TRUE,
// which does not stop the test, so the caller still gets whatever out holds and its own comparison
// runs as well.
std::string text_of(const plist::Value& value) {
  std::string out;
  EXPECT_TRUE(render::append_text(value, out, kUnlimited));
  return out;
}

// The value travels as a double for both widths, since widening a float is exact; bits says which
// width the digits must identify. 0.1f comes out as "0.1" with 32 and as "0.10000000149011612"
// with 64.
std::string real_text(double value, int bits) {
  return text_of(plist::Value::real_value(value, bits));
}

std::string date_text(const plist::Date& date) {
  return text_of(plist::Value::date_value(date));
}

TEST(RenderText, EachKindAndNesting) {
  plist::Builder builder;
  auto array = [&](std::initializer_list<plist::Value> items) {
    return builder.array(items.begin(), items.size());
  };
  // The entries are given here in the order a test chooses, which need not be the order rendered:
  // "b", "B", "a" must come out as "map[B:2 a:3 b:1]", sorted by byte value with capitals first.
  auto dictionary = [&](std::initializer_list<plist::Entry> entries) {
    std::vector<plist::Entry> stored(entries);
    return builder.dictionary(stored);
  };
  auto u = plist::Value::unsigned_integer_value;
  const plist::Value none = plist::Value::none();
  // 978307200 seconds after 1970 is midnight on 2001-01-01 in UTC, and 500000000 nanoseconds is
  // the half second rendered as ".5".
  const plist::Value date = plist::Value::date_value({978307200, 500000000, true, 0});

  // Text is expected raw, with no quoting or escaping, even for a byte such as \xff that is not
  // valid UTF-8. An empty string between two other items therefore shows only as two adjacent
  // spaces. Data holding a zero byte need an explicit length, because a plain literal would end at
  // the NUL and give empty data.
  const struct {
    plist::Value value;
    std::string_view text;
  } cases[] = {
      {builder.text("a.b"), "a.b"},
      {builder.text(""), ""},
      {builder.text("q\"<&>\\\n\xff"), "q\"<&>\\\n\xff"},
      {u(0), "0"},
      {u(123456789), "123456789"},
      {u(18446744073709551615u), "18446744073709551615"},
      {plist::Value::signed_integer_value(0), "0"},
      {plist::Value::signed_integer_value(-1), "-1"},
      {plist::Value::signed_integer_value(std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {plist::Value::signed_integer_value(std::numeric_limits<std::int64_t>::max()),
       "9223372036854775807"},
      {plist::Value::uid(7), "7"},
      {plist::Value::uid(18446744073709551615u), "18446744073709551615"},
      {plist::Value::real_value(123456789, 64), "1.23456789e+08"},
      {plist::Value::real_value(static_cast<double>(0.1f), 32), "0.1"},
      {plist::Value::real_value(static_cast<double>(0.1f), 64), "0.10000000149011612"},
      {plist::Value::boolean_value(true), "true"},
      {plist::Value::boolean_value(false), "false"},
      {date, "2001-01-01 00:00:00.5 +0000 UTC"},
      {none, "<nil>"},
      {builder.data("\x01\x02\xff"), "[1 2 255]"},
      {builder.data(std::string_view("\0", 1)), "[0]"},
      {builder.data(""), "[]"},
      {array({builder.text("a"), u(7), plist::Value::boolean_value(true)}), "[a 7 true]"},
      {array({}), "[]"},
      {array({none, builder.text(""), none}), "[<nil>  <nil>]"},
      {array({array({}), array({array({})}), date}), "[[] [[]] 2001-01-01 00:00:00.5 +0000 UTC]"},
      {dictionary({{"b", u(1)}, {"B", u(2)}, {"a", u(3)}}), "map[B:2 a:3 b:1]"},
      {dictionary({{"k", array({u(1), u(2)})}}), "map[k:[1 2]]"},
      {dictionary({}), "map[]"},
      {dictionary({{"", none}, {"d", builder.data("\x01\xff")}, {"m", dictionary({})}}),
       "map[:<nil> d:[1 255] m:map[]]"},
      {array({dictionary({{"x", array({date})}})}), "[map[x:[2001-01-01 00:00:00.5 +0000 UTC]]]"},
  };
  // The index is printed on failure because several cases share a text, such as "0" and "[]", and
  // the text alone would not tell them apart.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(text_of(cases[i].value), cases[i].text) << "case " << i;
  }
}

TEST(RenderReal, PlainAndExponentForms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The rows pin both limits of the plain layout: it holds while the first digit's decimal
  // exponent is from -4 to 5. So 0.0001 and 999999 are plain, while 0.000099 becomes "9.9e-05" and
  // 1000000 becomes "1e+06". The exponent has a sign and at least two digits. Negative zero keeps
  // its sign, NaN never shows one, and positive infinity carries a plus.
  const struct {
    double value;
    int bits;
    std::string_view text;
  } cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {-0.0, 32, "-0"},
      {1.5, 64, "1.5"},
      {-2.5, 64, "-2.5"},
      {100, 64, "100"},
      {100000, 64, "100000"},
      {123456, 64, "123456"},
      {123456.7, 64, "123456.7"},
      {999999, 64, "999999"},
      {1000000, 64, "1e+06"},
      {1234567, 64, "1.234567e+06"},
      {-1234567.5, 64, "-1.2345675e+06"},
      {123456789, 64, "1.23456789e+08"},
      {123456789, 32, "1.2345679e+08"},
      {16777216, 32, "1.6777216e+07"},
      {1e21, 64, "1e+21"},
      {1e100, 64, "1e+100"},
      {0.0001, 64, "0.0001"},
      {0.000123, 64, "0.000123"},
      {-0.00012, 64, "-0.00012"},
      {0.000099, 64, "9.9e-05"},
      {0.00001, 64, "1e-05"},
      {-1e-7, 64, "-1e-07"},
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(0.1f), 64, "0.10000000149011612"},
      {0.1, 64, "0.1"},
      {std::numeric_limits<double>::denorm_min(), 64, "5e-324"},
      {std::numeric_limits<double>::min(), 64, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::max(), 64, "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), 64, "-1.7976931348623157e+308"},
      {static_cast<double>(std::numeric_limits<float>::denorm_min()), 32, "1e-45"},
      {static_cast<double>(std::numeric_limits<float>::max()), 32, "3.4028235e+38"},
      {static_cast<double>(std::numeric_limits<float>::max()), 64, "3.4028234663852886e+38"},
      {kInf, 64, "+Inf"},
      {-kInf, 64, "-Inf"},
      {kInf, 32, "+Inf"},
      {-kInf, 32, "-Inf"},
      {kNaN, 64, "NaN"},
      {-kNaN, 64, "NaN"},
      {kNaN, 32, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(real_text(c.value, c.bits), c.text) << c.bits << "-bit " << c.text;
  }
}

// A decimal text in either layout reduced to its sign, its significant digits and the decimal
// exponent of the first digit. Zero has no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  // The power of ten of the first significant digit, wherever the point was written: 123.4 has
  // digits "1234" and exponent 2. It stays 0 for zero.
  int exponent = 0;
};

// Writes the number as a fraction below one, hence the exponent plus one: digits "1234" with
// exponent 2 give "0.1234e3". Two texts of equal value and sign get the same description, while 0
// and -0 stay different.
std::string describe(const Decimal& decimal) {
  return (decimal.negative ? "-0." : "0.") + decimal.digits + "e" +
         std::to_string(decimal.exponent + 1);
}

// Gathers all digits without the point, remembers where the point stood, then strips zeros at both
// ends. For "0.000123" the digits are "0000123", the point is after 1 digit and 4 zeros lead, so
// the exponent is 1 - 4 - 1 + 0 = -4. For "9.9e-05" it is 1 - 0 - 1 - 5 = -5. The text must be a
// finite number: letters other than 'e' would be taken as digits.
Decimal parse_decimal(std::string_view text) {
  Decimal decimal;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    decimal.negative = true;
    ++i;
  }
  int point = -1;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      point = static_cast<int>(decimal.digits.size());
    } else {
      decimal.digits.push_back(text[i]);
    }
  }
  // Without a written point it stands after the last digit: "100" gives 3, and so the exponent 3 -
  // 0 - 1 = 2.
  if (point < 0) point = static_cast<int>(decimal.digits.size());
  int written_exponent = 0;
  if (i < text.size()) {
    std::string_view exponent = text.substr(i + 1);
    // std::from_chars accepts a leading minus but not a plus, so the plus of "e+06" must go first
    // or the exponent would stay 0.
    if (!exponent.empty() && exponent[0] == '+') exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), written_exponent);
  }
  const std::size_t leading_zeros = decimal.digits.find_first_not_of('0');
  // "0", "0.0" and "-0.0" consist of zeros only. Returning here gives them one form apart from the
  // sign, and keeps npos out of the arithmetic below.
  if (leading_zeros == std::string::npos) return {decimal.negative, "", 0};
  decimal.digits.erase(0, leading_zeros);
  // Dropping trailing zeros leaves the exponent alone, as that counts from the first digit. It
  // makes "100000" and "100000.0" equal. A nonzero digit is known to exist here, so the search
  // cannot fail.
  decimal.digits.erase(decimal.digits.find_last_not_of('0') + 1);
  decimal.exponent = point - static_cast<int>(leading_zeros) - 1 + written_exponent;
  return decimal;
}

// Gives a value only if the entire text is a number that Float can represent. A text out of range
// gives nothing, so a shortened candidate above the largest finite value counts as different from
// the value under test.
template <typename Float>
std::optional<Float> read_back(const std::string& text) {
  Float value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename Float>
bool same_bits(std::optional<Float> a, Float b) {
  using Bits = std::conditional_t<sizeof(Float) == 8, std::uint64_t, std::uint32_t>;
  // Comparing bits rather than using == tells -0 from 0, so a lost sign on zero is caught.
  return a.has_value() && std::bit_cast<Bits>(*a) == std::bit_cast<Bits>(b);
}

// The text reads back as exactly the value, and no decimal with one digit fewer does: the two
// candidates nearest the text with one digit fewer, cut and rounded up, both read back as
// something else.
template <typename Float>
void expect_exact_and_shortest(Float value, int bits) {
  const std::string text = real_text(static_cast<double>(value), bits);
  // ASSERT leaves only this helper, so a failing value does not keep the caller's loop from trying
  // the remaining patterns.
  ASSERT_TRUE(same_bits(read_back<Float>(text), value)) << text;
  const Decimal decimal = parse_decimal(text);
  const std::size_t n = decimal.digits.size();
  // One digit cannot be shortened, and zero has no digits at all, which would make the n - 1 below
  // wrap round.
  if (n <= 1) return;
  // The shortest digits of a double number at most 17, so the cut part has at most 16 and fits in
  // 64 bits.
  const std::uint64_t cut = std::stoull(decimal.digits.substr(0, n - 1));
  for (const std::uint64_t candidate : {cut, cut + 1}) {
    // The candidate is written as an integer, so its exponent is that of its last digit. For
    // "1.234567e+06", n is 7 and the exponent 6: the candidates are 123456 and 123457, each with
    // "e" and 6 - 7 + 2 = 1, meaning 1234560 and 1234570. Rounding up may add a digit, as 999 to
    // 1000, and the exponent still fits.
    const std::string shorter = (decimal.negative ? "-" : "") + std::to_string(candidate) + "e" +
                                std::to_string(decimal.exponent - static_cast<int>(n) + 2);
    EXPECT_FALSE(same_bits(read_back<Float>(shorter), value)) << text << " vs " << shorter;
  }
}

// Random bit patterns over all exponents, one in eight forced subnormal; no infinity or NaN.
std::vector<std::uint64_t> random_patterns(int count, int exponent_shift, int exponent_bits) {
  // The seed is fixed, so each run tests the same patterns and a failure can be repeated.
  std::mt19937_64 random(0x72656e646572);
  const std::uint64_t exponent_mask = ((std::uint64_t{1} << exponent_bits) - 1) << exponent_shift;
  const int width_bits = exponent_shift + exponent_bits + 1;  // with the sign bit
  // Shifting a 64-bit integer by 64 is undefined, so the full width needs a case of its own. With
  // shift 23 and 8 exponent bits the width is 32, and the upper half of each random number is
  // cleared.
  const std::uint64_t value_mask =
      width_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width_bits) - 1;
  std::vector<std::uint64_t> patterns;
  for (int i = 0; i < count; ++i) {
    std::uint64_t pattern = random() & value_mask;
    if (i % 8 == 0) pattern &= ~exponent_mask;
    // An exponent of all ones means infinity or NaN. Flipping its lowest bit turns it into the
    // largest finite exponent and keeps the sign and fraction.
    if ((pattern & exponent_mask) == exponent_mask) pattern ^= std::uint64_t{1} << exponent_shift;
    patterns.push_back(pattern);
  }
  return patterns;
}

TEST(RenderReal, RandomValuesReadBackExactlyWithShortestDigits) {
  for (const std::uint64_t pattern : random_patterns(4000, 52, 11)) {
    expect_exact_and_shortest(std::bit_cast<double>(pattern), 64);
  }
  for (const std::uint64_t pattern : random_patterns(4000, 23, 8)) {
    expect_exact_and_shortest(std::bit_cast<float>(static_cast<std::uint32_t>(pattern)), 32);
  }
}

// Runs a Python script on input lines and gives its output lines; nothing when there is no
// python3 on the machine.
std::optional<std::vector<std::string>> run_python(std::string_view script,
                                                   const std::vector<std::string>& input) {
  namespace fs = std::filesystem;
  // The random number in the name keeps test processes running at the same time out of each
  // other's files, and lets the whole directory be removed at the end.
  const fs::path directory =
      fs::temp_directory_path() / ("ipaprobe_render_" + std::to_string(std::random_device()()));
  fs::create_directories(directory);
  const fs::path script_path = directory / "check.py", input_path = directory / "in.txt",
                 output_path = directory / "out.txt";
  // The temporary stream is closed at the end of this statement, and the one below at the end of
  // its block, so both files are completely written before Python opens them.
  std::ofstream(script_path) << script;
  {
    std::ofstream lines(input_path);
    for (const std::string& line : input) lines << line << '\n';
  }
  auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };
  std::optional<std::vector<std::string>> output;
  // This probe only decides whether python3 can be run; what it writes to the output file is
  // overwritten by the real run.
  if (std::system(("python3 --version > " + quoted(output_path) + " 2>&1").c_str()) == 0) {
    const int status = std::system(
        ("python3 " + quoted(script_path) + " " + quoted(input_path) + " > " + quoted(output_path))
            .c_str());
    EXPECT_EQ(status, 0) << "the Python script failed";
    // The result is filled even after a failed script, possibly with too few lines, so that a
    // failure is not mistaken for a missing python3. Callers must check the number of lines before
    // indexing.
    output.emplace();
    std::ifstream lines(output_path);
    for (std::string line; std::getline(lines, line);) output->push_back(line);
  }
  fs::remove_all(directory);
  return output;
}

TEST(RenderReal, DigitsAgreeWithPythonRepr) {
  const std::vector<std::uint64_t> patterns = random_patterns(3000, 52, 11);
  std::vector<std::string> input;
  // The bit pattern is passed as an integer, which the script repacks as a double, so no decimal
  // conversion on the way can alter the value.
  for (const std::uint64_t pattern : patterns) input.push_back(std::to_string(pattern));
  const auto output = run_python(
      "import struct, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(repr(struct.unpack('<d', struct.pack('<Q', int(line)))[0]))\n",
      input);
  if (!output) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(output->size(), patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string ours = real_text(std::bit_cast<double>(patterns[i]), 64);
    // The layouts differ: 123456789 is "1.23456789e+08" here and "123456789.0" in Python, so both
    // are reduced before comparing. Python's repr is the shortest text that reads back and, among
    // those, the closest to the value. That checks the choice of digits where several texts of
    // equal length would read back.
    EXPECT_EQ(describe(parse_decimal(ours)), describe(parse_decimal((*output)[i])))
        << ours << " vs Python's " << (*output)[i];
  }
}

constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();

TEST(RenderDate, FieldsZonesAndExtremes) {
  // Nanoseconds count forward from the second even before 1970, so {-1, 999999999} is one
  // nanosecond before the epoch. Fractions lose trailing zeros, years have at least four digits,
  // and year 0 precedes year 1. A date not marked as UTC repeats its offset in place of the name,
  // even when it is zero. In the last two rows seconds plus offset does not fit in 64 bits, yet
  // the local time must be right.
  const struct {
    plist::Date date;
    std::string_view text;
  } cases[] = {
      {{978307200, 0, true, 0}, "2001-01-01 00:00:00 +0000 UTC"},
      {{978307200, 500000000, true, 0}, "2001-01-01 00:00:00.5 +0000 UTC"},
      {{978307200, 120000000, true, 0}, "2001-01-01 00:00:00.12 +0000 UTC"},
      {{978307200, 123456789, true, 0}, "2001-01-01 00:00:00.123456789 +0000 UTC"},
      {{978307200, 1, true, 0}, "2001-01-01 00:00:00.000000001 +0000 UTC"},
      {{-1, 999999999, true, 0}, "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {{1709641800, 0, false, 7200}, "2024-03-05 14:30:00 +0200 +0200"},
      {{1709258400, 0, false, -3 * 3600}, "2024-02-29 23:00:00 -0300 -0300"},
      {{0, 0, false, 5 * 3600 + 45 * 60}, "1970-01-01 05:45:00 +0545 +0545"},
      {{0, 0, false, -(9 * 3600 + 30 * 60)}, "1969-12-31 14:30:00 -0930 -0930"},
      {{0, 0, false, 0}, "1970-01-01 00:00:00 +0000 +0000"},
      {{253402300799, 0, true, 0}, "9999-12-31 23:59:59 +0000 UTC"},
      {{253402300800, 0, true, 0}, "10000-01-01 00:00:00 +0000 UTC"},
      {{-62135596800, 0, true, 0}, "0001-01-01 00:00:00 +0000 UTC"},
      {{-62135596801, 0, true, 0}, "0000-12-31 23:59:59 +0000 UTC"},
      {{-62167219201, 0, true, 0}, "-0001-12-31 23:59:59 +0000 UTC"},
      {{-62198755200, 0, true, 0}, "-0001-01-01 00:00:00 +0000 UTC"},
      {{kMaxSeconds, 999999999, true, 0}, "292277026596-12-04 15:30:07.999999999 +0000 UTC"},
      {{kMinSeconds, 0, true, 0}, "-292277022657-01-27 08:29:52 +0000 UTC"},
      {{kMaxSeconds, 0, false, 14 * 3600}, "292277026596-12-05 05:30:07 +1400 +1400"},
      {{kMinSeconds, 0, false, -12 * 3600}, "-292277022657-01-26 20:29:52 -1200 -1200"},
  };
  for (const auto& c : cases) EXPECT_EQ(date_text(c.date), c.text);
}

TEST(RenderDate, CalendarAgreesWithPython) {
  // Instants over the whole int64 range and near the present, in UTC and in zones up to 18
  // hours away. Python's calendar covers years 1 to 9999; the script moves each day into that
  // range by whole 400-year cycles (146,097 days) and moves the year back.
  std::mt19937_64 random(0x64617465);
  // From the first second of year 1 to the last of year 9999, the same bounds the table above
  // renders. Uniform 64-bit values would almost never fall there, so every other date is drawn
  // from this range.
  std::uniform_int_distribution<std::int64_t> recent(-62135596800, 253402300799);
  // Drawn in whole minutes because the rendered offset has only hours and minutes.
  std::uniform_int_distribution<std::int32_t> offset_minutes(-18 * 60, 18 * 60);
  std::vector<plist::Date> dates;
  std::vector<std::string> input;
  for (int i = 0; i < 2000; ++i) {
    plist::Date date;
    date.unix_seconds = i % 2 == 0 ? static_cast<std::int64_t>(random()) : recent(random);
    // Every third date keeps its default zone. As 2 and 3 share no factor, both ranges of instants
    // meet both kinds of zone.
    if (i % 3 != 0) {
      date.utc = false;
      date.offset_seconds = offset_minutes(random) * 60;
    }
    dates.push_back(date);
    input.push_back(std::to_string(date.unix_seconds) + " " + std::to_string(date.offset_seconds));
  }
  // Python's integers do not overflow, so seconds plus offset is exact even at the ends of int64,
  // and its division rounds down. Day -1 gives cycle -1 and day 146096 of the cycle, which is
  // 2369-12-31; taking off 400 years gives 1969-12-31.
  const auto output = run_python(
      "import datetime, sys\n"
      "epoch = datetime.datetime(1970, 1, 1)\n"
      "for line in open(sys.argv[1]):\n"
      "    seconds, offset = map(int, line.split())\n"
      "    days, second = divmod(seconds + offset, 86400)\n"
      "    cycles = days // 146097\n"
      "    t = epoch + datetime.timedelta(days=days - cycles * 146097, seconds=second)\n"
      "    year = t.year + 400 * cycles\n"
      "    print(('-' if year < 0 else '') + str(abs(year)).zfill(4) +\n"
      "          t.strftime('-%m-%d %H:%M:%S'))\n",
      input);
  if (!output) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(output->size(), dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const std::string ours = date_text(dates[i]);
    // Cuts our text at its second space, leaving date and time without the zone. The offset is
    // thus checked through the local time it produces.
    EXPECT_EQ(ours.substr(0, ours.find(' ', ours.find(' ') + 1)), (*output)[i]) << input[i];
  }
}

TEST(RenderBudget, SharedReferencesStopAtTheBudget) {
  // Each level holds the one below twice: 2^64 empty arrays at the bottom, in a few kilobytes.
  plist::Builder builder;
  // The empty arrays alone come to 2^64, one more than an unsigned 64-bit count can hold, so a
  // length summed without a cap could wrap round and seem to fit.
  plist::Value level = builder.array(nullptr, 0);
  for (int depth = 0; depth < 64; ++depth) {
    const plist::Value pair[] = {level, level};
    level = builder.array(pair, 2);
  }
  std::string out = "id=";
  EXPECT_FALSE(render::append_text(level, out, limits::kRenderBudget));
  EXPECT_EQ(out, "id=");  // refused before any text was formed
}

// Data that overlap are distinct values whose texts share nothing: a million views of 2 MiB
// windows of one buffer would render to terabytes, and counting stops at the budget.
TEST(RenderBudget, CountingStopsAtTheBudgetWhateverTheValuesHold) {
  // Each 0xff byte renders as "255" and a separator, so one window of 2 MiB makes about 8 MiB of
  // text.
  const std::string buffer(3 << 20, '\xff');
  std::vector<plist::Value> windows;
  // The last window starts one byte before 1 MiB and ends one byte before the end of the 3 MiB
  // buffer, so every window has its full length. No two start at the same byte, so remembering
  // lengths already measured would not help.
  for (std::size_t at = 0; at < (1 << 20); ++at) {
    windows.push_back(plist::Value::data(std::string_view(buffer).substr(at, 2 << 20)));
  }
  const plist::Value value =
      plist::Value::array_value(windows.data(), static_cast<std::uint32_t>(windows.size()));
  std::string out = "id=";
  EXPECT_FALSE(render::append_text(value, out, limits::kRenderBudget));
  EXPECT_EQ(out, "id=");
}

// The length is measured before the text is formed: every kind, empty containers and data,
// and shared storage must measure exactly what they render to.
TEST(RenderBudget, MeasuresEveryKindExactly) {
  plist::Builder builder;
  // The bytes 0, 9, 10, 99, 100 and 255 lie on both sides of each change in the number of decimal
  // digits. The length 6 is explicit because the first byte is a NUL.
  const plist::Value data = builder.data(std::string("\x00\x09\x0a\x63\x64\xff", 6));
  // The same data appear twice and must be counted twice, as they are rendered twice.
  const plist::Value shared[] = {data, data, builder.array(nullptr, 0), builder.data("")};
  std::vector<plist::Entry> none;
  std::vector<plist::Entry> entries = {
      {"", builder.dictionary(none)},
      {"k", builder.array(shared, std::size(shared))},
      {"n", plist::Value::signed_integer_value(-9223372036854775807 - 1)},
      {"u", plist::Value::uid(18446744073709551615u)},
      {"z", plist::Value::none()},
  };
  const std::vector<plist::Value> values = {
      builder.array(nullptr, 0),
      builder.dictionary(none),
      builder.data(""),
      data,
      builder.dictionary(entries),
      plist::Value::boolean_value(false),
      plist::Value::real_value(-1e-7, 32),
      plist::Value::date_value({-62135596800, 1, true, 0}),
  };
  for (const plist::Value& value : values) {
    const std::string full = text_of(value);
    SCOPED_TRACE(full);
    std::string out = "id=";
    // The budget limits the whole string, including the 3 bytes of "id=" already in it, not just
    // the text added.
    EXPECT_TRUE(render::append_text(value, out, 3 + full.size()));
    EXPECT_EQ(out, "id=" + full);
    out = "id=";
    // One byte less must be refused with the string untouched. Together with the exact fit above,
    // this shows that the measured length is neither too large nor too small.
    EXPECT_FALSE(render::append_text(value, out, 3 + full.size() - 1));
    EXPECT_EQ(out, "id=");
  }
}

TEST(RenderBudget, ExactBudgetPassesOneByteLessFails) {
  plist::Builder builder;
  const plist::Value inner[] = {plist::Value::unsigned_integer_value(1234),
                                builder.data("\x07\xff"), plist::Value::none()};
  std::vector<plist::Entry> entries = {
      {"date", plist::Value::date_value({978307200, 500000000, false, 3600})},
      {"list", builder.array(inner, std::size(inner))},
      {"real", plist::Value::real_value(0.000099, 64)},
      {"text", builder.text("some text")},
  };
  const plist::Value value = builder.dictionary(entries);
  const std::string full = text_of(value);
  // Fixes the full text first, so that the budgets below are tried against known content. The
  // offset of 3600 moves the UTC midnight to 01:00.
  ASSERT_EQ(full,
            "map[date:2001-01-01 01:00:00.5 +0100 +0100 list:[1234 [7 255] <nil>] "
            "real:9.9e-05 text:some text]");

  const std::string prefix = "id=";
  // Tries every budget from nothing to one byte more than needed, so the limit falls at each
  // position in turn: inside keys, numbers and the date, and at separators and brackets.
  for (std::size_t budget = 0; budget <= full.size() + 1; ++budget) {
    std::string out = prefix;
    const bool fits = render::append_text(value, out, prefix.size() + budget);
    EXPECT_EQ(fits, budget >= full.size()) << "budget " << budget;
    // Holds for refused calls too: the string may not pass its budget, and what stood in it before
    // must remain.
    EXPECT_LE(out.size(), prefix.size() + budget);
    EXPECT_EQ(out.substr(0, prefix.size()), prefix);
    if (fits) {
      EXPECT_EQ(out, prefix + full);
    }
  }
}

}  // namespace

}  // namespace ipaprobe
