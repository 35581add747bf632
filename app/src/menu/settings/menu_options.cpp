#include "menu/settings/menu_options.h"

#include <toml++/toml.h>
#include <vantor/ui/virtual_key.h>

namespace quenmark::menu {

bool IsMouseButtonName(std::string_view name) {
  // Windows numbering: 1 left, 2 right, 4 middle, 5 and 6 the extra buttons.
  const uint16_t key = vantor::ui::ParseVirtualKey(std::string(name));
  return key == 1 || key == 2 || key == 4 || key == 5 || key == 6;
}

std::string_view WorkingGameMenuChord(std::string_view chord) {
  for (const std::string_view known : {"Back+Start", "LB+RB+Start", "L3+R3"})
    if (chord == known) return known;
  return "Back+Start";
}

std::optional<MenuOptions> ReadMenuOptions(std::string_view bytes) {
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
  if (vantor::ui::ParseVirtualKey(options.bind_game_menu) == 0 || IsMouseButtonName(options.bind_game_menu)) {
    options.bind_game_menu = MenuOptions{}.bind_game_menu;
  }
  return options;
}

}  // namespace quenmark::menu
