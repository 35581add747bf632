// The settings' side of a live change: the renderer's answer, taken up once
// per frame; a refusal brings the previous value back in the file and on the
// panel.
#include <utility>

#include <vantor/logging.h>

#include "menu/settings/settings.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {

void Settings::PollLive() {
  if (!pending || !live_poll) return;
  const LiveResult result = live_poll();
  if (result.revision < pending_revision) return;
  const std::string key = std::exchange(pending_key, {});
  GameConfig candidate = std::move(*pending);
  pending.reset();
  pending_revision = 0;
  spdlog::logger* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"));
  if (result.applied) {
    CommitEdit(key, std::move(candidate), ui ? ui->panel().FocusedKey() : std::string());
    if (log) log->info("[quenmark] Live setting confirmed: {} (revision {})", key, result.revision);
    return;
  }
  if (Save(config) && ui) {
    if (panel_view == ui->generation) Redraw(key);
    ui->ShowDialog(TextForKey("settings"), TextForKey("apply-settings-failed"), {{TextForKey("cancel"), {}}});
  }
}

}  // namespace quenmark::menu
