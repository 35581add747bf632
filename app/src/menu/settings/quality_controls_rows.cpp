// The rows of the Quality tab (multisampling, FXAA, post-processing, texture
// filtering, transparency antialiasing) and of the Controls tab (the controls
// screen, the input backend and the two game-menu shortcuts).
#include <algorithm>

#include "controls/key_text.h"
#include "menu/settings/settings.h"
#include "menu/ui/menu_ui.h"

#include <vantor/logging.h>

namespace quenmark::menu {
namespace {

constexpr int32_t kSamples[] = {2, 0, 8};
constexpr const char* kPostEffects[] = {"none", "fxaa", "fxaa_extreme"};
constexpr const char* kPresentEffects[] = {"bilinear", "cas", "fsr"};
struct Chord {
  const char* text;
  const char* value;
};
constexpr Chord kChords[] = {{"Back + Start", "Back+Start"}, {"LB + RB + Start", "LB+RB+Start"}, {"L3 + R3", "L3+R3"}};

int32_t PresentEffectIndex(const std::string& effect) {
  if (effect.size() < 3) return 0;
  if (effect.starts_with("fsr")) return 2;
  if (effect.starts_with("cas")) return 1;
  return 0;
}

}  // namespace

void Settings::QualityRows(std::vector<PanelRow>& rows) {
  const int32_t samples = config.msaa_samples == 2 ? 0 : config.msaa_samples >= 8 ? 2 : 1;
  ChoiceRow(rows, "msaa_samples", 138, 140, {"2x", TextFor(139), "8x"}, samples,
            config.msaa_samples != active.msaa_samples, true,
            [](GameConfig& candidate, int32_t i) { candidate.msaa_samples = kSamples[i]; });

  const int32_t post = config.swap_post_effect == "fxaa" ? 1 : config.swap_post_effect == "fxaa_extreme" ? 2 : 0;
  ChoiceRow(rows, "swap_post_effect", 15, 163, {TextFor(16), TextFor(17), TextFor(18)}, post,
            config.swap_post_effect != active.swap_post_effect, true,
            [](GameConfig& candidate, int32_t i) { candidate.swap_post_effect = kPostEffects[i]; });

  ChoiceRow(rows, "present_effect", 19, 164, {TextFor(20), TextFor(21), TextFor(22)},
            PresentEffectIndex(config.present_effect), config.present_effect != active.present_effect, true,
            [](GameConfig& candidate, int32_t i) { candidate.present_effect = kPresentEffects[i]; });

  // A hand-edited value may be anywhere in the integer range: it is clamped
  // to the listed levels before the step to a position.
  ChoiceRow(rows, "anisotropic_override", 13, 162, {TextFor(14), "2x", "4x", "8x", "16x"},
            std::clamp(config.anisotropic_override, 1, 5) - 1, config.anisotropic_override != active.anisotropic_override, true,
            [](GameConfig& candidate, int32_t i) { candidate.anisotropic_override = i + 1; });

  ToggleRow(rows, "transparency_antialiasing", 141, 142, &GameConfig::transparency_antialiasing, true);
}

void Settings::CaptureMenuKey(const std::string& message) {
  ui->ShowDialog(TextForKey("menu-key"), message, {{TextForKey("cancel"), [this] { ui->CaptureKey({}); }}});
  ui->CaptureKey([this](std::string name) { TakeMenuKey(std::move(name)); });
}

void Settings::TakeMenuKey(std::string name) {
  // A refused key is told as the controls screen tells it, and the dialog
  // keeps waiting: Escape and the time limit still close it.
  if (IsRefusedMenuKey(name)) {
    if (spdlog::logger* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
      log->info("[quenmark] Menu key {} refused: the program or the menus use it", name);
    }
    CaptureMenuKey(TextForKey("c-reserved"));
    return;
  }
  ui->CloseDialog();
  // The dialog says "Right-click clears": the shortcut goes back to its
  // default key. No other mouse button becomes the menu key.
  if (name == "RMB") name = MenuOptions{}.bind_game_menu;
  if (name.empty() || IsMouseButtonName(name)) return;
  // "A key already in use leaves its previous input": the controls that
  // had the key lose it, so that it does not also move or act in game.
  controls::Config freed = config.controls;
  bool was_bound = false;
  for (controls::Player& player : freed.players) {
    for (std::string& list : player.keys) {
      std::vector<std::string> pieces = controls::SplitKeys(list);
      if (std::erase(pieces, name) > 0) {
        list = controls::JoinKeys(pieces);
        was_bound = true;
      }
    }
  }
  MenuOptions options = menu;
  options.bind_game_menu = name;
  SetMenuOption("bind_game_menu", std::move(options));
  if (was_bound && menu.bind_game_menu == name && SaveControls(freed)) Redraw("bind_game_menu");
}

void Settings::ControlsRows(std::vector<PanelRow>& rows) {
  PanelRow controls;
  controls.key = "configure-controls";
  controls.label = TextForKey("c-configure");
  controls.help = TextForKey("c-configure-help");
  controls.value = "\u203a";
  controls.on_activate = [this] { Controls(); };
  rows.push_back(std::move(controls));

  ChoiceRow(rows, "input_backend", 28, 169, {"XInput", "SDL"}, config.input_backend == "xinput" ? 0 : 1,
            config.input_backend != active.input_backend, true,
            [](GameConfig& candidate, int32_t i) { candidate.input_backend = i == 0 ? "xinput" : "sdl"; });

  PanelRow key;
  key.key = "bind_game_menu";
  key.label = key.help = TextForKey("menu-key");
  key.value = menu.bind_game_menu;
  key.changed = menu.bind_game_menu != active_menu.bind_game_menu;
  key.on_activate = [this] {
    if (ui) CaptureMenuKey(TextFor(191));
  };
  rows.push_back(std::move(key));

  PanelRow chord;
  chord.key = "game_menu_chord";
  chord.label = TextForKey("pad-shortcut");
  chord.help = TextForKey("shortcut-hint");
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kChords)); ++i) {
    chord.choices.emplace_back(kChords[i].text);
    if (menu.game_menu_chord == kChords[i].value) chord.index = i;
  }
  chord.value = chord.choices[static_cast<size_t>(chord.index)];
  chord.changed = menu.game_menu_chord != active_menu.game_menu_chord;
  chord.on_choice = [this](int32_t i) {
    MenuOptions options = menu;
    options.game_menu_chord = kChords[i].value;
    SetMenuOption("game_menu_chord", std::move(options));
  };
  rows.push_back(std::move(chord));
}

}  // namespace quenmark::menu
