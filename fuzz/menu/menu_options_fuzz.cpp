// Random bytes as quenmark.toml for the settings screen's menu options: the
// reader must never crash, and what it gives must hold a menu key the key
// capture would take: a key, no mouse button, none the menus refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <vantor/ui/virtual_key.h>

#include "menu/settings/menu_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto options = quenmark::menu::ReadMenuOptions(bytes)) {
    const std::string& key = options->bind_game_menu;
    if (vantor::ui::ParseVirtualKey(key) == 0 || quenmark::menu::IsMouseButtonName(key) ||
        quenmark::menu::IsRefusedMenuKey(key)) {
      std::abort();
    }
  }
  return 0;
}
