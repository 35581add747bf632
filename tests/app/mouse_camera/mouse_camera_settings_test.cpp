/*
 * Checks the two mouse camera settings through the runtime's flag registry, by name, and through
 * the storage accessors that the program's own code can read. The flags belong to the whole
 * process, so a test that changes them puts the defaults back for the tests that follow.
 */
#include "mouse_camera/mouse_camera_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MouseCameraSettings, RegisteredWithTheirDefaultsAndTexts) {
  const vantor::cvar::FlagEntry* direct = vantor::cvar::GetFlagInfo("mouse_camera_direct");
  const vantor::cvar::FlagEntry* trace = vantor::cvar::GetFlagInfo("mouse_camera_trace");
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(direct->type, vantor::cvar::FlagType::kBool);
  EXPECT_EQ(direct->category, "quenmark");
  EXPECT_EQ(direct->default_text, "true");
  EXPECT_EQ(direct->lifecycle, vantor::cvar::Lifecycle::kLive);
  EXPECT_EQ(direct->description,
            "The mouse turns the exploration camera itself, at a fixed angle per pixel, instead of standing in for "
            "the right stick");
  EXPECT_EQ(trace->category, "quenmark");
  EXPECT_EQ(trace->default_text, "false");
  EXPECT_EQ(trace->description, "Log each mouse turn of the camera (motion, offset and angles), up to 2000 lines");

  EXPECT_TRUE(vantor::cvar::Query<bool>("mouse_camera_direct"));
  EXPECT_FALSE(vantor::cvar::Query<bool>("mouse_camera_trace"));
  EXPECT_TRUE(FLAGS_mouse_camera_direct_storage_());
  EXPECT_FALSE(FLAGS_mouse_camera_trace_storage_());
}

// Only the exact lower-case "true" and "yes" and the digit "1" turn a flag on. Any other text in
// the table, even "TRUE" or an empty one, is accepted and turns it off, so a true result from
// SetFlagByName does not show that the text was understood.
TEST(MouseCameraSettings, TextFormsAreExactAndNeverRefused) {
  struct Case {
    const char* text;
    bool value;
  };
  const Case cases[] = {{"true", true}, {"yes", true}, {"1", true},  {"TRUE", false}, {"on", false},
                        {"0", false},   {"", false},   {"Yes", false}, {"false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* name : {"mouse_camera_direct", "mouse_camera_trace"}) {
      ASSERT_TRUE(vantor::cvar::SetFlagByName(name, c.text));
      // Reading back gives the normal form, so "yes" and "1" come back as "true".
      EXPECT_EQ(vantor::cvar::GetFlagByName(name), c.value ? "true" : "false");
    }
    EXPECT_EQ(FLAGS_mouse_camera_direct_storage_(), c.value);
  }
  vantor::cvar::SetFlagByName("mouse_camera_direct", "true");
  vantor::cvar::SetFlagByName("mouse_camera_trace", "false");
}

}  // namespace
