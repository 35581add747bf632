// The three options of the settings screen that share quenmark.toml with the
// settings record: the key and the pad chord that open the game menu, and the
// shader-compilation indicator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenmark::menu {

struct MenuOptions {
  std::string bind_game_menu = "F1";
  std::string game_menu_chord = "Back+Start";
  bool show_shader_indicator = true;
};

// True for the names of mouse buttons ("LMB", "RMB", "MMB", "X1MB", "X2MB"):
// a click is no game-menu key, it also aims and shoots in the game.
bool IsMouseButtonName(std::string_view name);

// True for the keys no game-menu key may be, by their names ("Down", "Escape", ...): keys
// the program or the desktop already uses, and the keys the menus move and act with (the
// pad navigator sends them too), with which the menu would open or close where the player
// means to move in it. The key capture refuses them, and a stored one is not used.
bool IsRefusedMenuKey(std::string_view name);

// The chord the pad navigator answers to for a configured text: the text when
// it is one of "Back+Start", "LB+RB+Start" and "L3+R3", else "Back+Start".
std::string_view WorkingGameMenuChord(std::string_view chord);

// The options of a configuration file's bytes; none when they are not TOML.
// A missing or mistyped key gives its default, an integer indicator counts as
// true unless it is 0, and a menu key that names no key, a mouse button or a
// refused key gives "F1"; `refused` (when given) then says which value was not
// taken and why, and is left empty otherwise.
std::optional<MenuOptions> ReadMenuOptions(std::string_view bytes, std::string* refused = nullptr);

}  // namespace quenmark::menu
