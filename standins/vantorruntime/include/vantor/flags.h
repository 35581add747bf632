// The runtime's own settings, readable through their storages.
#pragma once

#include <cstdint>
#include <string>

#include "vantor/cvar.h"

// Each line declares an accessor function, so this setting is read as
// FLAGS_game_data_root_storage_(); a write through the returned reference bypasses the registry's
// lock, source record and change callbacks.
VANTOR_DECLARE_string(game_data_root);
VANTOR_DECLARE_string(user_data_root);
VANTOR_DECLARE_string(update_data_root);
VANTOR_DECLARE_string(cache_root);
VANTOR_DECLARE_string(metadata_root);
VANTOR_DECLARE_string(log_file);
VANTOR_DECLARE_string(log_level);
VANTOR_DECLARE_bool(log_verbose);
VANTOR_DECLARE_bool(log_noisy);
VANTOR_DECLARE_bool(fullscreen);
VANTOR_DECLARE_int32(vantorcrt_heap_size_mb);
VANTOR_DECLARE_int32(video_mode_width);
VANTOR_DECLARE_int32(video_mode_height);
VANTOR_DECLARE_double(video_mode_refresh_rate);
VANTOR_DECLARE_int32(window_width);
VANTOR_DECLARE_int32(window_height);
VANTOR_DECLARE_string(resolution);
// The type must match the flag's VANTOR_DEFINE_ line, since a mismatched return type in another
// unit can link without an error.
VANTOR_DECLARE_uint32(user_language);
VANTOR_DECLARE_int32(d3d12_adapter);
