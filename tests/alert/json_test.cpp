/*
 * Checks the exact JSON bytes marshalAlert gives for an alert. A table of messages, run one by one
 * through a single parameterized test, covers the escaping of text, from plain control characters
 * to broken UTF-8. Three plain tests then compare whole payloads, so the field order (level, msg,
 * component) and the absence of whitespace between fields are fixed too. The cases share no state
 * and can run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include "alert/alert.h"

using namespace alert;

namespace {

struct MessageCase {
  // Becomes the end of the generated test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // A std::string rather than a char pointer, because one case holds a NUL byte in the middle.
  std::string message;
  std::string msgMember;  // the "msg" value as written, quotes included
};

class AlertMessageEscaping : public testing::TestWithParam<MessageCase> {};

// Every case puts the text under test between plain ASCII so that a writer that loses
// its place after a multi-byte or invalid sequence shows it.
TEST_P(AlertMessageEscaping, WritesTheMessageAsExpected) {
  const MessageCase& c = GetParam();
  // The component after the message shows that the writer closed the string and went on correctly,
  // whatever the message held.
  const Alert alert{.level = Level::warning, .message = c.message, .component = "x"};
  EXPECT_EQ(marshalAlert(alert),
            "{\"level\":\"warning\",\"msg\":" + c.msgMember + ",\"component\":\"x\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlertMessageEscaping,
    testing::Values(
        MessageCase{"empty", "", R"("")"},
        MessageCase{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
        MessageCase{"short_escapes", "a\b\f\n\r\tb", R"("a\b\f\n\r\tb")"},
        MessageCase{"other_controls", std::string("a\x1b\x01\x1f", 4) + std::string(1, '\0') + "b",
                    R"("a\u001b\u0001\u001f\u0000b")"},
        MessageCase{"html_characters", "a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
        MessageCase{"slash_and_delete_kept", "audio/backup\x7f", "\"audio/backup\x7f\""},
        MessageCase{"line_separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        MessageCase{"valid_multibyte_kept", "\u00e9 \u20ac \U0001F3A4 \U0010FFFF",
                    "\"\u00e9 \u20ac \U0001F3A4 \U0010FFFF\""},
        MessageCase{"stray_ff",
                    "a\xff"
                    "b",
                    R"("a\ufffdb")"},
        MessageCase{"stray_continuation",
                    "a\x80"
                    "b",
                    R"("a\ufffdb")"},
        // Each byte of a cut-short sequence stands alone, and the next character survives.
        MessageCase{"truncated_three_byte",
                    "a\xe2\x82"
                    "b",
                    R"("a\ufffd\ufffdb")"},
        MessageCase{"truncated_at_end", "a\xe2\x82", R"("a\ufffd\ufffd")"},
        MessageCase{"overlong_slash",
                    "a\xc0\xaf"
                    "b",
                    R"("a\ufffd\ufffdb")"},
        MessageCase{"overlong_three_byte",
                    "a\xe0\x80\xaf"
                    "b",
                    R"("a\ufffd\ufffd\ufffdb")"},
        MessageCase{"surrogate",
                    "a\xed\xa0\x80"
                    "b",
                    R"("a\ufffd\ufffd\ufffdb")"},
        MessageCase{"above_max_code_point",
                    "a\xf4\x90\x80\x80"
                    "b",
                    R"("a\ufffd\ufffd\ufffd\ufffdb")"},
        MessageCase{"lead_before_ascii_quote", "a\xc3\"", R"("a\ufffd\"")"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(AlertJSON, ErrorAlertPayloadIsExact) {
  const Alert alert{.level = Level::error,
                    .message =
                        "No backup recording is running. Please check the WING "
                        "immediately!",
                    .component = "audio/backuprecorder"};
  // The slash in the component stays as it is; JSON allows escaping it, but these bytes do not.
  EXPECT_EQ(marshalAlert(alert),
            R"({"level":"error","msg":"No backup recording is running. Please check the WING )"
            R"(immediately!","component":"audio/backuprecorder"})");
}

TEST(AlertJSON, WarningAlertPayloadIsExact) {
  const Alert alert{.level = Level::warning,
                    .message = "Card in WING SD slot 2 is getting full. Please rotate it.",
                    .component = "audio/backuprecorder"};
  EXPECT_EQ(marshalAlert(alert),
            R"({"level":"warning","msg":"Card in WING SD slot 2 is getting full. Please )"
            R"(rotate it.","component":"audio/backuprecorder"})");
}

TEST(AlertJSON, EveryFieldIsEscapedAndNoneIsLeftOut) {
  const Alert alert{.level = Level::warning, .message = "", .component = "<\n>"};
  EXPECT_EQ(marshalAlert(alert), R"({"level":"warning","msg":"","component":"\u003c\n\u003e"})");
}

}  // namespace
