/*
 * Tests the registry of named settings, in which a registrar ties a name to a variable and the
 * registry reads and writes that variable as text. Values arrive from the command line, the
 * environment, a TOML file or a call at run time, and the source decides whether a later one may
 * replace an earlier one. The registry is shared by the whole process, so each test registers
 * flags under names of its own and relies on the registrars to remove them. Other tests cover
 * parsing, refused values, change callbacks and reads from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantor/cvar.h"

namespace vantor::cvar {
namespace {

// A text flag registered for one test, under a name of its own.
struct TextFlag {
  // The entry keeps the address of value, so an object of this type must stay where it was
  // created.
  explicit TextFlag(std::string name, std::string initial = "default")
      : value(std::move(initial)), registrar(MakeStringEntry(std::move(name), "Test", "test flag", &value)) {}
  // Must be declared before registrar: it is then set when the entry is made, and outlives the
  // registrar, which removes the entry first.
  std::string value;
  FlagRegistrar registrar;
};

// The process id keeps runs apart. The temporary stream closes at the end of its statement, so the
// text is on disk before the path is returned.
std::filesystem::path WriteConfig(const std::string& name, const std::string& text) {
  auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(path) << text;
  return path;
}

// Each case supplies the same flag from a different set of sources and names the one that must
// win: command line over environment, environment over file, file over default.
TEST(Cvar, PrecedenceCommandLineEnvironmentFileDefault) {
  struct Case {
    const char* name;
    bool command_line;
    bool environment;
    bool file;
    const char* expected;
    Source source;
  };
  const Case cases[] = {
      {"precedence_none", false, false, false, "default", Source::kDefault},
      {"precedence_file", false, false, true, "file", Source::kConfig},
      {"precedence_env_file", false, true, true, "env", Source::kEnvironment},
      {"precedence_env", false, true, false, "env", Source::kEnvironment},
      {"precedence_cmd_file", true, false, true, "cmd", Source::kCommandLine},
      {"precedence_all", true, true, true, "cmd", Source::kCommandLine},
      {"precedence_cmd_env", true, true, false, "cmd", Source::kCommandLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered before Init, which can apply a setting only to a flag it knows.
    TextFlag flag(c.name);
    std::vector<std::string> arguments = {"quenmark"};
    if (c.command_line) {
      arguments.push_back(std::string("--") + c.name + "=cmd");
    }
    // The variable's name is derived from the flag's name by the same function the registry
    // offers, not spelled out here.
    const std::string variable = EnvironmentName(c.name);
    if (c.environment) {
      ::setenv(variable.c_str(), "env", 1);
    }
    // The order of start-up: command line, environment, then the file.
    Init(arguments);
    ApplyEnvironment();
    if (c.file) {
      const auto path = WriteConfig(c.name, std::string(c.name) + " = \"file\"\n");
      // Loading succeeds even where the file's value loses; with all three sources present the
      // flag stays "cmd".
      EXPECT_TRUE(LoadConfig(path.string()));
      std::filesystem::remove(path);
    }
    ::unsetenv(variable.c_str());
    // The variable and the file are gone by now, so these checks see what was stored when the
    // sources were applied.
    EXPECT_EQ(GetFlagByName(c.name), c.expected);
    EXPECT_EQ(flag.value, c.expected);
    EXPECT_EQ(GetFlagSource(c.name), c.source);
    EXPECT_EQ(HasNonDefaultValue(c.name), std::string(c.expected) != "default");

    // A change at run time (a menu) applies over every source.
    EXPECT_TRUE(SetFlagByName(c.name, "menu"));
    EXPECT_EQ(flag.value, "menu");
    EXPECT_EQ(GetFlagSource(c.name), Source::kRuntime);

    // Back to the start: the default value from the default source, so a
    // file can set it again.
    ResetFlagsToDefaults();
    EXPECT_EQ(flag.value, "default");
    EXPECT_EQ(GetFlagSource(c.name), Source::kDefault);
    EXPECT_FALSE(HasNonDefaultValue(c.name));
    // The file's value is accepted because the reset put the source back to the default as well as
    // the value.
    EXPECT_TRUE(SetFlagByName(c.name, "file", Source::kConfig));
    EXPECT_EQ(flag.value, "file");
  }
}

TEST(Cvar, ConfigFileTypesAndBadFiles) {
  bool on = false;
  int32_t count = 0;
  double ratio = 0;
  FlagRegistrar a(MakeBoolEntry("config_bool", "Test", "", &on));
  FlagRegistrar b(MakeInt32Entry("config_int", "Test", "", &count));
  FlagRegistrar c(MakeDoubleEntry("config_double", "Test", "", &ratio));
  // Mixes valid keys with an unknown one, which must not make the load fail, and a second
  // config_int inside a table, whose 7 must not replace -42.
  const auto path = WriteConfig("types",
                                "config_bool = true\nconfig_int = -42\nconfig_double = 2.5\n"
                                "unknown_key = 1\n[controls]\nconfig_int = 7\n");
  EXPECT_TRUE(LoadConfig(path.string()));
  EXPECT_TRUE(on);
  EXPECT_EQ(count, -42);  // keys inside tables belong to other readers
  EXPECT_DOUBLE_EQ(ratio, 2.5);
  std::filesystem::remove(path);

  // The second equals sign is a syntax error, so the load fails as a whole and count keeps its
  // earlier value.
  const auto broken = WriteConfig("broken", "config_int = = 3\n");
  EXPECT_FALSE(LoadConfig(broken.string()));
  EXPECT_EQ(count, -42);
  std::filesystem::remove(broken);
  EXPECT_FALSE(LoadConfig("/nonexistent/quenmark.toml"));
}

TEST(Cvar, ValueFamilies) {
  bool flag_bool = false;
  uint32_t flag_u32 = 0;
  int32_t flag_i32 = 0;
  std::string flag_text = "dlc";
  FlagRegistrar r1(MakeBoolEntry("family_bool", "Test", "", &flag_bool));
  FlagRegistrar r2(MakeUint32Entry("family_u32", "Test", "", &flag_u32));
  FlagRegistrar r3(MakeInt32Entry("family_i32", "Test", "", &flag_i32));
  FlagRegistrar r4(MakeStringEntry("family_text", "Test", "", &flag_text));

  struct BoolCase {
    const char* text;
    bool expected;
  };
  // Exactly "1", "yes" and "true" mean true. Other text, in other case or with a space in front,
  // is still accepted but means false, so setting a bool does not fail here.
  for (const BoolCase& c : {BoolCase{"1", true}, {"yes", true}, {"true", true}, {"TRUE", false},
                            {"True", false}, {"on", false}, {"", false}, {" true", false}}) {
    // Starts from the opposite value, so the check proves that the call really assigned something.
    flag_bool = !c.expected;
    EXPECT_TRUE(SetFlagByName("family_bool", c.text)) << c.text;
    EXPECT_EQ(flag_bool, c.expected) << c.text;
    EXPECT_EQ(GetFlagByName("family_bool"), c.expected ? "true" : "false");
  }

  struct U32Case {
    const char* text;
    bool accepted;
    uint32_t expected;
  };
  // Unsigned parsing takes the leading digits, so "123abc" gives 123. A sign, a leading space,
  // empty text or 4294967296, one past the largest value, is refused.
  for (const U32Case& c : {U32Case{"123abc", true, 123}, {"4294967295", true, 4294967295u},
                           {"0", true, 0}, {"-1", false, 77}, {"4294967296", false, 77},
                           {"", false, 77}, {" 5", false, 77}, {"+5", false, 77}}) {
    // 77 stands for the old value, which a refused text must leave in place.
    flag_u32 = 77;
    EXPECT_EQ(SetFlagByName("family_u32", c.text), c.accepted) << c.text;
    EXPECT_EQ(flag_u32, c.expected) << c.text;
  }
  flag_u32 = 0;
  EXPECT_EQ(GetFlagByName("family_u32"), "0");

  EXPECT_TRUE(SetFlagByName("family_i32", "-2147483648"));
  EXPECT_EQ(flag_i32, INT32_MIN);
  // Unlike the unsigned flag, the signed one refuses trailing letters. The next text is one past
  // INT32_MAX.
  EXPECT_FALSE(SetFlagByName("family_i32", "12x"));
  EXPECT_FALSE(SetFlagByName("family_i32", "2147483648"));
  EXPECT_EQ(flag_i32, INT32_MIN);

  // The default text was taken from the variable when the flag was registered, so later changes do
  // not affect it. Empty text is a valid value for a text flag.
  EXPECT_EQ(GetFlagInfo("family_text")->default_text, "dlc");
  EXPECT_TRUE(SetFlagByName("family_text", ""));
  EXPECT_EQ(flag_text, "");

  // An unknown name is reported by false, a null entry or empty text, so a caller that
  // dereferences GetFlagInfo must know that the flag exists.
  EXPECT_FALSE(SetFlagByName("no_such_flag", "1"));
  EXPECT_EQ(GetFlagInfo("no_such_flag"), nullptr);
  EXPECT_EQ(GetFlagByName("no_such_flag"), "");
}

TEST(Cvar, RegistrarOwnershipAndBuilders) {
  std::string first = "first";
  std::string second = "second";
  // Held in an optional so that the registrar can be destroyed in the middle of the test.
  std::optional<FlagRegistrar> original;
  original.emplace(MakeStringEntry("owned_flag", "Test", "", &first));
  EXPECT_EQ(original->name(), "owned_flag");
  {
    // A second registration of the name is refused and removes nothing.
    FlagRegistrar refused(MakeStringEntry("owned_flag", "Test", "", &second));
    // An empty name marks a registrar that owns nothing. Its destructor runs at the end of this
    // block, and the first registration must survive it.
    EXPECT_TRUE(refused.name().empty());
  }
  EXPECT_EQ(GetFlagByName("owned_flag"), "first");

  {
    FlagRegistrar moved(std::move(*original));
    // The move hands the entry over, and the emptied name is what stops the old registrar from
    // removing it.
    EXPECT_TRUE(original->name().empty());
    original.reset();  // the moved-from registrar removes nothing
    EXPECT_NE(GetFlagInfo("owned_flag"), nullptr);
  }
  // The new owner went out of scope with the block and took the entry with it.
  EXPECT_EQ(GetFlagInfo("owned_flag"), nullptr);

  double scale = 1.0;
  std::string mode = "a";
  // The builder calls are chained on a temporary registrar, whose result initialises ranged; the
  // limits belong to the entry and are checked on each later set.
  FlagRegistrar ranged = FlagRegistrar(MakeDoubleEntry("ranged_flag", "Test", "", &scale))
                             .lifecycle(Lifecycle::kSessionOnly)
                             .range(1.0, 4.0);
  FlagRegistrar listed = FlagRegistrar(MakeStringEntry("listed_flag", "Test", "", &mode)).allowed({"a", "b"});
  EXPECT_EQ(GetFlagInfo("ranged_flag")->lifecycle, Lifecycle::kSessionOnly);
  EXPECT_TRUE(SetFlagByName("ranged_flag", "2.5"));
  EXPECT_FALSE(SetFlagByName("ranged_flag", "4.5"));
  // NaN compares false with both limits, so a check that merely looks for values below 1 or above
  // 4 would let it through.
  EXPECT_FALSE(SetFlagByName("ranged_flag", "nan"));
  EXPECT_DOUBLE_EQ(scale, 2.5);
  EXPECT_TRUE(SetFlagByName("listed_flag", "b"));
  EXPECT_FALSE(SetFlagByName("listed_flag", "c"));
  EXPECT_EQ(mode, "b");
}

// The program's name is skipped, a setting is split at its first equals sign, so --init_flag=a=b
// gives "a=b", and a bare "--" ends the settings. What follows it is positional even if it looks
// like a flag.
TEST(Cvar, InitReturnsPositionalArguments) {
  TextFlag flag("init_flag");
  bool switch_value = false;
  FlagRegistrar r(MakeBoolEntry("init_switch", "Test", "", &switch_value));
  const auto positional =
      Init({"quenmark", "game.iso", "--init_flag=a=b", "--unknown_flag=1", "--init_switch", "--", "--init_flag=x"});
  EXPECT_EQ(positional, (std::vector<std::string>{"game.iso", "--init_flag=x"}));
  EXPECT_EQ(flag.value, "a=b");
  EXPECT_TRUE(switch_value);
  EXPECT_EQ(UnknownCommandLineFlags(), std::vector<std::string>{"unknown_flag"});
  // Given a line, the function checks that line instead of the last Init. "-x" has a single dash
  // and is not a flag, and elements after "--" are not looked at.
  EXPECT_EQ(UnknownCommandLineFlags({"quenmark", "--unknown_flag=1", "-x", "--init_switch", "--data-root", "--",
                                     "--after_the_end"}),
            (std::vector<std::string>{"unknown_flag", "data-root"}));
  Init({"quenmark", "--init_flag=c"});
  EXPECT_TRUE(UnknownCommandLineFlags().empty()) << "each start is read anew";
}

// A flag that takes a value reads the next element as its value ("--data_root D" is
// "--data_root=D") unless that element begins with "--": then, as when it is last on the
// line, the flag has no value, is refused and said, and the next element is read as a
// setting of its own. A truth value alone is true and leaves the next element
// positional; unknown flags, the help check and ReadCommandLine read the elements the
// same way.
TEST(Cvar, AValueFlagTakesTheNextElementAsItsValue) {
  TextFlag flag("two_word_flag");
  TextFlag other("two_word_other");
  bool switch_value = false;
  FlagRegistrar r(MakeBoolEntry("two_word_switch", "Test", "", &switch_value));
  // "D" is used up as the text flag's value, while "game.iso" stays positional because a bool does
  // not take the next element.
  const auto positional = Init({"quenmark", "--two_word_flag", "D", "--two_word_switch", "game.iso"});
  EXPECT_EQ(flag.value, "D");
  EXPECT_TRUE(switch_value);
  EXPECT_EQ(positional, std::vector<std::string>{"game.iso"});

  // In each line two_word_flag has no value. The other columns tell which flags are then reported
  // as unknown, and what two_word_other holds if the following element was read as a setting of
  // its own.
  const struct {
    std::vector<std::string> line;
    std::vector<std::string> unknown;
    std::string other;  // two_word_other afterwards
  } without_value[] = {
      {{"quenmark", "--two_word_flag"}, {}, ""},
      {{"quenmark", "--two_word_flag", "--unknown_one"}, {"unknown_one"}, ""},
      {{"quenmark", "--two_word_flag", "--two_word_other=E"}, {}, "E"},
      {{"quenmark", "--two_word_flag", "--two_word_other", "F"}, {}, "F"},
      {{"quenmark", "--two_word_flag", "--", "G"}, {}, ""},
  };
  for (const auto& c : without_value) {
    SCOPED_TRACE(c.line.size() > 2 ? c.line[2] : "last");
    // Cleared because Init does not reset flags, so a value from the previous line would remain.
    other.value.clear();
    // The list of refused values grows over the life of the process, so the test measures from its
    // present length.
    const std::size_t before = RefusedValues().size();
    testing::internal::CaptureStderr();
    Init(c.line);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(flag.value, "D") << "a missing value changes nothing";
    EXPECT_NE(said.find("vantor: --two_word_flag needs a value (--two_word_flag=value or --two_word_flag value); it is "
                        "ignored"),
              std::string::npos)
        << said;
    ASSERT_EQ(RefusedValues().size(), before + 1);
    // rfind with position 0 tests whether the text begins with this phrase.
    EXPECT_EQ(RefusedValues().back().rfind("--two_word_flag needs a value", 0), 0u);
    EXPECT_EQ(UnknownCommandLineFlags(), c.unknown);
    EXPECT_EQ(other.value, c.other);
  }
  Init({"quenmark", "--two_word_flag=--dashes"});
  EXPECT_EQ(flag.value, "--dashes") << "a value beginning with -- is given after =";

  EXPECT_EQ(UnknownCommandLineFlags({"quenmark", "--two_word_flag", "--not-a-flag", "--other-unknown"}),
            (std::vector<std::string>{"not-a-flag", "other-unknown"}));
  // The span is the number of elements that the setting at the given index uses: 2 when it takes
  // the next one as its value, otherwise 1. A single dash, as in "-x", does not stop an element
  // from being a value.
  EXPECT_EQ(CommandLineElementSpan({"quenmark", "--two_word_flag", "x"}, 1), 2u);
  EXPECT_EQ(CommandLineElementSpan({"quenmark", "--two_word_flag", "-x"}, 1), 2u);
  EXPECT_EQ(CommandLineElementSpan({"quenmark", "--two_word_flag", "--x"}, 1), 1u);
  EXPECT_EQ(CommandLineElementSpan({"quenmark", "--two_word_flag=x", "y"}, 1), 1u);
  EXPECT_EQ(CommandLineElementSpan({"quenmark", "--two_word_switch", "y"}, 1), 1u);
  EXPECT_EQ(CommandLineElementSpan({"quenmark", "--two_word_flag"}, 1), 1u);

  // What Init applies is what ReadCommandLine gives, without a word on stderr.
  std::vector<std::string> rest;
  testing::internal::CaptureStderr();
  // two_word_flag is followed by another flag and gets no value, two_word_other takes "x", and the
  // switch becomes "true" and leaves "b" alone. The setting after "--" goes to rest unread, so
  // three settings remain.
  const std::vector<CommandLineSetting> settings = ReadCommandLine(
      {"quenmark", "a", "--two_word_flag", "--two_word_other", "x", "--two_word_switch", "b", "--", "--two_word_flag=y"},
      &rest);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].name, "two_word_flag");
  EXPECT_TRUE(settings[0].missing_value);
  EXPECT_EQ(settings[1].name, "two_word_other");
  EXPECT_EQ(settings[1].value, "x");
  EXPECT_FALSE(settings[1].missing_value);
  EXPECT_EQ(settings[2].name, "two_word_switch");
  EXPECT_EQ(settings[2].value, "true");
  EXPECT_EQ(rest, (std::vector<std::string>{"a", "b", "--two_word_flag=y"}));
}

// Refused values are kept, in order, for the log to repeat once it runs.
TEST(Cvar, RefusedValuesAreKeptForTheLog) {
  int32_t number = 0;
  FlagRegistrar r(MakeInt32Entry("refused_number", "Test", "", &number));
  const std::size_t before = RefusedValues().size();
  testing::internal::CaptureStderr();
  Init({"quenmark", "--refused_number=abc"});
  // The flag is an integer, so the quoted text is refused although the file itself is valid TOML.
  const auto config = WriteConfig("refused", "refused_number = 'many'\n");
  LoadConfig(config);
  testing::internal::GetCapturedStderr();
  std::filesystem::remove(config);
  const std::vector<std::string> refused = RefusedValues();
  ASSERT_EQ(refused.size(), before + 2);
  // The message from the command line names the flag with its dashes; the one from the file gives
  // the bare key and the file's path.
  EXPECT_EQ(refused[before], "invalid value for --refused_number: \"abc\"");
  EXPECT_EQ(refused[before + 1], "invalid value for refused_number in " + config.string() + ": \"many\"");
}

// A query converts the stored value to the type asked for, and to double when none is named. A
// missing flag gives that type's zero value, not an error.
TEST(Cvar, QueryConvertsByName) {
  bool direct = true;
  int32_t language = 3;
  double aspect = 2.333;
  FlagRegistrar a(MakeBoolEntry("query_bool", "Test", "", &direct));
  FlagRegistrar b(MakeInt32Entry("query_int", "Test", "", &language));
  FlagRegistrar c(MakeDoubleEntry("query_double", "Test", "", &aspect));
  EXPECT_TRUE(Query<bool>("query_bool"));
  EXPECT_EQ(Query<int32_t>("query_int"), 3);
  EXPECT_EQ(Query<uint32_t>("query_int"), 3u);
  EXPECT_DOUBLE_EQ(Query("query_double"), 2.333);
  EXPECT_DOUBLE_EQ(Query("query_int"), 3.0);
  EXPECT_FALSE(Query<bool>("query_missing"));
  EXPECT_EQ(Query<int32_t>("query_missing"), 0);
}

TEST(Cvar, ChangeCallbacks) {
  TextFlag flag("callback_flag");
  std::vector<std::string> seen;
  // The callback captures seen by reference, so it must be unregistered before the test returns.
  // Reading the flag inside it gives the new value, so the value is stored before the callback
  // runs.
  RegisterChangeCallback("callback_flag", [&](std::string_view name, std::string_view value) {
    EXPECT_EQ(name, "callback_flag");
    // The registry is usable from a callback.
    EXPECT_EQ(GetFlagByName("callback_flag"), value);
    seen.emplace_back(value);
  });
  EXPECT_TRUE(SetFlagByName("callback_flag", "one"));
  // A value from the command line triggers the callback just as a direct set does.
  Init({"quenmark", "--callback_flag=two"});
  UnregisterChangeCallbacks("callback_flag");
  EXPECT_TRUE(SetFlagByName("callback_flag", "three"));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

// A text flag rewritten on one thread while eight others read it by name: every
// read is one of the values written, never a torn or freed text.
TEST(Cvar, TextFlagStaysWholeUnderConcurrentReads) {
  // The initial text equals values[0], so a read that comes before the first write counts as good.
  TextFlag flag("concurrent_text", std::string(200, 'a'));
  // The two lengths differ so that growing from 200 to 3000 characters needs new storage; a reader
  // still using the old text would then read freed memory.
  const std::string values[2] = {std::string(200, 'a'), std::string(3000, 'b')};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string value = GetFlagByName("concurrent_text");
        if (value != values[0] && value != values[1]) {
          bad.fetch_add(1);
        }
        // Covers the typed query as well as the read by name; neither written text is empty.
        if (Query<std::string>("concurrent_text").empty()) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 5000; ++i) {
    // Even rounds write the short text and odd rounds the long one, so each write changes the
    // value.
    SetFlagByName("concurrent_text", values[i % 2]);
  }
  // The readers run until this is set. They must be joined before the test returns, because they
  // use stop, bad and values by reference.
  stop.store(true);
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vantor::cvar
