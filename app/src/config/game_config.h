// The settings record: the in-memory form of quenmark.toml, one field per flat
// key the program manages itself, the 24 legacy key lists of the keyboard
// bindings and the controls configuration of the four players. A plain value
// type, filled and stored only as a whole (config/config_file.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "controls/config.h"

struct GameConfig {
  quenmark::controls::Config controls;
  std::string gpu_plugin = "xenos";
  std::string renderer = "native";  // always "native" after a load and when stored
  std::string native_backend = "d3d12";
  std::string graphics_device;
  bool d3d12_readback_resolve = true;
  bool skip_intro_videos = true;
  uint32_t user_language = 1;  // 1 is English, which the translation mod requires
  std::string translation_mod;
  bool log_verbose = false;
  std::string log_level = "info";
  bool protect_zero = false;
  std::string input_backend = "sdl";
  bool mnk_mode = false;
  bool mnk_mouse = true;          // also the legacy source of player 1's mouse flag
  double mnk_sensitivity = 1.0;   // also the legacy source of player 1's sensitivity
  // "keybind_a" .. "keybind_dpad_right", in binding order.
  std::array<std::string, quenmark::controls::kBindingCount> keybinds = quenmark::controls::DefaultKeyBindings();
  bool fullscreen = true;
  bool vsync = true;
  bool d3d12_host_vsync = true;
  double video_mode_refresh_rate = 60.0;
  int32_t resolution_scale = 1;
  // Kept equal to resolution_scale: a load sets all three from that key and a
  // save writes all three from it.
  int32_t draw_resolution_scale_x = 1;
  int32_t draw_resolution_scale_y = 1;
  bool d3d12_allow_variable_refresh_rate_and_tearing = true;
  int32_t anisotropic_override = 5;  // -1 no override, 0 off, 1..5 for 1x..16x
  int32_t msaa_samples = 0;          // 0 (the game's own), 2, 4 or 8
  bool transparency_antialiasing = false;
  int32_t frame_rate = 60;  // 30 keeps the game's own; 60..240 interpolate
  double brightness = 0.5;  // 0.5 is the game's own
  double internal_resolution_scale = 0.0;  // 0: resolution_scale is used
  int32_t max_frame_latency = 1;
  bool triple_buffering = false;
  std::string swap_post_effect = "fxaa";  // "none", "fxaa" or "fxaa_extreme"
  std::string present_effect = "cas";
  bool present_dither = false;
  bool show_fps_overlay = false;
  bool show_startup_menu = true;
  bool crash_reporting = false;
  bool crash_reporting_asked = false;
  double ultrawide_target_aspect = 0.0;  // 0 off; 1.7778 16:9, 2.3889 21:9, 3.5556 32:9
  std::string custom_game_root;
  // Only an echo of the file for the settings screen; the data layer reads the
  // key itself, and a save never writes it.
  std::string user_data_root;
  std::string launcher_language = "en";
};

// Member by member; floating values compare exactly, so a NaN field never
// compares equal.
bool operator==(const GameConfig& a, const GameConfig& b);
