// Registration of the application's settings, in this order, while the
// process is statically initialised; each registrar removes its flag again at
// normal process exit. The three session-only flags (the data folder of this
// run and the two developer verifications) are never saved by the menus.
#include "app/settings_flags.h"

namespace {

using vantor::cvar::FlagRegistrar;
using vantor::cvar::Lifecycle;

}  // namespace

// A text flag applied to this session only: built as a temporary registrar,
// marked session-only, and moved into the static one.
#define QUENMARK_DEFINE_SESSION_STRING(name, category, description)                                \
  std::string& FLAGS_##name##_storage_() {                                                         \
    static std::string value;                                                                      \
    return value;                                                                                  \
  }                                                                                                \
  static FlagRegistrar vantor_flag_registrar_##name##_ =                                           \
      FlagRegistrar(vantor::cvar::MakeStringEntry(#name, category, description, &FLAGS_##name##_storage_())) \
          .lifecycle(Lifecycle::kSessionOnly)

QUENMARK_DEFINE_SESSION_STRING(data_root, "quenmark/Storage",
                               "Data folder for this session (--data_root or VANTOR_DATA_ROOT; no automatic legacy "
                               "import)");
VANTOR_DEFINE_bool(show_fps_overlay, false, "quenmark/UI", "Show FPS and frametime overlay (Settings > Advanced)");
VANTOR_DEFINE_bool(setup, false, "quenmark/UI", "Open the setup screen before the game (also Shift held at the start)");
VANTOR_DEFINE_bool(show_startup_menu, true, "quenmark/UI", "Show the initial menu before the game (Settings > Advanced)");
VANTOR_DEFINE_bool(check_for_updates, true, "quenmark/UI", "Notify when a new release is available");
VANTOR_DEFINE_string(release_endpoint, "https://api.github.com", "quenmark/UI",
                     "Address of the release-hosting web API asked for the latest release (https)");
VANTOR_DEFINE_string(release_base, "https://github.com/tamsel/quenmark-recomp/releases/", "quenmark/UI",
                     "Address of the release pages, ending in /; downloads must lie below it");
VANTOR_DEFINE_bool(crash_reporting, false, "quenmark/Reporting",
                   "Allow crash reports and startup timing to be sent to Sentry");
VANTOR_DEFINE_bool(crash_reporting_asked, false, "quenmark/Reporting",
                   "The crash report question at the first start was answered");
VANTOR_DEFINE_string(crash_reporting_dsn, QUENMARK_CRASH_REPORTING_DSN, "quenmark/Reporting",
                     "Crash-report service address (DSN); empty keeps reports on this machine. SENTRY_DSN overrides it");

QUENMARK_DEFINE_SESSION_STRING(sentry_test, "quenmark/Internal",
                               "Developer verification: error, crash or fatal; requires crash_reporting=true");
QUENMARK_DEFINE_SESSION_STRING(incident_test, "quenmark/Internal",
                               "Disposable-process local capture verification; no game data required");

VANTOR_DEFINE_uint32(restart_wait_pid, 0, "quenmark/Internal", "Wait for the previous process during a settings restart");
VANTOR_DEFINE_string(dlc_source_path, "dlc", "Content",
                     "Folder scanned for DLC packages to auto-install on launch. If empty or missing, the game runs "
                     "without DLC.");
