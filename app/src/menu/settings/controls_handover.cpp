// The controls screen opened from the settings panel: it works on a copy of the
// saved controls, saves every change through the settings' save and brings the
// panel back on the controls row when it closes.
#include "controls/apply.h"
#include "menu/settings/settings.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {

void Settings::Controls() {
  if (pending || !ui) return;
  if (config.controls.version == 0) {
    // Never upgraded (the start-up's save failed or ran without the native
    // renderer): there is nothing the controls screen could save over.
    ui->ShowDialog(TextForKey("save-failed"), SaveFailedMessage(), {{TextForKey("cancel"), {}}});
    return;
  }
  ui->OpenControls(
      config.controls, [this](const controls::Config& edited) { return SaveControls(edited); },
      [this] { Redraw("configure-controls"); }, menu.bind_game_menu);
}

bool Settings::SaveControls(const controls::Config& edited) {
  GameConfig candidate = config;
  candidate.controls = edited;
  if (!Save(candidate)) return false;
  config = std::move(candidate);
  controls::Apply(config.controls);
  if (on_apply) on_apply("controls");
  return true;
}

}  // namespace quenmark::menu
