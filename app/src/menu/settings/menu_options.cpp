/*
 * Reads menu options from TOML text and replaces a menu key that cannot serve. ReadMenuOptions
 * starts from the struct's defaults, overwrites each one whose stored type fits, then judges the
 * resulting key name with the two predicates that the panel's key capture also uses. The chord
 * passes through unjudged; WorkingGameMenuChord resolves it on its own. No state is kept between
 * calls.
 */
#include "menu/settings/menu_options.h"

#include <algorithm>
#include <iterator>

#include <toml++/toml.h>
#include <vantor/ui/virtual_key.h>

namespace quenmark::menu {
namespace {

constexpr std::string_view kRefusedMenuKeys[] = {
    "F3",     "F4",     "F7",   "Alt",   "F11",  "Shift",    "Escape", "Return", "Control", "Backtick",
    "Up",     "Down",   "Left", "Right", "Tab",  "Space",    "PageUp", "PageDown", "Home",  "End", "Delete"};

}  // namespace

bool IsRefusedMenuKey(std::string_view name) {
  return std::find(std::begin(kRefusedMenuKeys), std::end(kRefusedMenuKeys), name) != std::end(kRefusedMenuKeys);
}

bool IsMouseButtonName(std::string_view name) {
  // Windows numbering: 1 left, 2 right, 4 middle, 5 and 6 the extra buttons.
  const uint16_t key = vantor::ui::ParseVirtualKey(std::string(name));
  return key == 1 || key == 2 || key == 4 || key == 5 || key == 6;
}

std::string_view WorkingGameMenuChord(std::string_view chord) {
  // The result views one of these literals and not the argument, so it stays valid after the
  // caller's string is gone.
  for (const std::string_view known : {"Back+Start", "LB+RB+Start", "L3+R3"})
    if (chord == known) return known;
  return "Back+Start";
}

std::optional<MenuOptions> ReadMenuOptions(std::string_view bytes, std::string* refused) {
  if (refused) refused->clear();
  toml::table table;
  try {
    table = toml::parse(bytes);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  MenuOptions options;
  if (const auto* key = table["bind_game_menu"].as_string()) options.bind_game_menu = key->get();
  if (const auto* chord = table["game_menu_chord"].as_string()) options.game_menu_chord = chord->get();
  const toml::node_view<toml::node> indicator = table["show_shader_indicator"];
  if (const auto* flag = indicator.as_boolean()) {
    options.show_shader_indicator = flag->get();
  } else if (const auto* number = indicator.as_integer()) {
    options.show_shader_indicator = number->get() != 0;
  }
  // An older build, or a hand edit, may have stored a key the capture now refuses.
  const char* why = nullptr;
  // The first test that matches gives the reason: "LMB" parses to 1, passes this test and is
  // caught as a mouse button.
  if (vantor::ui::ParseVirtualKey(options.bind_game_menu) == 0) {
    why = "it names no key";
  } else if (IsMouseButtonName(options.bind_game_menu)) {
    why = "a mouse button also aims and shoots";
  } else if (IsRefusedMenuKey(options.bind_game_menu)) {
    why = "the program or the menus use that key";
  }
  if (why != nullptr) {
    // The message quotes the rejected name, so it must be built before the default overwrites it
    // below.
    if (refused) {
      *refused = "bind_game_menu '" + options.bind_game_menu + "' is not used: " + why + "; " +
                 MenuOptions{}.bind_game_menu + " opens the menu";
    }
    options.bind_game_menu = MenuOptions{}.bind_game_menu;
  }
  return options;
}

}  // namespace quenmark::menu
