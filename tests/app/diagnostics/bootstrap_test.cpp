/*
 * Checks how Bootstrap treats a command line: as an incident command, as a supervised child, or as
 * a normal start for which it launches a child and supervises it. Surroundings supplies the data
 * root and collects warnings, and RecordingMain takes the place of the game and notes whether it
 * ran in this process and with which arguments. A code from RecordingMain with one call means the
 * game ran here; no call and the exit code of the test program means it ran as a child. The last
 * tests look at the session folders left on disk, one of them through a real command line.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include <vantor/cvar.h>

#include "app/settings_flags.h"
#include "diagnostics/bootstrap.h"
#include "diagnostics/channel.h"
#include "diagnostics/session.h"
#include "test_support.h"

namespace incidents = quenmark::incidents;
namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::ReadJson;
using incident_tests::ShellQuote;
using incident_tests::TempFolder;
using incident_tests::WriteFile;
using nlohmann::json;

namespace {

// Services that resolve the data root from --data_root alone and record warnings.
struct Surroundings {
  // One entry for each warning, with caption and text joined by "|".
  std::vector<std::string> warnings;
  incidents::BootstrapServices services;
  // The warn function keeps a pointer to this object, so the object must stay in place while the
  // services are in use; a copy would still report into the original.
  Surroundings() {
    services.resolve_data_root = [](const fs::path&, const incidents::StorageOverrides& o, fs::path& root,
                                    std::string& error) {
      // Without the option the lookup fails with a fixed text, which the first test then expects
      // on stderr behind "Diagnostics bootstrap: ".
      if (!o.data_root) {
        error = "no data folder";
        return false;
      }
      root = *o.data_root;
      return true;
    };
    services.warn = [this](const std::string& caption, const std::string& text) { warnings.push_back(caption + "|" + text); };
  }
};

// The function from Main() refers to this object and reads code when it is called, so the object
// must outlive the call to Bootstrap.
struct RecordingMain {
  int calls = 0;
  std::vector<std::string> arguments;
  std::int32_t code = 0;
  incidents::ApplicationMain Main() {
    return [this](std::vector<std::string> args) {
      ++calls;
      arguments = std::move(args);
      return code;
    };
  }
};

TEST(Bootstrap, CommandsNeedTheirExactArgumentCount) {
  Surroundings s;
  RecordingMain app;
  app.code = 17;
  // Five elements with --incident-dump is no dump command: without storage it runs the game here.
  const std::vector<std::string> five = {"quenmark", "--incident-dump", "1", "file", "extra"};
  testing::internal::CaptureStderr();
  // 17 can only come from RecordingMain, so the result shows that a failed data root lookup still
  // lets the game run, with its arguments unchanged.
  EXPECT_EQ(incidents::Bootstrap(five, incident_tests::TestProgram(), app.Main(), s.services), 17);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Diagnostics bootstrap: no data folder\n");
  EXPECT_EQ(app.arguments, five);
  EXPECT_EQ(incidents::ParseStorageOverrides(five).data_root, std::nullopt);
}

// The command answers 2 when the manifest is missing or its state is not "running", and leaves no
// request file behind. For a running session it answers 0 and writes the request into the session
// folder. The program path "/x" is not started, because the command ends before any launch.
TEST(Bootstrap, SnapshotRequestOnlyForARunningSession) {
  TempFolder folder;
  Surroundings s;
  RecordingMain app;
  const std::vector<std::string> request = {"quenmark", "--incident-request-snapshot", folder.Path().string()};
  EXPECT_EQ(incidents::Bootstrap(request, "/x", app.Main(), s.services), 2);  // no manifest
  WriteFile(folder.Path() / "manifest.json", R"({"state":"complete"})");
  EXPECT_EQ(incidents::Bootstrap(request, "/x", app.Main(), s.services), 2);
  EXPECT_FALSE(fs::exists(folder.Path() / "snapshot.request"));
  WriteFile(folder.Path() / "manifest.json", R"({"state":"running"})");
  EXPECT_EQ(incidents::Bootstrap(request, "/x", app.Main(), s.services), 0);
  EXPECT_EQ(ReadFile(folder.Path() / "snapshot.request"), "manual\n");
  EXPECT_EQ(app.calls, 0);
}

TEST(Bootstrap, ChildRemovesItsElementAndRecordsAFailedReturn) {
  // The attached channel belongs to the whole process, so one left by an earlier test has to go
  // before Bootstrap attaches its own.
  incidents::DetachChannelForTesting();
  TempFolder folder;
  incidents::Channel channel;
  // Plays the supervisor, which creates the channel file before the child attaches to it.
  ASSERT_TRUE(channel.Open(folder.Path() / "channel.bin", true));
  Surroundings s;
  RecordingMain app;
  app.code = 1;
  const std::string child = "--incident-child=" + folder.Path().string();
  // Only the first --incident-child element is taken out; the second reaches the application like
  // any other argument.
  EXPECT_EQ(incidents::Bootstrap({"quenmark", "--a", child, "--incident-child=second"}, "/x", app.Main(), s.services), 1);
  EXPECT_EQ(app.arguments, (std::vector<std::string>{"quenmark", "--a", "--incident-child=second"}));
  // The application returned 1, and that failed return is stored as the fatal record with the code
  // as its evidence.
  auto fatal = incidents::ChannelSlot::Read(channel.FatalSlot());
  EXPECT_EQ(fatal.text, R"({"operation":"application-startup-return","evidence":"1"})");
  incidents::DetachChannelForTesting();

  // Without a channel the application does not run.
  RecordingMain never;
  testing::internal::CaptureStderr();
  // The folder "none" does not exist, so attaching fails. Bootstrap answers 3 and does not fall
  // back to running the application without supervision.
  EXPECT_EQ(incidents::Bootstrap({"quenmark", "--incident-child=" + (folder.Path() / "none").string()}, "/x",
                                 never.Main(), s.services),
            3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot attach incident supervisor channel\n");
  EXPECT_EQ(never.calls, 0);
  incidents::DetachChannelForTesting();
}

// The supervisor's storage overrides are the ones the game takes from the same command
// line: both forms, the later value, nothing after "--", and no value taken from an
// element that begins with "--". The supervisor says nothing; the game says what it
// refuses.
TEST(Bootstrap, StorageOverridesAreTheOnesTheGameTakes) {
  // The comparison below needs the real setting linked into this test program, so the test stops
  // here if it is absent.
  ASSERT_NE(vantor::cvar::GetFlagInfo("data_root"), nullptr) << "the program's data_root setting";
  using Root = std::optional<std::string>;
  // The expected values separate "not given" from "given but empty": "--data_root=" yields an
  // empty string, while a final "--data_root" without a value leaves the earlier "/b" in force.
  // After "=" even "--odd" is a value, but as a separate element only one that does not begin with
  // "--" is taken, so "-c" counts.
  const struct {
    std::vector<std::string> line;
    Root data_root;
    Root cache_root;
  } cases[] = {
      {{"q", "--data_root=/d", "--cache_root", "/c"}, "/d", "/c"},
      {{"q", "--data_root", "/d"}, "/d", std::nullopt},
      {{"q", "--data_root=/a", "--data_root=/b", "--data_root"}, "/b", std::nullopt},
      {{"q", "--", "--data_root=/d"}, std::nullopt, std::nullopt},
      {{"q", "--log_level", "--data_root=/d"}, "/d", std::nullopt},
      {{"q", "--log_file", "--data_root", "/d"}, "/d", std::nullopt},
      {{"q", "--data_root", "--cache_root=/c"}, std::nullopt, "/c"},
      {{"q", "--data_root=--odd", "game.iso"}, "--odd", std::nullopt},
      {{"q", "--data_root=", "--cache_root", "-c"}, "", "-c"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& element : c.line) line += element + " ";
    SCOPED_TRACE(line);
    testing::internal::CaptureStderr();
    const incidents::StorageOverrides overrides = incidents::ParseStorageOverrides(c.line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(overrides.data_root, c.data_root);
    EXPECT_EQ(overrides.cache_root, c.cache_root);
    EXPECT_EQ(overrides.user_data_root, std::nullopt);

    testing::internal::CaptureStderr();
    // The game's parser may print what it refuses. That output is captured and dropped, since only
    // the values are compared here.
    vantor::cvar::Init(c.line);
    testing::internal::GetCapturedStderr();
    // A setting that still has its default is not an override, so only a value that came from the
    // command line is returned; this makes it comparable with the optional fields of the
    // supervisor's result.
    const auto game = [](const char* name) -> Root {
      if (vantor::cvar::GetFlagSource(name) != vantor::cvar::Source::kCommandLine) return std::nullopt;
      return vantor::cvar::GetFlagByName(name);
    };
    EXPECT_EQ(game("data_root"), overrides.data_root);
    EXPECT_EQ(game("data_root"), c.data_root ? Root(FLAGS_data_root_storage_()) : std::nullopt);
    EXPECT_EQ(game("cache_root"), overrides.cache_root);
    // Settings are global to the process, so a value left from this line would show up in the next
    // case.
    vantor::cvar::ResetFlagsToDefaults();
  }
  EXPECT_EQ(incidents::SessionFolderName(1734567890123456ull, 4242), "session-1734567890123456-4242");
}

TEST(Bootstrap, StallLimitFromTheEnvironment) {
  // Whole seconds from 1 to 3600 are accepted and returned in milliseconds, so "5" gives 5000.
  // Signs, spaces and units are refused. "0005" passes and "00005" does not, so the length counts
  // as well as the value, and the twenty-digit number gives no limit instead of wrapping round to
  // one.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},       {"5", 5'000},          {"3600", 3'600'000},
      {"0", std::nullopt},          {"3601", std::nullopt},   {"-5", std::nullopt},  {"5s", std::nullopt},
      {" 5", std::nullopt},         {"00005", std::nullopt},  {"0005", 5'000},       {"99999999999999999999", std::nullopt},
  };
  for (const auto& [variable, limit] : cases) {
    EXPECT_EQ(incidents::StallLimitMilliseconds(variable), limit) << variable.value_or("(unset)");
  }
}

TEST(Bootstrap, UnpreparableSessionWarnsAndRunsTheGameHere) {
  TempFolder folder;
  // A plain file stands where the data folder should be, so the root resolves but no session
  // folder can be made below it.
  WriteFile(folder.Path() / "file", "a file where the data folder should be");
  Surroundings s;
  RecordingMain app;
  app.code = 5;
  const std::vector<std::string> arguments = {"quenmark", "--data_root=" + (folder.Path() / "file").string()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(incidents::Bootstrap(arguments, incident_tests::TestProgram(), app.Main(), s.services), 5);
  // rfind with position 0 tests only the start of the text; the rest depends on the system's error
  // message.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Local incident collection degraded: ", 0), 0u);
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0],
            "Quenmark diagnostics|Local diagnostics could not start. Check write access to the selected data folder. "
            "The game will continue without the incident supervisor.");
  EXPECT_EQ(app.calls, 1);
  EXPECT_EQ(app.arguments, arguments);
}

TEST(Bootstrap, SupervisorFailureAfterStartNeverRunsASecondCopy) {
  TempFolder folder;
  Surroundings s;
  // The throw comes when the child is already running. Starting the game here as well would put
  // two copies on the same data folder, so Bootstrap has to stay with the child and return its
  // exit code, 3 from --mode=exit3.
  s.services.supervise.after_child_started = [] { throw std::runtime_error("collection broke"); };
  RecordingMain app;
  testing::internal::CaptureStderr();
  EXPECT_EQ(incidents::Bootstrap({"quenmark", "--data_root=" + folder.Path().string(), "--mode=exit3"},
                                 incident_tests::TestProgram(), app.Main(), s.services),
            3);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.calls, 0);
  EXPECT_TRUE(s.warnings.empty());
}

// The entry's form: the data root comes from the storage layer.
TEST(Bootstrap, EntryResolvesTheDataRootThroughTheStorageLayer) {
  TempFolder data;
  RecordingMain app;
  // No services are passed, so this overload has to find the data root by itself. The session
  // folder counted below shows that it arrived at the folder on the command line.
  EXPECT_EQ(incidents::Bootstrap({"quenmark", "--data_root=" + data.Path().string(), "--mode=exit0"},
                                 incident_tests::TestProgram(), app.Main()),
            0);
  EXPECT_EQ(app.calls, 0);
  std::size_t sessions = 0;
  for (const auto& entry : fs::directory_iterator(data.Path() / "incidents"))
    sessions += entry.path().filename().string().rfind("session-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(sessions, 1u);
}

// The whole path through a real executable: supervisor, child, session folder
// whose digests match sha256sum, and the export command.
TEST(Bootstrap, SupervisedRunLeavesACompleteSessionThatExports) {
  TempFolder data;
  // An earlier session with a malformed manifest must not cost this run its supervision.
  WriteFile(data.Path() / "incidents" / "session-1-1" / "manifest.json", R"({"schema_version":1,"state":7})");
  std::string output;
  const std::string program = ShellQuote(incident_tests::TestProgram().string());
  EXPECT_EQ(incident_tests::RunCommand(program + " --data_root=" + ShellQuote(data.Path().string()) + " --mode=exit0", output), 0)
      << output;
  fs::path session;
  // The folder planted above is passed over, so what remains is the session of this run; the check
  // below stops the test if there is none.
  for (const auto& entry : fs::directory_iterator(data.Path() / "incidents"))
    if (entry.path().filename() != "session-1-1") session = entry.path();
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(std::regex_match(session.filename().string(), std::regex("session-[0-9]+-[0-9]+")));
  for (const char* name : {"channel.bin", "manifest.json", "events.jsonl", "stderr.log"})
    EXPECT_TRUE(fs::exists(session / name)) << name;
  json m = ReadJson(session / "manifest.json");
  EXPECT_EQ(m["classification"], "normal-exit");
  // Without this minimum an empty artifact list would let the loop below pass without checking a
  // digest.
  ASSERT_GE(m["artifacts"].size(), 2u);
  for (const json& artifact : m["artifacts"]) {
    std::string sum;
    incident_tests::RunCommand("sha256sum " + ShellQuote((session / artifact["path"].get<std::string>()).string()), sum);
    // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
    // compared.
    EXPECT_EQ(sum.substr(0, 64), artifact["sha256"]);
  }
  const fs::path zip = data.Path() / "export.zip";
  const std::string export_command =
      program + " --incident-export " + ShellQuote(session.string()) + " " + ShellQuote(zip.string());
  EXPECT_EQ(incident_tests::RunCommand(export_command, output), 0) << output;
  EXPECT_EQ(incident_tests::RunCommand("unzip -tq " + ShellQuote(zip.string()), output), 0) << output;
  // The same command a second time finds export.zip in place; it must refuse with 2 and not
  // overwrite an earlier export.
  EXPECT_EQ(incident_tests::RunCommand(export_command, output), 2);
  EXPECT_EQ(output, "Incident export: Export destination already exists\n");
}

}  // namespace
