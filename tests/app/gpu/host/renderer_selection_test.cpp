/*
 * Checks how the renderer settings decide what Configure puts into the runtime configuration.
 * Settings go in through the flag registry, or straight into their storage where the registry
 * would refuse the text; Configure then installs the native graphics system, leaves the emulated
 * one in place, or ends the process with code 88 and a fatal record. The faults run in child
 * processes and are matched by exit code and standard error, the other cases run in this process.
 * Because the settings, the journal and the renderer switch are process-wide, those cases use a
 * fixture that saves and restores them.
 */
#include "gpu/host/renderer_selection.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/host/graphics_system.h"
#include "gpu/host/journal.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/outside.h"
#include "vantor/cvar.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/runtime_config.h"

// Reaches the stored backend text past the registry's check of allowed values, which the "unknown
// backend" case needs.
std::string& FLAGS_native_backend_storage_();

namespace gpu::host {
namespace {

namespace fs = std::filesystem;

// Stands for a graphics system that was put into the configuration before Configure runs.
class Unrelated : public vantor::system::IGraphicsSystem {};

// Fatal incident records are printed, so that a child that ended can be
// matched by its reason.
void PrintFatalRecords() {
  OutsideServices services;
  services.record_fatal = [](std::string_view operation, std::string_view evidence) {
    // A string_view need not end in a zero byte, so the lengths are passed along. The square
    // brackets around the evidence are part of what the expected patterns match: "\\[\\]" stands
    // for empty evidence.
    std::fprintf(stderr, "fatal record: %.*s [%.*s]\n", static_cast<int>(operation.size()), operation.data(),
                 static_cast<int>(evidence.size()), evidence.data());
  };
  SetOutsideServices(std::move(services));
}

void Set(const char* name, const char* value) { ASSERT_TRUE(vantor::cvar::SetFlagByName(name, value)) << name; }

// The process id keeps test runs that go on at the same time from sharing a file.
fs::path TempPath(const std::string& name) {
  return fs::temp_directory_path() / ("quenmark-select-" + std::to_string(::getpid()) + "-" + name);
}

// The renderer settings, the journal, the renderer switch and the ordered
// close live for the process: each case gets them as at process start and
// leaves them so.
class RendererStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled by position, so the order has to match the fields of Saved; two exchanged switches
    // would still compile.
    saved_ = {FLAGS_renderer_storage_(),
              FLAGS_native_renderer_bootstrap_storage_(),
              FLAGS_native_renderer_bootstrap_path_storage_(),
              FLAGS_native_renderer_bootstrap_initialize_engines_storage_(),
              FLAGS_native_renderer_bootstrap_register_interrupt_callback_storage_(),
              FLAGS_native_backend_storage_()};
    // Runs before the test as well as after it, so a journal or switch left on by earlier code
    // does not reach the case.
    Reset();
  }
  void TearDown() override {
    Reset();
    FLAGS_renderer_storage_() = saved_.renderer;
    FLAGS_native_renderer_bootstrap_storage_() = saved_.bootstrap;
    FLAGS_native_renderer_bootstrap_path_storage_() = saved_.bootstrap_path;
    FLAGS_native_renderer_bootstrap_initialize_engines_storage_() = saved_.initialize_engines;
    FLAGS_native_renderer_bootstrap_register_interrupt_callback_storage_() = saved_.register_interrupt_callback;
    FLAGS_native_backend_storage_() = saved_.backend;
  }
  static void Reset() {
    CloseJournal();
    ResetNativeRendererSwitch();
  }

 private:
  // Holds copies of the values, so what a test writes into the flag storage does not change them.
  struct Saved {
    std::string renderer;
    bool bootstrap;
    std::string bootstrap_path;
    bool initialize_engines;
    bool register_interrupt_callback;
    std::string backend;
  } saved_;
};
class ConfigureTest : public RendererStateTest {};
class SwitchSettingTest : public RendererStateTest {};

// Each case breaks one condition of Configure. Bootstrap mode needs a path and both extra switches
// set to true, and the native renderer needs an empty graphics system slot, a journal file that
// does not exist yet and a known backend.
TEST(ConfigureDeathTest, ConfigurationFaultsEndTheProcessWith88AndTheirReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool preinstalled;
    const char* reason;
  };
  const fs::path existing = TempPath("existing.jsonl");
  { std::ofstream(existing) << "x"; }
  // The cases keep a plain pointer into this string, so it has to outlive them; calling
  // string().c_str() in the table would leave the pointer dangling.
  const std::string existing_text = existing.string();
  // The values "yes" and "1" count as true, so the second case lacks nothing but the path. "True"
  // does not, so in the third case the engines switch stays off although it was set.
  const std::vector<Case> cases = {
      {"bootstrap without engines",
       {{"native_renderer_bootstrap", "true"},
        {"native_renderer_bootstrap_path", "/tmp/unused.jsonl"},
        {"native_renderer_bootstrap_register_interrupt_callback", "true"}},
       false,
       "native-bootstrap-configuration \\[\\]"},
      {"bootstrap without a path",
       {{"native_renderer_bootstrap", "yes"},
        {"native_renderer_bootstrap_initialize_engines", "1"},
        {"native_renderer_bootstrap_register_interrupt_callback", "true"}},
       false,
       "native-bootstrap-configuration"},
      {"bootstrap with a switch spelled True",
       {{"native_renderer_bootstrap", "true"},
        {"native_renderer_bootstrap_path", "/tmp/unused.jsonl"},
        {"native_renderer_bootstrap_initialize_engines", "True"},
        {"native_renderer_bootstrap_register_interrupt_callback", "true"}},
       false,
       "native-bootstrap-configuration"},
      {"graphics system already there", {{"renderer", "native"}}, true, "native-graphics-already-configured"},
      {"existing journal",
       {{"renderer", "native"}, {"native_renderer_bootstrap_path", existing_text.c_str()}},
       false,
       "native-journal-open"},
      {"unknown backend", {{"renderer", "native"}}, false,
       "native-backend-unavailable \\[D3D12\\][^\\n]*\\n.*The graphics API 'D3D12' is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block runs in a child process, so neither the settings nor the fatal handler reach this
    // one. If Configure returns, the child exits with 0 and the case fails on the code.
    EXPECT_EXIT(
        {
          PrintFatalRecords();
          for (const auto& [name, value] : c.settings) vantor::cvar::SetFlagByName(name, value);
          // The registry refuses "D3D12" as a value; the stored text can still differ in case.
          if (std::string(c.name) == "unknown backend") FLAGS_native_backend_storage_() = "D3D12";
          vantor::RuntimeConfig config;
          if (c.preinstalled) config.graphics_system = std::make_unique<Unrelated>();
          Configure(config);
          std::exit(0);
        },
        ::testing::ExitedWithCode(88), c.reason);
  }
  EXPECT_EQ(std::ifstream(existing).get(), 'x');  // the existing journal was not touched
  fs::remove(existing);
}

// Selecting "native" clears the plugin name, installs the graphics system and switches the native
// renderer on. The journal then starts with two lines, the host setup and the settings.
TEST_F(ConfigureTest, ExactlyNativeInstallsTheRendererAndJournalsTheSetup) {
  const fs::path journal = TempPath("configure.jsonl");
  // Configure ends the process when the journal file already exists, so a leftover has to be
  // removed first.
  fs::remove(journal);
  Set("renderer", "native");
  Set("native_renderer_bootstrap_path", journal.c_str());
  Set("native_backend", "vulkan");
  vantor::RuntimeConfig config;
  Configure(config);
  EXPECT_TRUE(NativeRendererActive());
  EXPECT_TRUE(NativeOn());
  EXPECT_TRUE(config.gpu_plugin.empty());
  ASSERT_TRUE(config.graphics_system);
  EXPECT_NE(dynamic_cast<GraphicsSystem*>(config.graphics_system.get()), nullptr);

  std::ifstream in(journal);
  std::string setup, settings;
  std::getline(in, setup);
  std::getline(in, settings);
  const auto first = nlohmann::json::parse(setup);
  EXPECT_EQ(first["kind"], "host-setup");
  EXPECT_EQ(first["name"], "OnPreSetup-own-system-plugin-cleared");
  const auto second = nlohmann::json::parse(settings);
  EXPECT_EQ(second["sequence"], 2);
  EXPECT_EQ(second["kind"], "native-d3d-settings");
  EXPECT_EQ(second["frame_rate"], 30);
  // The settings record also names where a value came from; one set through the registry is
  // reported as "runtime".
  EXPECT_EQ(second["sources"]["native_backend"], "runtime");
  fs::remove(journal);
}

TEST_F(ConfigureTest, OtherRendererSpellingsKeepTheEmulatedProcessor) {
  // The registry enforces the allowed values; the comparison itself is exact too.
  for (const char* value : {"Native", "native ", "xenos"}) {
    // Writes the storage directly, so that Configure itself sees the odd spellings: another case,
    // a trailing blank and the other renderer's name all leave the configuration as it was.
    FLAGS_renderer_storage_() = value;
    vantor::RuntimeConfig config;
    Configure(config);
    EXPECT_FALSE(config.graphics_system) << value;
    EXPECT_EQ(config.gpu_plugin, "xenos");
  }
  EXPECT_FALSE(vantor::cvar::SetFlagByName("renderer", "Native"));  // not an allowed value
  EXPECT_FALSE(NativeRendererActive());
  EXPECT_TRUE(CloseIfNative());  // switch off: nothing to close
}

// The renderer setting asks for the emulated processor here, but a complete bootstrap
// configuration installs the native graphics system all the same.
TEST_F(ConfigureTest, BootstrapModeWinsOverTheRendererSetting) {
  const fs::path journal = TempPath("bootstrap.jsonl");
  fs::remove(journal);
  Set("renderer", "xenos");
  Set("native_renderer_bootstrap", "true");
  Set("native_renderer_bootstrap_path", journal.c_str());
  Set("native_renderer_bootstrap_initialize_engines", "true");
  Set("native_renderer_bootstrap_register_interrupt_callback", "1");
  Set("native_backend", "d3d12");
  vantor::RuntimeConfig config;
  Configure(config);
  EXPECT_TRUE(config.graphics_system);
  // The file was removed above, so its presence shows that Configure opened the journal.
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_TRUE(CloseIfNative());  // no published device owner: the close is skipped
  fs::remove(journal);
}

// A switch takes "1", "yes" and "true" as true, and other text as false. Text that is neither a
// known true nor a known false spelling, such as "on" or "True", is also logged, while "0" is
// accepted silently.
TEST_F(SwitchSettingTest, OnlyTheThreeTrueSpellingsAreTrueAndOddSpellingsAreLogged) {
  // Declared before the sink that writes into it; the sink is removed before the text is read and
  // before the stream goes away.
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  vantor::AddSink(sink);
  const std::pair<const char*, bool> cases[] = {{"1", true},     {"yes", true},  {"true", true}, {"True", false},
                                                {"on", false},   {"0", false},   {"", false},    {"TRUE", false}};
  for (const auto& [text, expected] : cases) {
    Set("native_renderer_bootstrap", text);
    EXPECT_EQ(FLAGS_native_renderer_bootstrap_storage_(), expected) << text;
    // The registry gives back the parsed value and not the text that was set: "yes" reads back as
    // "true" and "on" as "false".
    EXPECT_EQ(vantor::cvar::GetFlagByName("native_renderer_bootstrap"), expected ? "true" : "false");
  }
  vantor::RemoveSink(sink);
  const std::string text = log.str();
  EXPECT_NE(text.find("native_renderer_bootstrap does not understand 'on'"), std::string::npos) << text;
  EXPECT_NE(text.find("does not understand 'True'"), std::string::npos);
  EXPECT_EQ(text.find("does not understand '0'"), std::string::npos);
}

}  // namespace
}  // namespace gpu::host
