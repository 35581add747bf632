// Random bytes as quenmark.toml for the settings screen's menu options: the
// reader must never crash, and what it gives must hold a menu key that names a
// key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vantor/ui/virtual_key.h>

#include "menu/settings/menu_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto options = quenmark::menu::ReadMenuOptions(bytes)) {
    if (vantor::ui::ParseVirtualKey(options->bind_game_menu) == 0) std::abort();
  }
  return 0;
}
