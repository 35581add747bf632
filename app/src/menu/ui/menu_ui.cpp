#include "menu/ui/menu_ui.h"

#include <utility>

namespace quenmark::menu {

void Ui::EnableGameMenu(std::string key, std::string chord, std::function<void()> open) {
  game_menu_key_ = std::move(key);
  game_menu_chord_ = std::move(chord);
  open_game_menu_ = std::move(open);
  game_menu_enabled_ = true;
}

void Ui::Shutdown() {
  game_menu_open_ = false;
  game_menu_enabled_ = false;
  open_game_menu_ = nullptr;
}

}  // namespace quenmark::menu
