/*
 * Checks the one-line text form of messages: the address, the type tags after a comma, then the
 * arguments separated by spaces. Number formatting is tested first, by a table that runs
 * formatFloat at both widths. The message tests then cover each argument kind, the escaping of
 * text from outside and the cut at 512 bytes. The expected strings are exact, so a change of
 * spacing or wording shows up here.
 */
#include "osc/format.h"

#include <limits>

#include <gtest/gtest.h>

namespace osc {
namespace {

// `value` is a double for both widths; `asFloat` narrows it to float before printing.
struct FloatCase {
  double value;
  bool asFloat;
  std::string printed;
};

class FloatPrinting : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatPrinting, ShortestDigitsAtOwnWidth) {
  const FloatCase& c = GetParam();
  EXPECT_EQ(c.asFloat ? formatFloat(static_cast<float>(c.value)) : formatFloat(c.value), c.printed)
      << c.value;
}

constexpr double inf = std::numeric_limits<double>::infinity();

// Plain digits are used from 0.0001 up to below 1e6, and an exponent of at least two digits
// outside that: 999999 stays plain and 1000000 becomes 1e+06. The width matters because the digits
// are the fewest that read back as the same value: 0.1 as a float prints 0.1, but widened to
// double first it would print 0.10000000149011612.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatPrinting,
    testing::Values(FloatCase{0.5, false, "0.5"}, FloatCase{0.0, false, "0"},
                    FloatCase{-0.0, false, "-0"}, FloatCase{1.0, false, "1"},
                    FloatCase{-2.5, false, "-2.5"}, FloatCase{100000.0, false, "100000"},
                    FloatCase{999999.0, false, "999999"}, FloatCase{123456.7, false, "123456.7"},
                    FloatCase{1e6, false, "1e+06"}, FloatCase{1234567.0, false, "1.234567e+06"},
                    FloatCase{1e21, false, "1e+21"}, FloatCase{1e100, false, "1e+100"},
                    FloatCase{0.0001, false, "0.0001"}, FloatCase{0.00012, false, "0.00012"},
                    FloatCase{1e-05, false, "1e-05"}, FloatCase{1.5e-05, false, "1.5e-05"},
                    FloatCase{-1.5e-300, false, "-1.5e-300"}, FloatCase{0.1, false, "0.1"},
                    FloatCase{0.1, true, "0.1"}, FloatCase{600000.0, true, "600000"},
                    FloatCase{2.7, true, "2.7"}, FloatCase{1e13, true, "1e+13"},
                    FloatCase{16777216.0, true, "1.6777216e+07"},
                    FloatCase{1.0 / 3, true, "0.33333334"},
                    FloatCase{1.0 / 3, false, "0.3333333333333333"},
                    FloatCase{std::numeric_limits<double>::quiet_NaN(), false, "NaN"},
                    FloatCase{std::numeric_limits<double>::quiet_NaN(), true, "NaN"},
                    FloatCase{inf, false, "+Inf"}, FloatCase{-inf, false, "-Inf"},
                    FloatCase{inf, true, "+Inf"}, FloatCase{-inf, true, "-Inf"}));

TEST(FormatMessage, EachArgumentKindPrints) {
  EXPECT_EQ(formatMessage(Message{"/a/b", {std::string("x"), 0.5f}}), "/a/b ,sf x 0.5");
  EXPECT_EQ(formatMessage(Message{"/q", {}}), "/q ,");
  // A blob prints as the bare word, without its bytes. The largest time tag shows that it prints
  // unsigned, as a signed 64-bit number would read -1.
  EXPECT_EQ(formatMessage(Message{
                "/all",
                {std::int32_t{-7}, std::int64_t{9000000000}, 1e6, std::string("two words"),
                 Blob{{1, 2}}, TimeTag{1}, true, false, Nil{}, TimeTag{0xffffffffffffffffu}}}),
            "/all ,ihdsbtTFNt -7 9000000000 1e+06 two words blob 1 true false Nil "
            "18446744073709551615");
}

// Whatever a sender puts in the address or a text, the form stays one line without control
// characters; printable UTF-8 prints as it came, and a backslash doubled, so that an escape
// and the same characters typed read apart.
TEST(FormatMessage, OutsideTextIsEscapedIntoOneLine) {
  EXPECT_EQ(formatMessage(Message{"/x\nSending alert: forged by a stranger", {}}),
            "/x\\nSending alert: forged by a stranger ,");
  EXPECT_EQ(formatMessage(Message{"/a", {std::string("\x1b[2J\r\t"), std::string("C:\\dir é")}}),
            "/a ,ss \\x1b[2J\\r\\t C:\\\\dir é");
}

TEST(FormatMessage, LongFormsAreCutAt512BytesWithWhatWasLeftOut) {
  // One slash, 509 letters and " ," make 512. One letter more makes 513, so the final comma is cut
  // off, and the space before the dots below is the form's own.
  const std::string fits = "/" + std::string(512 - 3, 'a');  // with " ," exactly 512 bytes
  EXPECT_EQ(formatMessage(Message{fits, {}}), fits + " ,");
  EXPECT_EQ(formatMessage(Message{fits + "a", {}}), fits + "a ... (1 more bytes)");
  const std::string longer(60000, 'b');
  // The whole form has 60003 bytes, of which the slash and 511 letters are kept, leaving 59491 to
  // report. The note itself comes on top of the 512.
  EXPECT_EQ(
      formatMessage(Message{"/" + longer, {}}),
      "/" + longer.substr(0, 511) + "... (" + std::to_string(60000 + 1 + 2 - 512) + " more bytes)");
}

}  // namespace
}  // namespace osc
