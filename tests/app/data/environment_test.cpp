/*
 * Checks how the surroundings of the process are read into one snapshot and which path texts the
 * data layer accepts. The snapshot tests hand ReadEnvironment two readers backed by an in-memory
 * object, so both the values and the sequence of reads can be compared; one test leaves the
 * readers out and goes through the real process environment. Success arrives as a filled optional
 * and failure as an empty one with a text, so the optional is asserted before it is read through.
 * The path tests call the helpers directly and compare their failure texts.
 */
#include "data/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <vector>

#include "test_folder.h"

namespace quenmark::data {
namespace {

using testing::FailureOf;

// Stands in for the process. Both readers capture this, so the object has to outlive them and must
// not be moved while they are in use. A name missing from values reads as unset, while a name
// mapped to "" reads as set but empty; the tests depend on that difference.
struct FakeEnvironment {
  std::map<std::string, std::string> values;
  std::vector<std::string> asked;
  int home_calls = 0;

  VariableReader Reader() {
    return [this](const std::string& name) -> std::optional<std::string> {
      // Noted before the lookup, so names that turn out to be unset are part of the recorded order
      // too.
      asked.push_back(name);
      auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }
  HomeReader Home() {
    return [this] {
      ++home_calls;
      return std::filesystem::path("/profile/player");
    };
  }
};

TEST(ReadEnvironment, InjectedReadersAreTheOnlySourceAndAreReadInOrder) {
  FakeEnvironment fake;
  // Six of the nine names asked for have a value. XDG_CACHE_HOME, XDG_CONFIG_HOME and
  // VANTOR_USER_DATA_ROOT are left unset on purpose.
  fake.values = {{"HOME", "/home/player"},        {"APPIMAGE", "/opt/app/Game.AppImage"},
                 {"XDG_DATA_HOME", "/xdg/data"},  {"XDG_STATE_HOME", "relative/state"},
                 {"VANTOR_DATA_ROOT", ""},        {"VANTOR_CACHE_ROOT", "/cache"}};
  // The dot is dropped, bin/.. cancels out and no trailing slash stays behind, which gives
  // "/game".
  EnvironmentResult result = ReadEnvironment("/game/./bin/..", fake.Reader(), fake.Home());
  ASSERT_TRUE(result.environment) << result.error;
  const Environment& environment = *result.environment;
  EXPECT_TRUE(result.error.empty());
  EXPECT_EQ(environment.platform, Platform::Windows);
  EXPECT_EQ(environment.install_dir, "/game");
  EXPECT_EQ(environment.home_dir, "/home/player");
  // HOME is absolute, so the profile lookup must not run at all; calling it and dropping the
  // answer would show up as 1.
  EXPECT_EQ(fake.home_calls, 0);
  EXPECT_EQ(environment.appimage, "/opt/app/Game.AppImage");
  EXPECT_EQ(environment.xdg_data_home, "/xdg/data");
  // For the XDG texts, unset and empty both end as "". The root variables below keep the two apart
  // through an optional.
  EXPECT_EQ(environment.xdg_cache_home, "");
  EXPECT_EQ(environment.xdg_config_home, "");
  EXPECT_EQ(environment.xdg_state_home, "relative/state");  // kept exactly as read
  ASSERT_TRUE(environment.data_root_env.has_value());
  EXPECT_EQ(*environment.data_root_env, "");
  EXPECT_FALSE(environment.user_data_root_env.has_value());
  EXPECT_EQ(environment.cache_root_env, std::optional<std::string>("/cache"));
  EXPECT_FALSE(environment.working_dir.empty());
  // The comparison is exact, so an extra, repeated or reordered read fails here as well.
  const std::vector<std::string> order = {"HOME",           "APPIMAGE",          "XDG_DATA_HOME",
                                          "XDG_CACHE_HOME", "XDG_CONFIG_HOME",   "XDG_STATE_HOME",
                                          "VANTOR_DATA_ROOT", "VANTOR_USER_DATA_ROOT", "VANTOR_CACHE_ROOT"};
  EXPECT_EQ(fake.asked, order);
}

TEST(ReadEnvironment, HomeFallsBackToTheProfileUnlessAbsolute) {
  struct Case {
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {std::nullopt, "/profile/player"},
      {"", "/profile/player"},
      {"relative/home", "/profile/player"},
      {"/home/./player/", "/home/./player/"},  // as written, not normalised
  };
  for (const Case& c : cases) {
    FakeEnvironment fake;
    // An unset case leaves the key out altogether; storing "" would only repeat the second case.
    if (c.home) fake.values["HOME"] = *c.home;
    EnvironmentResult result = ReadEnvironment("/game", fake.Reader(), fake.Home());
    ASSERT_TRUE(result.environment) << result.error;
    // Paths compare element by element, and both the dot and the trailing slash count as elements,
    // so a normalised "/home/player" would not match the last case.
    EXPECT_EQ(result.environment->home_dir, c.expected) << c.home.value_or("(unset)");
  }
}

TEST(ReadEnvironment, FailuresEndTheSnapshotWithTheirText) {
  FakeEnvironment fake;
  EnvironmentResult relative = ReadEnvironment("game/bin", fake.Reader(), fake.Home());
  EXPECT_FALSE(relative.environment);
  EXPECT_EQ(relative.error, "Installation directory is unavailable or not absolute");

  // The length of 13 covers 9 characters, the NUL and 3 more. Without it the string would end at
  // the NUL and become the valid path "/home/pla".
  fake.values["HOME"] = std::string("/home/pla\0yer", 13);
  EnvironmentResult nul = ReadEnvironment("/game", fake.Reader(), fake.Home());
  EXPECT_FALSE(nul.environment);
  EXPECT_EQ(nul.error, "Empty path or embedded NUL in data location");

  // An exception from a reader does not escape ReadEnvironment; its message becomes the error
  // text.
  EnvironmentResult thrown = ReadEnvironment(
      "/game", [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("reader broke"); },
      fake.Home());
  EXPECT_FALSE(thrown.environment);
  EXPECT_EQ(thrown.error, "reader broke");
}

TEST(ReadEnvironment, DefaultReadersUseTheProcessEnvironment) {
  ::setenv("VANTOR_USER_DATA_ROOT", "/from/process", 1);
  ::setenv("VANTOR_CACHE_ROOT", "", 1);
  ::unsetenv("VANTOR_DATA_ROOT");
  // The variables are removed right after this call and before the assertion, because a failing
  // ASSERT returns at once and would leave them set for later tests.
  EnvironmentResult result = ReadEnvironment("/game");
  ::unsetenv("VANTOR_USER_DATA_ROOT");
  ::unsetenv("VANTOR_CACHE_ROOT");
  ASSERT_TRUE(result.environment) << result.error;
  EXPECT_EQ(result.environment->user_data_root_env, std::optional<std::string>("/from/process"));
  EXPECT_EQ(result.environment->cache_root_env, std::optional<std::string>(""));
  EXPECT_FALSE(result.environment->data_root_env.has_value());
  EXPECT_TRUE(IsAbsolutePath(result.environment->working_dir));
  EXPECT_FALSE(ReadEnvironmentVariable("QUENMARK_SURELY_UNSET_VARIABLE").has_value());
}

TEST(PathRules, AbsoluteNeedsARootAndDriveRelativeTextsAreNot) {
  struct Case {
    const char* text;
    bool absolute;
    bool root_name;
  };
  // The leading slash decides what is absolute here. A drive prefix is reported separately as a
  // root name and makes neither "C:data" nor "C:/data" absolute.
  const Case cases[] = {
      {"/game", true, false},   {"game", false, false},   {"", false, false},
      {"C:data", false, true},  {"C:/data", false, true}, {"./game", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.text), c.absolute) << c.text;
    EXPECT_EQ(HasRootName(c.text), c.root_name) << c.text;
  }
  // The result is normalised as well as checked. The second argument only serves to begin the
  // failure text.
  EXPECT_EQ(RequireAbsolute("/game/./bin/../data/", "Canonical path"), "/game/data");
  EXPECT_EQ(FailureOf([] { RequireAbsolute("C:data", "TOML path base"); }),
            "TOML path base is unavailable or not absolute");
  EXPECT_EQ(FailureOf([] { RequireAbsolute("", "User home"); }), "User home is unavailable or not absolute");
}

TEST(PathRules, LocationTextsAreConvertedUnchangedOrRefused) {
  EXPECT_EQ(PathFromLocationText("some/./where"), "some/./where");
  EXPECT_EQ(FailureOf([] { PathFromLocationText(""); }), "Empty path or embedded NUL in data location");
  EXPECT_EQ(FailureOf([] { PathFromLocationText(std::string("a\0b", 3)); }),
            "Empty path or embedded NUL in data location");
  // The byte 0xff never occurs in UTF-8. Only the fact of a failure is checked, not its wording.
  EXPECT_NE(FailureOf([] { PathFromLocationText("bad\xff"); }), "");
  EXPECT_EQ(Utf8Path(PathFromLocationText("Sp\xc3\xa4ter")), "Sp\xc3\xa4ter");
}

}  // namespace
}  // namespace quenmark::data
