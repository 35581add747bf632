#include <gtest/gtest.h>
#include <vantor/cvar.h>

#include "intro_skip/intro_skip.h"
#include "title_routines.h"

namespace quenmark::testing {
namespace {

// Once the in-game settings set the override it decides, whatever the setting.
TEST(IntroSkipOverride, DecidesBothWaysAgainstTheSetting) {
  ASSERT_TRUE(vantor::cvar::SetFlagByName("skip_intro_videos", "true"));
  intro_skip::SetOverride(false);
  EXPECT_EQ(OpenThroughHook("logo_corpo_us.bik"), 0x1234u);
  EXPECT_EQ(Routines().opens, 1);

  ASSERT_TRUE(vantor::cvar::SetFlagByName("skip_intro_videos", "false"));
  intro_skip::SetOverride(true);
  EXPECT_EQ(OpenThroughHook("logo_corpo_us.bik"), 0xFFFFFFFFu);
  EXPECT_EQ(Routines().opens, 0);
  EXPECT_EQ(Routines().last_error, 80u);
}

}  // namespace
}  // namespace quenmark::testing
