/*
 * Checks how a translation mod is read from its folder: the rule for folder names, the strict JSON
 * dictionary, the description in mod.toml and the load at start-up that two settings control. The
 * folder tests write a mod named demo under a temporary root, load it and compare the result or
 * the exact error text. Several also check that a refused load leaves the caller's data as it was.
 * The settings belong to the whole process, so tests that change them put fixed values back at the
 * end.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vantor/cvar.h>

#include "core_log_capture.h"
#include "mods/translation_mod/mod_loader.h"
#include "mods/translation_mod/translation.h"

namespace quenmark::translation {
namespace {

namespace fs = std::filesystem;

// Each test gets its own root with an empty demo folder; files that must lie outside the mod go
// next to it.
class ModFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep parallel runs apart, and the removal below clears what an
    // earlier run with the same ID may have left.
    root_ = fs::temp_directory_path() / ("quenmark_mods_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "demo");
  }
  void TearDown() override {
    fs::remove_all(root_);
    // Runs even after a failed ASSERT, so no test inherits a mod or a language; "1" is English
    // here.
    vantor::cvar::SetFlagByName("translation_mod", "");
    vantor::cvar::SetFlagByName("user_language", "1");
  }
  void Write(const fs::path& path, const std::string& text) {
    // Binary mode keeps bytes such as 0xFF and line ends unchanged. The stream closes on return,
    // so the file is complete before it is loaded.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The default name is the one the loader uses when mod.toml has no texts key; a test passing
  // another name must also set that key.
  void WriteMod(const std::string& toml, const std::string& json, const std::string& texts = "textos.json") {
    Write(root_ / "demo" / "mod.toml", toml);
    Write(root_ / "demo" / texts, json);
  }
  // The extra lines follow the [mod] header, so their keys land in that table.
  static std::string Toml(const std::string& extra = "") {
    return "[mod]\ntype = \"translation\"\nbase_language = \"en\"\n" + extra;
  }
  // Takes the mod from the caller, who can then check that the failed load did not change it.
  std::string LoadError(ModInfo& mod) {
    std::string error;
    EXPECT_FALSE(LoadMod(root_ / "demo", mod, error));
    return error;
  }
  fs::path root_;
};

TEST(ModFolderName, AcceptsOnlyShortPlainNames) {
  // The length limit is tested on both sides, 80 passing and 81 failing. Dots are refused
  // anywhere, which covers ".." too, and slashes are refused so that a name stays one folder.
  const std::pair<std::string, bool> names[] = {
      {"demo", true},  {std::string(80, 'a'), true}, {"pt-br_2", true},  {std::string(81, 'a'), false},
      {"", false},     {"my mod", false},            {"pt.br", false},   {"..", false},
      {"a/b", false},  {"ö", false}};
  for (const auto& [name, valid] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsValidModFolderName(name), valid);
  }
}

TEST(DictionaryParse, RefusesEveryMalformedDocument) {
  // "1" and "01" differ as JSON keys but both convert to 1, so they get another message than a
  // repeated "5". 4294967296 is one more than a uint32 holds. A repeated key is reported at any
  // depth, even across separate objects, and outranks the complaint about a nested value. An empty
  // message asks only for some error, since the text is the JSON reader's.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"1": "a", "01": "b"})", "Text IDs must be unique after decimal conversion"},
      {R"({"5": "a", "5": "b"})", "Duplicate translation ID in JSON"},
      {R"({"4294967296": "a"})", "Expected decimal uint32 IDs and string values"},
      {R"({"+1": "a"})", "Expected decimal uint32 IDs and string values"},
      {R"({"-1": "a"})", "Expected decimal uint32 IDs and string values"},
      {R"({"1a": "a"})", "Expected decimal uint32 IDs and string values"},
      {R"({"": "a"})", "Expected decimal uint32 IDs and string values"},
      {R"({"1": 5})", "Expected decimal uint32 IDs and string values"},
      {R"({"1": null})", "Expected decimal uint32 IDs and string values"},
      {R"({"1": {"2": "x"}})", "Expected decimal uint32 IDs and string values"},
      {R"({"1": ["x"]})", "Expected decimal uint32 IDs and string values"},
      {R"({"1": "a\u0000b"})", "Translation contains NUL or exceeds the text limit"},
      {R"(["a"])", "Expected an object with at most 65535 text IDs"},
      {R"([[1]])", "Expected an object with at most 65535 text IDs"},
      {R"([{"2": "x"}])", "Expected an object with at most 65535 text IDs"},
      {R"({"1": {"2": "x", "2": "y"}})", "Duplicate translation ID in JSON"},
      {R"({"2": "a", "1": {"2": "x"}})", "Duplicate translation ID in JSON"},
      {R"({"1": [{"3": "x"}, {"3": "y"}]})", "Duplicate translation ID in JSON"},
      {R"({"1": ["x"], "2": "a",})", ""},  // a syntax error after a nested value: the reader's own message
      {R"("text")", "Expected an object with at most 65535 text IDs"},
      {"{\"1\": \"\xC3\x28\"}", ""},  // invalid UTF-8: the reader's own message
      {R"({"1": "a",})", ""},           // syntax error: the reader's own message
      {"{\"1\": \"a\"} // note", ""},   // no comments
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    // Filled beforehand to show that a failed parse neither clears the dictionary nor leaves half
    // of the new entries in it.
    Dictionary dictionary{{9, "kept"}};
    std::string error;
    EXPECT_FALSE(ParseDictionary(json, dictionary, error));
    if (!message.empty()) {
      EXPECT_EQ(error, message);
    }
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(dictionary, (Dictionary{{9, "kept"}}));
  }
}

TEST(DictionaryParse, StopsAtTheFirstNestedValueOfADeepDocument) {
  // A reader that recursed once per bracket could run out of stack here. The message must be the
  // one for a wrong value, so the parse has to give up at the first bracket after the key.
  const std::string deep = "{\"1\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  Dictionary dictionary;
  std::string error;
  EXPECT_FALSE(ParseDictionary(deep, dictionary, error));
  EXPECT_EQ(error, "Expected decimal uint32 IDs and string values");
  // The same depth without an object around it: the document itself has the wrong type, hence the
  // other message.
  const std::string deep_array = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(ParseDictionary(deep_array, dictionary, error));
  EXPECT_EQ(error, "Expected an object with at most 65535 text IDs");
}

TEST(DictionaryParse, ReadsIdsWithLeadingZerosAndLongTexts) {
  Dictionary dictionary{{9, "old"}};
  std::string error;
  // The longest text allowed; one character more is refused below.
  const std::string long_text(65535, 'x');
  // The first literal ends with the opening quote of the long text, and its closing quote and
  // brace are added after it. 4294967295 is the largest uint32.
  ASSERT_TRUE(ParseDictionary(R"({"007": "Ação", "4294967295": ")" + long_text + "\"}", dictionary, error)) << error;
  // "007" is stored as 7, and entry 9 is gone: a successful parse replaces the whole dictionary
  // instead of adding to it.
  EXPECT_EQ(dictionary, (Dictionary{{7, "Ação"}, {4294967295u, long_text}}));
  EXPECT_FALSE(ParseDictionary("{\"1\": \"" + std::string(65536, 'x') + "\"}", dictionary, error));
  EXPECT_EQ(error, "Translation contains NUL or exceeds the text limit");
  // One byte more than 16 MiB. Blanks alone would be a syntax error, so the size message shows
  // that the length is checked first.
  EXPECT_FALSE(ParseDictionary(std::string(0x1000001, ' '), dictionary, error));
  EXPECT_EQ(error, "Translation JSON is too large");
}

TEST_F(ModFolder, LoadsADescribedMod) {
  WriteMod(Toml("name = \"Demo\"\nversion = \"1.2\"\ntexts = \"de.json\"\n"), R"({"100": "Start!"})", "de.json");
  ModInfo mod;
  std::string error;
  ASSERT_TRUE(LoadMod(root_ / "demo", mod, error)) << error;
  // The ID comes from the folder, the displayed name from mod.toml.
  EXPECT_EQ(mod.id, "demo");
  EXPECT_EQ(mod.name, "Demo");
  EXPECT_EQ(mod.version, "1.2");
  EXPECT_EQ(mod.texts, (Dictionary{{100, "Start!"}}));
}

TEST_F(ModFolder, DefaultsNameAndTextsFile) {
  // A name that is not a string is treated as missing and the folder name is used; it does not
  // refuse the mod. An empty dictionary is valid too.
  WriteMod(Toml("name = 5\n"), R"({})");
  ModInfo mod;
  std::string error;
  ASSERT_TRUE(LoadMod(root_ / "demo", mod, error)) << error;
  EXPECT_EQ(mod.name, "demo");
  EXPECT_EQ(mod.version, "");
  EXPECT_TRUE(mod.texts.empty());
}

TEST_F(ModFolder, RefusesBadDescriptions) {
  // The JSON is valid in each row, so only the description can cause the refusal. Type and
  // language are compared with their case. The texts value must be a plain file name: the doubled
  // escapes give a single backslash in TOML, and the name with a NUL would pass for the existing
  // textos.json if it were cut at that character.
  const std::pair<std::string, std::string> cases[] = {
      {"[mod]\ntype = \"Translation\"\nbase_language = \"en\"\n",
       "This loader requires type=translation and base_language=en"},
      {"[mod]\ntype = \"translation\"\nbase_language = \"EN\"\n",
       "This loader requires type=translation and base_language=en"},
      {"[other]\ntype = \"translation\"\n", "This loader requires type=translation and base_language=en"},
      {Toml("texts = \"sub/x.json\"\n"), "The texts file must be inside the mod folder"},
      {Toml("texts = \"sub\\\\x.json\"\n"), "The texts file must be inside the mod folder"},
      {Toml("texts = \"../x.json\"\n"), "The texts file must be inside the mod folder"},
      {Toml("texts = \".\"\n"), "The texts file must be inside the mod folder"},
      {Toml("texts = \"..\"\n"), "The texts file must be inside the mod folder"},
      {Toml("texts = \"\"\n"), "The texts file must be inside the mod folder"},
      {Toml("texts = \"textos.json\\u0000.evil\"\n"), "The texts file must be inside the mod folder"},
  };
  for (const auto& [toml, message] : cases) {
    SCOPED_TRACE(toml);
    WriteMod(toml, R"({"1": "x"})");
    ModInfo mod;
    mod.id = "untouched";
    EXPECT_EQ(LoadError(mod), message);
    EXPECT_EQ(mod.id, "untouched");
  }
  // The message for broken TOML is the parser's own, so only its presence is checked.
  WriteMod("[mod\n", "{}");
  ModInfo mod;
  EXPECT_FALSE(LoadError(mod).empty());
}

TEST_F(ModFolder, RefusesLinksOversizeAndBadFolderNames) {
  const fs::path outside = root_ / "outside.json";
  // A valid dictionary, so nothing but the link can be the reason for the refusal.
  Write(outside, R"({"1": "secret"})");
  WriteMod(Toml(), "{}");
  fs::remove(root_ / "demo" / "textos.json");
  fs::create_symlink(outside, root_ / "demo" / "textos.json");
  ModInfo mod;
  EXPECT_EQ(LoadError(mod), "Cannot read bounded mod file: " + (root_ / "demo" / "textos.json").string());

  // The link has to go first: writing through it would fill outside.json and leave the link in
  // place.
  fs::remove(root_ / "demo" / "textos.json");
  Write(root_ / "demo" / "textos.json", std::string(0x1000001, ' '));
  EXPECT_EQ(LoadError(mod), "Cannot read bounded mod file: " + (root_ / "demo" / "textos.json").string());

  // The oversized textos.json is still there, yet the error names mod.toml, which shows that the
  // description is read first.
  fs::remove(root_ / "demo" / "mod.toml");
  Write(root_ / "real.toml", Toml());
  fs::create_symlink(root_ / "real.toml", root_ / "demo" / "mod.toml");
  EXPECT_EQ(LoadError(mod), "Cannot read bounded mod file: " + (root_ / "demo" / "mod.toml").string());

  // Both files in this folder are plain and valid; only the folder itself is reached through a
  // link, and that is refused too.
  fs::create_directories(root_ / "elsewhere");
  Write(root_ / "elsewhere" / "mod.toml", Toml());
  Write(root_ / "elsewhere" / "textos.json", "{}");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
  std::string error;
  EXPECT_FALSE(LoadMod(root_ / "linked", mod, error));
  EXPECT_EQ(error, "Cannot read bounded mod file: " + (root_ / "linked" / "mod.toml").string());

  // This folder does not exist either, but the message is about the name, so the name is checked
  // before the files.
  EXPECT_FALSE(LoadMod(root_ / "no.dots", mod, error));
  EXPECT_EQ(error, "Invalid translation mod folder name");
  EXPECT_FALSE(LoadMod(root_ / "missing", mod, error));
  EXPECT_EQ(error, "Cannot read bounded mod file: " + (root_ / "missing" / "mod.toml").string());
}

TEST_F(ModFolder, StartUpLoadNeedsEnglishAndAValidName) {
  // The TOML escape puts a control character into the name, which the log has to print as visible
  // text.
  WriteMod(Toml("name = \"Demo\\u0001\"\n"), R"({"1": "x"})");
  quenmark::testing::CoreLogCapture log;
  ModInfo mod;
  ASSERT_TRUE(vantor::cvar::SetFlagByName("translation_mod", "demo"));
  ASSERT_TRUE(vantor::cvar::SetFlagByName("user_language", "2"));
  // The mod itself is fine and loads below once the language is "1"; only the language stops it
  // here.
  EXPECT_FALSE(LoadConfiguredMod(root_, mod));
  EXPECT_EQ(log.Matching("[translation] demo requires English as the game language; original texts retained").size(),
            1u);
  EXPECT_TRUE(mod.texts.empty());

  ASSERT_TRUE(vantor::cvar::SetFlagByName("user_language", "1"));
  EXPECT_TRUE(LoadConfiguredMod(root_, mod));
  // The doubled backslash makes this the four characters \x01, not the control byte. The path that
  // follows in the log is left out because it changes with each run.
  const auto loaded = log.Matching("[translation] loaded Demo\\x01 (demo) with 1 text IDs from ");
  EXPECT_EQ(loaded.size(), 1u);

  ASSERT_TRUE(vantor::cvar::SetFlagByName("translation_mod", "bad name"));
  EXPECT_FALSE(LoadConfiguredMod(root_, mod));
  EXPECT_EQ(log.Matching("[translation] invalid mod folder name: bad name").size(), 1u);

  // A valid name without a folder gets past the name check and fails at reading the file.
  ASSERT_TRUE(vantor::cvar::SetFlagByName("translation_mod", "absent"));
  EXPECT_FALSE(LoadConfiguredMod(root_, mod));
  EXPECT_EQ(log.Matching("[translation] cannot load absent: Cannot read bounded mod file: ").size(), 1u);

  // The parser quotes a byte that is no UTF-8: the log line carries U+FFFD.
  WriteMod(Toml(), "{\"1\": \"a\xFF\"}");
  ASSERT_TRUE(vantor::cvar::SetFlagByName("translation_mod", "demo"));
  EXPECT_FALSE(LoadConfiguredMod(root_, mod));
  const auto refused = log.Matching("[translation] cannot load demo: ");
  ASSERT_EQ(refused.size(), 1u);
  // The raw byte must be gone; the next check finds its replacement, EF BF BD in UTF-8, right
  // after the "a".
  EXPECT_EQ(refused[0].find('\xFF'), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("a\xEF\xBF\xBD"), std::string::npos) << refused[0];
}

TEST(TranslationModSetting, IsARestartSettingInMods) {
  const vantor::cvar::FlagEntry* entry = vantor::cvar::GetFlagInfo("translation_mod");
  // Must stop the test on null, since the entry is used right after.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->category, "Mods");
  EXPECT_EQ(entry->type, vantor::cvar::FlagType::kString);
  EXPECT_EQ(entry->lifecycle, vantor::cvar::Lifecycle::kRequiresRestart);
  // The setting takes any text, blanks included; the folder name is checked when the mod is
  // loaded, not here.
  EXPECT_TRUE(vantor::cvar::SetFlagByName("translation_mod", " any text "));
  EXPECT_EQ(vantor::cvar::GetFlagByName("translation_mod"), " any text ");
  // This test has no fixture to reset the setting for the tests after it.
  vantor::cvar::SetFlagByName("translation_mod", "");
}

}  // namespace
}  // namespace quenmark::translation
