/*
 * Holds the five renderer settings and turns them into the start-up decision. The registrars
 * publish the settings as flags during static initialization, and their setters write straight
 * into the storage that Configure later reads. Configure leaves the runtime's configuration alone
 * for the emulated renderer, or puts the native graphics system into it, and ends the process when
 * the settings cannot be met. RefreshSettingsSnapshot and CloseIfNative serve the time afterwards
 * and act only while the native renderer is active.
 */
#include "gpu/host/renderer_selection.h"

#include <fmt/format.h>

#include <mutex>

#include "gpu/backend/native_backend.h"
#include "gpu/host/close_in_order.h"
#include "gpu/host/core_log.h"
#include "gpu/host/engine.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/journal.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/outside.h"
#include "gpu/settings/graphics_settings.h"
#include "gpu/settings/live_settings.h"
#include "gpu/settings/setting_text.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/process_image.h"
#include "vantor/cvar.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/runtime_config.h"

// A function-local static is built on first use, so the registrars below find it ready during
// static initialization; it is also destroyed after the registrar that refers to it.
std::string& FLAGS_renderer_storage_() {
  static std::string value = "native";
  return value;
}
bool& FLAGS_native_renderer_bootstrap_storage_() {
  static bool value = false;
  return value;
}
std::string& FLAGS_native_renderer_bootstrap_path_storage_() {
  static std::string value;
  return value;
}
bool& FLAGS_native_renderer_bootstrap_initialize_engines_storage_() {
  static bool value = false;
  return value;
}
bool& FLAGS_native_renderer_bootstrap_register_interrupt_callback_storage_() {
  static bool value = false;
  return value;
}

namespace gpu::host {
namespace {

// CheckHookResult and a failed engine release also end with 88, so the exit code alone does not
// single out a configuration failure.
constexpr int kConfigurationExitCode = 88;

using vantor::cvar::FlagEntry;
using vantor::cvar::FlagRegistrar;
using vantor::cvar::FlagType;
using vantor::cvar::Lifecycle;

// The accessors keep a reference to the storage, which must outlive the entry. The default text is
// copied from the storage here, so the storage must still hold its initial value.
FlagEntry TextEntry(const char* name, const char* category, const char* help, std::string& storage) {
  FlagEntry entry;
  entry.name = name;
  entry.type = FlagType::kString;
  entry.category = category;
  entry.description = help;
  entry.set = [&storage](std::string_view text) {
    storage.assign(text);
    return true;
  };
  entry.get = [&storage] { return storage; };
  entry.notify = [](std::string_view) {};
  entry.default_text = storage;
  return entry;
}

FlagEntry SwitchEntry(const char* name, const char* help, bool& storage) {
  FlagEntry entry;
  entry.name = name;
  entry.type = FlagType::kBool;
  entry.category = "quenmark/Diagnostics";
  entry.description = help;
  // The setter accepts every text: "maybe" stores false and leaves a warning instead of being
  // refused. The name is captured as a pointer, so it has to be a literal or live as long as the
  // entry.
  entry.set = [&storage, name](std::string_view text) {
    storage = ParseSwitch(name, text);
    return true;
  };
  entry.get = [&storage] { return std::string(storage ? "true" : "false"); };
  entry.notify = [](std::string_view) {};
  entry.default_text = storage ? "true" : "false";
  return entry;
}

// Registration order is the order of the table; removal at exit is the reverse.
FlagRegistrar renderer_registrar =
    FlagRegistrar(TextEntry("renderer", "quenmark/Graphics",
                            "Renderer: native (the default) or xenos (the emulated GPU)", FLAGS_renderer_storage_()))
        .allowed({"xenos", "native"})
        .lifecycle(Lifecycle::kRequiresRestart);
FlagRegistrar bootstrap_registrar{SwitchEntry("native_renderer_bootstrap",
                                              "Isolate graphics and stop at the first unknown service",
                                              FLAGS_native_renderer_bootstrap_storage_())};
FlagRegistrar bootstrap_path_registrar{
    TextEntry("native_renderer_bootstrap_path", "quenmark/Diagnostics",
              "Exclusive JSONL checkpoint output; required in bootstrap mode",
              FLAGS_native_renderer_bootstrap_path_storage_())};
FlagRegistrar bootstrap_engines_registrar{SwitchEntry("native_renderer_bootstrap_initialize_engines",
                                                      "Initialize the native engines",
                                                      FLAGS_native_renderer_bootstrap_initialize_engines_storage_())};
FlagRegistrar bootstrap_interrupt_registrar{
    SwitchEntry("native_renderer_bootstrap_register_interrupt_callback", "Retain the reviewed interrupt registration",
                FLAGS_native_renderer_bootstrap_register_interrupt_callback_storage_())};

[[noreturn]] void FailConfiguration(std::string_view operation, std::string_view evidence) {
  IncidentFatal(operation, evidence);
  quenmark::platform::ExitProcess(kConfigurationExitCode);
}

}  // namespace

// Matching is exact and case-sensitive: "TRUE" and "on" are reported and read as false, while
// empty text is false without a warning.
bool ParseSwitch(const char* name, std::string_view text) {
  if (text == "1" || text == "yes" || text == "true") return true;
  if (text != "0" && text != "no" && text != "false" && !text.empty()) {
    // Read from the command line or the environment before the log opens, the
    // warning waits for Configure.
    WarnAboutSetting(fmt::format("[quenmark] Setting {} does not understand '{}'; it reads as false", name, text));
  }
  return false;
}

void Configure(vantor::RuntimeConfig& config) {
  // Comes before the early return, so that held warnings are logged whichever renderer is chosen.
  LogHeldSettingWarnings();
  const bool bootstrap = FLAGS_native_renderer_bootstrap_storage_();
  std::string journal_path;
  // Bootstrap mode wins over the renderer setting: even with "xenos" it goes on to the native
  // renderer, but only with both companion switches on and a journal path given.
  if (bootstrap) {
    journal_path = FLAGS_native_renderer_bootstrap_path_storage_();
    if (!FLAGS_native_renderer_bootstrap_initialize_engines_storage_() || journal_path.empty() ||
        !FLAGS_native_renderer_bootstrap_register_interrupt_callback_storage_()) {
      FailConfiguration("native-bootstrap-configuration", "");
    }
  } else if (FLAGS_renderer_storage_() == "native") {
    // Outside bootstrap mode the path is optional; an empty one means that no journal is opened.
    journal_path = FLAGS_native_renderer_bootstrap_path_storage_();
  } else {
    return;
  }

  // Checked before the journal is opened or the native renderer switched on, so a graphics system
  // that someone else installed is never replaced.
  if (config.graphics_system) FailConfiguration("native-graphics-already-configured", "");
  if (!journal_path.empty() && !OpenJournal(journal_path)) FailConfiguration("native-journal-open", journal_path);

  SwitchNativeRendererOn();

  RegisterPluginOptions();
  DescribeSettings();
  const LiveSettings settings = AppliedSettings();
  if (settings.backend != "d3d12" && settings.backend != "vulkan") {
    if (auto* logger = CoreLogger()) {
      logger->error("[quenmark] Requested native_backend '{}' is unavailable in this build. No backend fallback.",
                    settings.backend);
    }
    // The log is flushed before the message appears, so the error is already written out while the
    // user reads it.
    IncidentFatal("native-backend-unavailable", settings.backend);
    vantor::FlushLogging();
    quenmark::platform::ShowFatalMessage(
        "quenmark", fmt::format("The graphics API '{}' is not available in this build.\n\nChoose another one in "
                                "Settings > Display and start the game again.",
                                settings.backend));
    quenmark::platform::ExitProcess(kConfigurationExitCode);
  }

  if (const char* wine = WineVersion()) {
    if (auto* logger = CoreLogger()) logger->info("[quenmark] Wine {} detected: the native renderer runs on Vulkan", wine);
  }
  if (auto* logger = CoreLogger()) {
    logger->info("[quenmark] Renderer: native; backend: {}{}", settings.backend,
                 journal_path.empty() ? "" : ", with the journal");
  }

  InstallOptionalDiagnostics();
  // The factory is installed before the graphics system is created, so that system can find a
  // backend from its first moment.
  SetBackendFactory(CreateNativeBackend);

  config.gpu_plugin.clear();
  config.graphics_system = CreateGraphicsSystem();

  {
    // RecordEvent is called with the journal mutex held and RecordJournal without it, hence the
    // block that ends the lock between them.
    std::lock_guard lock(JournalMutex());
    RecordEvent("host-setup", "OnPreSetup-own-system-plugin-cleared", nullptr, 0, 0);
  }
  RecordJournal("native-d3d-settings", LastSettingsDescription());
}

// Uses the same record kind as Configure, so a journal can hold several of them; the last
// describes the newest snapshot.
void RefreshSettingsSnapshot() {
  if (!NativeRendererActive()) return;
  DescribeSettings();
  RecordJournal("native-d3d-settings", LastSettingsDescription());
}

const char* WineVersion() {
  // The static makes the first caller run the query, even when several threads arrive together;
  // later calls return the same pointer.
  static const char* const version = quenmark::platform::QueryWineVersion();
  return version;
}

bool CloseIfNative(bool title_ended) {
  if (!NativeRendererActive()) return true;
  return CloseInOrder(title_ended);
}

}  // namespace gpu::host
