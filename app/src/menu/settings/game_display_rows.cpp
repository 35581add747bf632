// The rows of the Game tab (game folder, game language, intro videos, menu
// language) and of the Display tab (graphics API, card, resolution,
// brightness, frame rate, VSync, fullscreen).
#include <algorithm>
#include <array>
#include <cmath>

#include "gpu/host/adapters.h"
#include "gpu/host/renderer_selection.h"
#include "menu/language_choices/language_choices.h"
#include "menu/settings/settings.h"

namespace quenmark::menu {
namespace {

struct Resolution {
  const char* text;
  double scale;
};
constexpr Resolution kResolutions[] = {{"1280\u00d7720 (1x)", 1.0},
                                       {"1920\u00d71080 (1.5x)", 1.5},
                                       {"2560\u00d71440 (2x)", 2.0},
                                       {"3840\u00d72160 (3x)", 3.0},
                                       {"5120\u00d72880 (4x)", 4.0}};
constexpr int32_t kResolutionScales[] = {1, 1, 2, 3, 4};
constexpr int32_t kFrameRates[] = {30, 60, 120};

// The first of the closest scales: a tie keeps the smaller one.
int32_t ResolutionIndex(const GameConfig& config) {
  // Clamped to the listed scales first: far beyond the last one every
  // distance rounds to the same figure and the tie would pick the smallest.
  const double scale = std::clamp(
      config.internal_resolution_scale > 0.0 ? config.internal_resolution_scale : config.resolution_scale,
      kResolutions[0].scale, kResolutions[std::size(kResolutions) - 1].scale);
  int32_t best = 0;
  for (int32_t i = 1; i < static_cast<int32_t>(std::size(kResolutions)); ++i) {
    if (std::abs(scale - kResolutions[i].scale) < std::abs(scale - kResolutions[best].scale)) best = i;
  }
  return best;
}

}  // namespace

void Settings::GameRows(std::vector<PanelRow>& rows) {
  PanelRow folder;
  folder.key = "custom_game_root";
  folder.label = TextFor(3);
  folder.help = TextForKey("game-hint");
  folder.value = config.custom_game_root;
  folder.restart = in_game;
  folder.on_activate = on_choose_game_folder;
  rows.push_back(std::move(folder));

  const std::filesystem::path mods = storage ? storage->mods_dir : config_path.parent_path() / "mods";
  const LanguageChoiceList languages = LanguageChoices(config, ScanTranslationMods(mods));
  std::vector<std::string> labels;
  for (const LanguageChoice& choice : languages.choices) labels.push_back(choice.label);
  ChoiceRow(rows, "user_language", 125, 132, std::move(labels), languages.index,
            config.user_language != active.user_language || config.translation_mod != active.translation_mod, true,
            [choices = languages.choices](GameConfig& candidate, int32_t i) {
              ApplyLanguageChoice(candidate, choices[static_cast<size_t>(i)]);
            });

  ToggleRow(rows, "skip_intro_videos", 31, 168, &GameConfig::skip_intro_videos, true);

  PanelRow language;
  language.key = "launcher_language";
  language.label = language.help = TextForKey("language");
  const Language* table = Languages();
  for (int32_t i = 0; i < 7; ++i) {
    language.choices.emplace_back(table[i].native_name);
    if (config.launcher_language == table[i].code) language.index = i;
  }
  language.value = language.choices[static_cast<size_t>(language.index)];
  language.changed = config.launcher_language != active.launcher_language;
  language.on_choice = [this, table](int32_t i) {
    Edit("launcher_language", [&](GameConfig& candidate) { candidate.launcher_language = table[i].code; });
  };
  rows.push_back(std::move(language));
}

void Settings::DisplayRows(std::vector<PanelRow>& rows) {
  std::vector<std::string> apis;
  std::vector<std::string> api_values;
  if (gpu::host::WineVersion() == nullptr) {
    apis.emplace_back("Direct3D 12");
    api_values.emplace_back("d3d12");
  }
  apis.emplace_back("Vulkan");
  api_values.emplace_back("vulkan");
  int32_t api = 0;
  for (size_t i = 0; i < api_values.size(); ++i) {
    if (config.native_backend == api_values[i]) api = static_cast<int32_t>(i);
  }
  ChoiceRow(rows, "native_backend", 12, 136, std::move(apis), api, config.native_backend != active.native_backend,
            true, [api_values](GameConfig& candidate, int32_t i) {
              candidate.native_backend = api_values[static_cast<size_t>(i)];
              candidate.graphics_device.clear();
            });

  std::vector<std::string> cards = {TextFor(154)};
  int32_t card = 0;
  for (const std::string& name : ListGraphicsAdapters(config.native_backend == "vulkan")) {
    cards.push_back(name);
    if (!config.graphics_device.empty() && name == config.graphics_device) card = static_cast<int32_t>(cards.size()) - 1;
  }
  if (!config.graphics_device.empty() && card == 0) {
    // A saved card that is not installed still shows under its own name.
    cards.push_back(config.graphics_device);
    card = static_cast<int32_t>(cards.size()) - 1;
  }
  ChoiceRow(rows, "graphics_device", 153, 155, cards, card, config.graphics_device != active.graphics_device, true,
            [cards](GameConfig& candidate, int32_t i) {
              candidate.graphics_device = i == 0 ? std::string() : cards[static_cast<size_t>(i)];
            });

  std::vector<std::string> resolutions;
  for (const Resolution& resolution : kResolutions) resolutions.emplace_back(resolution.text);
  ChoiceRow(rows, "resolution_scale", 11, 161, std::move(resolutions), ResolutionIndex(config),
            config.resolution_scale != active.resolution_scale ||
                config.internal_resolution_scale != active.internal_resolution_scale,
            true, [](GameConfig& candidate, int32_t i) {
              candidate.internal_resolution_scale = i == 1 ? 1.5 : 0.0;
              candidate.resolution_scale = candidate.draw_resolution_scale_x = candidate.draw_resolution_scale_y =
                  kResolutionScales[i];
            });

  std::vector<std::string> levels;
  for (int i = 0; i <= 100; ++i) levels.push_back(std::to_string(i));
  // Clamped to 0..1 before the scaling, so that a hand-edited value cannot
  // leave the integer range; a value that is no number shows the game's own.
  const double brightness = std::isnan(config.brightness) ? GameConfig{}.brightness
                                                          : std::clamp(config.brightness, 0.0, 1.0);
  ChoiceRow(rows, "brightness", 145, 146, std::move(levels), static_cast<int32_t>(std::lround(brightness * 100.0)),
            config.brightness != active.brightness, true,
            [](GameConfig& candidate, int32_t i) { candidate.brightness = i / 100.0; });

  const int32_t rate = config.frame_rate >= 120 ? 2 : config.frame_rate >= 60 ? 1 : 0;
  ChoiceRow(rows, "frame_rate", 143, 144, {"30", "60", "120"}, rate, config.frame_rate != active.frame_rate, true,
            [](GameConfig& candidate, int32_t i) { candidate.frame_rate = kFrameRates[i]; });

  ChoiceRow(rows, "vsync", 26, 152, {TextForKey("off"), TextForKey("on")}, config.vsync ? 1 : 0,
            config.vsync != active.vsync, true,
            [](GameConfig& candidate, int32_t i) { candidate.vsync = candidate.d3d12_host_vsync = i != 0; });

  // The window as it is now: F11, Alt+Enter and "--fullscreen" change it
  // without the file, and a step must change what the player sees.
  ToggleRow(rows, "fullscreen", 25, 167, &GameConfig::fullscreen, false,
            window_fullscreen ? window_fullscreen() : std::nullopt);
}

}  // namespace quenmark::menu
