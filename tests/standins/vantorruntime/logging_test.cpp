/*
 * Checks where log lines go, at which levels, and which paths are accepted as a log file. Each
 * test builds a config, starts logging with it, writes through the category loggers, and then
 * reads the file back or looks at a recording sink. Logging is shared by the whole process and can
 * be set up again and again, which the tests rely on when they try one path after another. The
 * fixture shuts logging down after each test and removes its folder.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "vantor/cvar.h"
#include "vantor/logging.h"

namespace vantor {
namespace {

// Keeps each line as "category: text", so a test can compare both at once. The base class locks
// around sink_it_, while the tests read the lines directly, after their own logging calls have
// returned.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines.push_back(std::string(message.logger_name.data(), message.logger_name.size()) + ": " +
                    std::string(message.payload.data(), message.payload.size()));
  }
  void flush_() override {}
};

// Answers an empty string when the file cannot be opened. A check that some text is absent would
// then pass too, so the tests pair it with one for text that must be there.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time out of each other's folder.
    folder = std::filesystem::temp_directory_path() / ("vantor-logging-" + std::to_string(::getpid()));
    // Clears what an aborted run may have left. The folder is not created here: a test either
    // makes it or leaves that to the logging set-up.
    std::filesystem::remove_all(folder);
  }
  void TearDown() override {
    // Logging ends first, so that nothing is still writing in the folder when it is removed.
    ShutdownLogging();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
};

TEST_F(LoggingTest, CategoriesWriteToTheLogFileAndAddedSinks) {
  InitLoggingEarly();
  const LogCategoryId core = RegisterLogCategory("core");
  EXPECT_EQ(core, kLogCategoryCore);
  // Registering a name again answers the same id, not a second category.
  EXPECT_EQ(RegisterLogCategory("core"), core);
  ASSERT_NE(GetLoggerRaw(core), nullptr);

  auto sink = std::make_shared<RecordingSink>();
  // Added before InitLogging on purpose: the set-up must carry it over to the loggers it
  // configures.
  AddSink(sink);

  // With no file given, the path is made from the folder and the application name set below. The
  // default level is debug, and only krnl differs.
  LogConfig config = BuildLogConfig(std::nullopt, "debug", {{"krnl", "off"}});
  config.app_name = "quenmark";
  config.log_folder = folder.string();
  config.console = false;
  ASSERT_TRUE(InitLogging(config));
  EXPECT_EQ(GetLogFilePath(), folder / "quenmark.log");

  const LogCategoryId krnl = RegisterLogCategory("krnl");
  // This category has no level of its own and is registered after the set-up, so it takes the
  // default.
  const LogCategoryId custom = RegisterLogCategory("mouse");
  EXPECT_EQ(GetLoggerRaw(krnl), nullptr);  // switched off: lines are skipped
  ASSERT_NE(GetLoggerRaw(custom), nullptr);
  GetLoggerRaw(core)->debug("[quenmark] first line");
  GetLoggerRaw(custom)->info("second line");
  GetLoggerRaw(core)->trace("below the level");
  // Lines may still sit in a buffer, so they are flushed before the file is read.
  FlushLogging();

  const std::string text = ReadFile(folder / "quenmark.log");
  EXPECT_NE(text.find("[quenmark] first line"), std::string::npos);
  EXPECT_NE(text.find("[mouse]"), std::string::npos);
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  // The sink added before the second set-up still receives every category.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"core: [quenmark] first line", "mouse: second line"}));

  // The main logger carries the rotating file sink, for crash reports to find.
  bool has_file_sink = false;
  for (const auto& s : GetLogger()->sinks()) {
    // The cast gives null for a sink of another type, so one match among the sinks is enough.
    has_file_sink |= std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(s) != nullptr;
  }
  EXPECT_TRUE(has_file_sink);
}

TEST_F(LoggingTest, ExplicitLogFileAndLevelNames) {
  // Neither the folder nor "sub" exists yet, so the set-up has to create both. The level name is
  // accepted in capitals.
  LogConfig config = BuildLogConfig((folder / "sub" / "run.log").string(), "WARNING");
  config.console = false;
  EXPECT_EQ(config.level, spdlog::level::warn);
  ASSERT_TRUE(InitLogging(config));
  GetLoggerRaw(kLogCategoryCore)->warn("kept");
  GetLoggerRaw(kLogCategoryCore)->info("dropped");
  FlushLogging();
  const std::string text = ReadFile(folder / "sub" / "run.log");
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);

  EXPECT_EQ(ParseLogLevel("trace"), spdlog::level::trace);
  EXPECT_EQ(ParseLogLevel("off"), spdlog::level::off);
  // An unknown level name falls back to info.
  EXPECT_EQ(ParseLogLevel("nonsense"), spdlog::level::info);

  // A folder where the file should be: logging goes on without the file.
  std::filesystem::create_directories(folder / "taken.log");
  LogConfig bad = BuildLogConfig((folder / "taken.log").string(), "info");
  bad.console = false;
  EXPECT_FALSE(InitLogging(bad));
  // A failed set-up still leaves a working logger, so callers can go on logging.
  EXPECT_NE(GetLoggerRaw(kLogCategoryCore), nullptr);
}

// A log file that is no regular file, even behind a link, is refused like a folder and
// never waited on; the refused file is kept for the stop box to name.
TEST_F(LoggingTest, OnlyARegularFileIsTakenAsTheLogFile) {
  // The fixture leaves the folder missing, and the pipe and links below need it.
  std::filesystem::create_directories(folder);
  // Opening a pipe for writing normally blocks until someone reads it. Nobody does here, so a
  // set-up that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo((folder / "log.fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", folder / "null-link.log");
  std::ofstream(folder / "real.log").flush();
  std::filesystem::create_symlink(folder / "real.log", folder / "real-link.log");
  // The path under /etc/passwd fails because its parent is a file and not a folder. The last link
  // is taken because it leads to a regular file.
  const struct {
    std::filesystem::path file;
    bool taken;
  } cases[] = {{folder / "log.fifo", false},  {"/dev/null", false},
               {folder / "null-link.log", false}, {"/etc/passwd/x.log", false},
               {folder / "real-link.log", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    LogConfig config = BuildLogConfig(c.file.string(), "info");
    config.console = false;
    // Only one capture can be active at a time, so each round starts and ends its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(InitLogging(config), c.taken);
    const std::string said = testing::internal::GetCapturedStderr();
    // Exactly one of the two paths is filled in: the open file or the refused one. Both give the
    // path as it was configured, so a link is not replaced by its target.
    EXPECT_EQ(GetLogFilePath(), c.taken ? c.file : std::filesystem::path());
    EXPECT_EQ(GetUnopenedLogFilePath(), c.taken ? std::filesystem::path() : c.file);
    if (!c.taken) {
      EXPECT_NE(said.find("vantor: cannot open log file " + c.file.string() + ": "), std::string::npos);
    }
  }
}

// A log file in the application's own folder, reached by its path or through a link, is
// refused unless it lies in the folder's logs folder: the file it names stays byte for
// byte as it was, and nothing of the refused path is created.
TEST_F(LoggingTest, ALogFileInTheReservedFolderMustLieInItsLogsFolder) {
  const std::filesystem::path data = folder / "data";
  std::filesystem::create_directories(data / "logs");
  std::filesystem::create_directories(folder / "elsewhere");
  const std::string settings = "frame_rate = 60\n";
  // The stream is a temporary that closes at the end of the statement, so the text is on file
  // before the links are made.
  std::ofstream(data / "quenmark.toml") << settings;
  std::filesystem::create_symlink(data / "quenmark.toml", folder / "elsewhere/settings-link.log");
  // The target does not exist. Opening this link for writing would create missing.toml inside the
  // data folder.
  std::filesystem::create_symlink(data / "missing.toml", folder / "elsewhere/dangling.log");
  std::filesystem::create_symlink(data, folder / "data-link");
  std::filesystem::create_symlink(folder / "elsewhere", data / "logs/out");
  // What counts is where a path ends up, not how it is spelled. "logs/../quenmark.toml" starts in
  // the logs folder but leaves it, so it is refused. "logs/out/far.log" follows a link out of the
  // data folder altogether, so it is taken.
  const struct {
    std::filesystem::path file;
    bool taken;
  } cases[] = {
      {data / "quenmark.toml", false},
      {folder / "elsewhere/settings-link.log", false},
      {folder / "elsewhere/dangling.log", false},
      {folder / "data-link/quenmark.toml", false},
      {data / "logs/../quenmark.toml", false},
      {data / "incidents/session-1/new.log", false},
      {data / "logs/mine.log", true},
      {folder / "data-link/logs/other.log", true},
      {data / "logs/out/far.log", true},
      {folder / "elsewhere/own.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    LogConfig config = BuildLogConfig(c.file.string(), "info");
    config.console = false;
    config.reserved_folder = data.string();
    config.reserved_logs_folder = (data / "logs").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(InitLogging(config), c.taken);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetUnopenedLogFilePath(), c.taken ? std::filesystem::path() : c.file);
    if (!c.taken) {
      EXPECT_NE(said.find("vantor: cannot open log file " + c.file.string() + ": it lies in " + data.string()),
                std::string::npos)
          << said;
    }
    // Written after refusals as well: had the settings file been opened after all, this line would
    // change it and the comparison below would fail.
    GetLoggerRaw(kLogCategoryCore)->info("a line for the log");
    FlushLogging();
    EXPECT_EQ(ReadFile(data / "quenmark.toml"), settings);
  }
  EXPECT_FALSE(std::filesystem::exists(data / "missing.toml"));
  // A refused path must not leave its parent folders behind either.
  EXPECT_FALSE(std::filesystem::exists(data / "incidents"));
  EXPECT_NE(ReadFile(data / "logs/mine.log").find("a line for the log"), std::string::npos);

  // A logs folder that is a link back to the data folder opens nothing of it.
  std::filesystem::remove_all(data / "logs");
  // Both the logs folder and the data folder now resolve to the same place, so the settings file
  // seems to lie in the logs folder. It must be refused all the same.
  std::filesystem::create_symlink(data, data / "logs");
  LogConfig config = BuildLogConfig((data / "logs/quenmark.toml").string(), "info");
  config.console = false;
  config.reserved_folder = data.string();
  config.reserved_logs_folder = (data / "logs").string();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(InitLogging(config));
  // Ends the capture. The text is not looked at here.
  testing::internal::GetCapturedStderr();
  GetLoggerRaw(kLogCategoryCore)->info("a line for the log");
  FlushLogging();
  EXPECT_EQ(ReadFile(data / "quenmark.toml"), settings);
}

// Lines reach the disk without an explicit flush, at least once a second.
TEST_F(LoggingTest, TheLogReachesTheDiskByItself) {
  LogConfig config = BuildLogConfig((folder / "run.log").string(), "info");
  config.console = false;
  ASSERT_TRUE(InitLogging(config));
  GetLoggerRaw(kLogCategoryCore)->info("an info line");
  bool written = false;
  // Looks every 100 ms for up to about a minute and stops at the first success, so a slow machine
  // does not fail the test. FlushLogging is left out, since it would hide a missing periodic
  // flush.
  for (int i = 0; i < 600 && !written; ++i) {
    written = ReadFile(folder / "run.log").find("an info line") != std::string::npos;
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(written);
}

TEST_F(LoggingTest, CategoryLevelsFromConfigAndLevelSetting) {
  std::filesystem::create_directories(folder);
  // Only text values in the log_categories table count: the number for cpu is dropped, and
  // log_level lies outside the table.
  std::ofstream(folder / "quenmark.toml") << "log_level = \"info\"\n[log_categories]\ngpu = \"error\"\ncpu = 3\n";
  const auto levels = ParseCategoryLevelsFromConfig(folder / "quenmark.toml");
  EXPECT_EQ(levels, (std::map<std::string, std::string>{{"gpu", "error"}}));
  EXPECT_TRUE(ParseCategoryLevelsFromConfig(folder / "missing.toml").empty());

  LogConfig config = BuildLogConfig(std::nullopt, "info", levels);
  config.console = false;
  auto sink = std::make_shared<RecordingSink>();
  AddSink(sink);
  InitLogging(config);
  // From here on a change of the log_level setting takes effect on the running loggers, without
  // another set-up.
  RegisterLogLevelCallback();
  GetLoggerRaw(RegisterLogCategory("gpu"))->warn("gpu warning");  // below the category's level
  GetLoggerRaw(kLogCategoryCore)->debug("debug before");
  ASSERT_TRUE(cvar::SetFlagByName("log_level", "debug"));
  GetLoggerRaw(kLogCategoryCore)->debug("debug after");
  // The setting outlives this test, so it goes back to info.
  cvar::SetFlagByName("log_level", "info");
  // Comparing the whole list also shows that the gpu warning and the first debug line were
  // dropped.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"core: debug after"}));
}

}  // namespace
}  // namespace vantor
