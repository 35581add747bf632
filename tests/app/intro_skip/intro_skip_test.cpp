#include <string>

#include <gtest/gtest.h>
#include <vantor/cvar.h>

#include "core_log_capture.h"
#include "intro_skip/intro_skip_settings.h"
#include "title_routines.h"

namespace quenmark::testing {
namespace {

class IntroSkip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vantor::cvar::SetFlagByName("skip_intro_videos", "true")); }
  void TearDown() override { vantor::cvar::SetFlagByName("skip_intro_videos", "false"); }
  CoreLogCapture log_;
};

TEST_F(IntroSkip, SkipsExactlyTheThreeVideosInAnyCaseBehindEitherSeparator) {
  struct Case {
    std::string name;
    bool skipped;
  };
  const Case cases[] = {
      {"halvane.bik", true},
      {"game:\\media\\HALVANE.BIK", true},
      {"d:/video/Logo_Corpo_US.bik", true},
      {"a\\b/logo_corpo_emea.bik", true},
      {"logo_corpo_emea.bik2", false},
      {"logo_corpo_usa.bik", false},
      {"halvane.bik.bak", false},
      {"game:\\media\\halvane.wmv", false},
      {"xhalvane.bik", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t result = OpenThroughHook(c.name);
    if (c.skipped) {
      EXPECT_EQ(result, 0xFFFFFFFFu);
      EXPECT_EQ(Routines().opens, 0);
      EXPECT_EQ(Routines().statuses, std::vector<uint32_t>{0xC0000035u});
      EXPECT_EQ(Routines().last_error, 80u);
    } else {
      EXPECT_EQ(result, 0x1234u);
      EXPECT_EQ(Routines().opens, 1);
      EXPECT_TRUE(Routines().statuses.empty());
    }
  }
}

TEST_F(IntroSkip, LogsTheWholeLowerCasedName) {
  OpenThroughHook("GAME:\\Media\\Halvane.bik");
  EXPECT_EQ(log_.Matching("intro video skipped"),
            std::vector<std::string>{"[quenmark] intro video skipped: game:\\media\\halvane.bik"});
}

TEST_F(IntroSkip, CutsTheNameAt260Bytes) {
  const std::string video = "\\halvane.bik";
  EXPECT_EQ(OpenThroughHook(std::string(260 - video.size(), 'a') + video), 0xFFFFFFFFu);
  EXPECT_EQ(OpenThroughHook(std::string(261 - video.size(), 'a') + video), 0x1234u);
  EXPECT_EQ(Routines().opens, 1);
}

TEST_F(IntroSkip, OpensEverythingWhileTheSettingIsOff) {
  ASSERT_TRUE(vantor::cvar::SetFlagByName("skip_intro_videos", "false"));
  EXPECT_EQ(OpenThroughHook("halvane.bik"), 0x1234u);
  EXPECT_EQ(Routines().opens, 1);
  EXPECT_TRUE(log_.Matching("intro video skipped").empty());
}

TEST(IntroSkipSetting, ReadsItsTextForms) {
  const vantor::cvar::FlagEntry* entry = vantor::cvar::GetFlagInfo("skip_intro_videos");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->category, "quenmark");
  EXPECT_EQ(entry->default_text, "false");
  EXPECT_EQ(entry->type, vantor::cvar::FlagType::kBool);
  const std::pair<const char*, bool> texts[] = {{"1", true},     {"yes", true}, {"true", true}, {"TRUE", false},
                                                {"on", false},   {"0", false},  {"", false},    {"Yes", false}};
  for (const auto& [text, value] : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(vantor::cvar::SetFlagByName("skip_intro_videos", text));
    EXPECT_EQ(intro_skip::SkipIntroVideos().load(), value);
    EXPECT_EQ(vantor::cvar::GetFlagByName("skip_intro_videos"), value ? "true" : "false");
  }
  vantor::cvar::SetFlagByName("skip_intro_videos", "false");
}

}  // namespace
}  // namespace quenmark::testing
