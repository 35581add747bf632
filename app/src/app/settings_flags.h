// The application's own settings. Each is a flag in the runtime's settings
// registry (set from the command line as --name=value, the environment and
// quenmark.toml); these accessors return its storage.
#pragma once

#include <cstdint>
#include <string>

#include <vantor/cvar.h>

VANTOR_DECLARE_string(data_root);
VANTOR_DECLARE_bool(show_fps_overlay);
VANTOR_DECLARE_bool(setup);
VANTOR_DECLARE_bool(show_startup_menu);
VANTOR_DECLARE_bool(check_for_updates);
VANTOR_DECLARE_string(release_endpoint);
VANTOR_DECLARE_string(release_base);
VANTOR_DECLARE_bool(crash_reporting);
VANTOR_DECLARE_bool(crash_reporting_asked);
VANTOR_DECLARE_string(sentry_test);
VANTOR_DECLARE_string(incident_test);
VANTOR_DECLARE_uint32(restart_wait_pid);
VANTOR_DECLARE_string(dlc_source_path);
