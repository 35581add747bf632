// The menu layer as the application holds it: its input listener on the
// window, the in-game menu's shortcut, and its shutdown.
#pragma once

#include <functional>
#include <string>

#include <vantor/ui/window.h>

namespace quenmark::menu {

class Ui {
 public:
  // The listener the application adds to its window (order: all bits set
  // minus one) and removes before teardown.
  vantor::ui::WindowInputListener* input_listener() { return &input_listener_; }

  // Stores the game-menu key, the pad chord and the open callback and enables
  // the game menu.
  void EnableGameMenu(std::string key, std::string chord, std::function<void()> open);
  bool game_menu_enabled() const { return game_menu_enabled_; }
  bool game_menu_open() const { return game_menu_open_; }
  const std::string& game_menu_key() const { return game_menu_key_; }
  const std::string& game_menu_chord() const { return game_menu_chord_; }

  // Closes everything the layer opened and forgets the shortcut.
  void Shutdown();

 private:
  class InputListener final : public vantor::ui::WindowInputListener {};

  InputListener input_listener_;
  bool game_menu_enabled_ = false;
  bool game_menu_open_ = false;
  std::string game_menu_key_;
  std::string game_menu_chord_;
  std::function<void()> open_game_menu_;
};

}  // namespace quenmark::menu
