#include "logging/log_text.h"

#include <gtest/gtest.h>

namespace quenmark {
namespace {

TEST(LogText, InvalidUtf8IsReplacedAndControlsAreEscaped) {
  EXPECT_EQ(EscapeControls("a\xFF\x01" "b\xC3\xA9\\"), "a\xEF\xBF\xBD\\x01b\xC3\xA9\\x5C");
  EXPECT_EQ(EscapeControls("\xC3"), "\xEF\xBF\xBD") << "a sequence cut at the end";
  // A name that would end the line and begin a forged one stays on its line.
  EXPECT_EQ(EscapeControls("Game\n[quenmark] Data root: /x\r\t\x7F"),
            "Game\\x0A[quenmark] Data root: /x\\x0D\\x09\\x7F");
}

}  // namespace
}  // namespace quenmark
