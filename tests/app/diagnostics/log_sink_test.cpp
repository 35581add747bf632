/*
 * Checks how log lines become crash report context, first through the two pure text functions and
 * then through a real spdlog logger. The classifier carries one flag from line to line: a devkit
 * load failure arms it, and the next module registration uses it up and names the module. The
 * fingerprint function blanks out addresses and long numbers so that the same failure yields the
 * same text. The sink tests log first and then read the process-wide store under its mutex, so the
 * fixture has to reset that store's state between tests.
 */
#include "diagnostics/log_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "diagnostics/report_context.h"

namespace report_context = quenmark::report_context;

namespace {

// The three UTF-8 bytes of the single ellipsis character, not three dots.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(ClassifyLogLine, FatalAndDevkitLines) {
  struct Case {
    const char* what;
    // Fed in as the classifier's in-out flag; armed_after is what the call must leave in it.
    bool armed_before;
    std::string payload;
    bool fatal;
    std::string message;
    bool devkit;
    std::string module;
    bool armed_after;
  };
  // The fatal prefix counts only at the very start and with its trailing space. A registration
  // disarms even if no name follows, while an unrelated line leaves the flag alone. The name stops
  // before the bracketed details, so "ai_guard.xex (0x82000000)" gives ai_guard.xex, yet a lone
  // "(" is kept as a name.
  const Case cases[] = {
      {"fatal line", false, "[FATAL] GPU lost", true, "GPU lost", false, "", false},
      {"empty fatal message", false, "[FATAL] ", true, "", false, "", false},
      {"no space after the prefix", false, "[FATAL]GPU lost", false, "", false, "", false},
      {"prefix not at the start", false, " [FATAL] GPU lost", false, "", false, "", false},
      {"devkit load failure arms", false, "XEX load failed with code 0xC0000001: devkit encryption key", false, "",
       false, "", true},
      {"other load failure does not arm", false, "XEX load failed with code 0xC0000001: bad header", false, "", false,
       "", false},
      {"registration after arming", true, "Registering module: ai_guard.xex (0x82000000)", false, "", true,
       "ai_guard.xex", false},
      {"registration without details", true, "Registering module: ai_guard.xex", false, "", true, "ai_guard.xex",
       false},
      {"registration with nothing after it disarms", true, "Registering module: ", false, "", false, "", false},
      {"one byte after the prefix", true, "Registering module: (", false, "", true, "(", false},
      {"registration while not armed", false, "Registering module: ai_guard.xex", false, "", false, "", false},
      {"other line keeps the arming", true, "Loading world", false, "", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool armed = c.armed_before;
    report_context::LineClass line = report_context::ClassifyLogLine(armed, c.payload);
    EXPECT_EQ(line.fatal, c.fatal);
    // The message is compared only for fatal lines; for others the table makes no demand on it.
    if (c.fatal) {
      EXPECT_EQ(line.message, c.message);
    }
    EXPECT_EQ(line.devkit_module, c.devkit);
    if (c.devkit) {
      EXPECT_EQ(line.module_name, c.module);
    }
    EXPECT_EQ(armed, c.armed_after);
  }
}

TEST(NormalizeFingerprint, AddressesAndLongNumbersAreReplaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  // After 0x a single hex digit is enough, and the run ends at the first other character, so
  // 0x1234G keeps its G. Without 0x it takes eight characters: 1234567 stays and 12345678 goes.
  // Such a run may contain hex letters, as 1234abcd9 does, but abcdefab stays, and so does a run
  // joined to other word characters on either side.
  const Case cases[] = {
      {"Quenmark Sentry verification fatal at guest address 0x82000000",
       "Quenmark Sentry verification fatal at guest address 0x" + kEllipsis},
      {"count 12345678 done", "count " + kEllipsis + " done"},
      {"count 1234567 done", "count 1234567 done"},
      {"word abcdefab stays", "word abcdefab stays"},
      {"name module12345678 stays", "name module12345678 stays"},
      {"bad 0xZZ stays", "bad 0xZZ stays"},
      {"at 0x1234G", "at 0x" + kEllipsis + "G"},
      {"12345678", kEllipsis},
      {"1234abcd9", kEllipsis},
      {"12345678x trailing word", "12345678x trailing word"},
      {"0x", "0x"},
      {"0x1", "0x" + kEllipsis},
      {"(0xDEAD)", "(0x" + kEllipsis + ")"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(report_context::NormalizeFingerprint(c.in), c.out);
  }
}

class LogSinkLines : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& store = report_context::ProcessStore();
    std::lock_guard lock(store.mutex);
    store.devkit_modules.clear();
    store.fatal_fingerprint.clear();
    // Captures the fixture, which lives for one test only.
    store.devkit_handler = [this](const std::string& name) { refused_.push_back(name); };
    logger_ = std::make_shared<spdlog::logger>("sink-test", std::make_shared<report_context::LogSink>());
    // A spdlog logger starts at info level, which would drop the debug line of the last test
    // before the sink saw it.
    logger_->set_level(spdlog::level::trace);
  }
  // Replaces the handler while the fixture still exists; left in the store, it would point to a
  // destroyed object.
  void TearDown() override { report_context::SetDevkitModuleHandler({}); }

  std::shared_ptr<spdlog::logger> logger_;
  std::vector<std::string> refused_;
};

TEST_F(LogSinkLines, FatalLineBecomesFingerprintTagAndContext) {
  logger_->critical("[FATAL] Quenmark Sentry verification fatal at guest address 0x{:08X}", 0x82000000u);
  auto& store = report_context::ProcessStore();
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.fatal_fingerprint, "Quenmark Sentry verification fatal at guest address 0x" + kEllipsis);
  EXPECT_EQ(store.tags["fatal"], store.fatal_fingerprint);
  // The context keeps the full address that the fingerprint and the tag leave out.
  EXPECT_EQ(store.contexts["fatal"]["message"], "Quenmark Sentry verification fatal at guest address 0x82000000");
}

TEST_F(LogSinkLines, InfoLinesAreSeenOnlyWhileArmed) {
  // At info level the failure text does not arm, so the registration after it goes unnoticed.
  logger_->info("XEX load failed with code 0xC0000001: devkit encryption key");
  logger_->info("Registering module: first.xex");
  EXPECT_TRUE(refused_.empty());
  logger_->error("XEX load failed with code 0xC0000001: devkit encryption key");
  // Uses up the arming from the error line, which is why the warning below has to arm again before
  // second.xex can be caught at debug level.
  logger_->info("Registering module: first.xex (devkit)");
  logger_->warn("XEX load failed with code 0xC0000001: devkit encryption key");
  logger_->debug("Registering module: second.xex");
  EXPECT_EQ(refused_, (std::vector<std::string>{"first.xex", "second.xex"}));
  auto& store = report_context::ProcessStore();
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.tags["dlc_devkit"], "first.xex, second.xex");
  EXPECT_EQ(store.contexts["game"]["devkit_modules"], "first.xex, second.xex");
}

}  // namespace
