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

// The chord the pad navigator answers to for a configured text: the text when
// it is one of "Back+Start", "LB+RB+Start" and "L3+R3", else "Back+Start".
std::string_view WorkingGameMenuChord(std::string_view chord);

// The options of a configuration file's bytes; none when they are not TOML.
// A missing or mistyped key gives its default, an integer indicator counts as
// true unless it is 0, and a menu key that names no key or a mouse button
// gives "F1".
std::optional<MenuOptions> ReadMenuOptions(std::string_view bytes);

}  // namespace quenmark::menu
