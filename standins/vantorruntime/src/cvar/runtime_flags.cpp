// The runtime's own settings.
#include "vantor/flags.h"

VANTOR_DEFINE_string(game_data_root, "", "Storage", "The title's game data: an extracted game folder or a disc image");
VANTOR_DEFINE_string(user_data_root, "", "Storage", "Folder of the title's saves and profiles");
VANTOR_DEFINE_string(update_data_root, "", "Storage", "Folder of a title update");
VANTOR_DEFINE_string(cache_root, "", "Storage", "Folder of shader and other caches");
VANTOR_DEFINE_string(metadata_root, "", "Storage", "Folder of title metadata");
VANTOR_DEFINE_string(log_file, "", "Logging", "Log file; empty names one in the log folder");
VANTOR_DEFINE_string(log_level, "info", "Logging", "Log level: trace, debug, info, warn, error, critical or off");
VANTOR_DEFINE_bool(log_verbose, false, "Logging", "Log at trace level when the level is info");
VANTOR_DEFINE_bool(log_noisy, false, "Logging", "Log frequent kernel calls too");
VANTOR_DEFINE_bool(fullscreen, false, "Display", "Start in full screen");
VANTOR_DEFINE_int32(vantorcrt_heap_size_mb, 256, "Memory", "Size of the guest C-runtime heap in MiB");
VANTOR_DEFINE_int32(video_mode_width, 1280, "Display", "Width of the video mode the title sees");
VANTOR_DEFINE_int32(video_mode_height, 720, "Display", "Height of the video mode the title sees");
VANTOR_DEFINE_double(video_mode_refresh_rate, 60.0, "Display", "Refresh rate of the video mode in hertz");
VANTOR_DEFINE_int32(window_width, 0, "Display", "Window width; 0 follows the video mode");
VANTOR_DEFINE_int32(window_height, 0, "Display", "Window height; 0 follows the video mode");
VANTOR_DEFINE_string(resolution, "", "Display", "Resolution as WIDTHxHEIGHT; empty uses the video mode settings");
VANTOR_DEFINE_uint32(user_language, 1, "Content", "Game language the title runs in (1 is English)");
// The presentation settings of the runtime's Direct3D 12 layer, which the native
// renderer reads when it presents.
VANTOR_DEFINE_bool(d3d12_host_vsync, true, "D3D12", "Wait for vertical blank when the host presents");
VANTOR_DEFINE_bool(d3d12_allow_variable_refresh_rate_and_tearing, true, "D3D12",
                   "Allow tearing on variable-refresh displays when vertical sync is off");
// The emulated graphics processor's Direct3D 12 adapter, by its index in the
// system's list; a start-up step of the host may set it for one start.
VANTOR_DEFINE_int32(d3d12_adapter, -1, "D3D12", "Direct3D 12 adapter of the emulated graphics processor; -1 is automatic");
VANTOR_DEFINE_string(present_effect, "cas", "Display", "Output scaling effect: bilinear, cas or fsr");
