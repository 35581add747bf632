/*
 * Fetches the two file filter labels and moves the platform picker's path and error into the
 * menus' own result.
 */
#include "menu/pick_path.h"

#include "menu/texts.h"
#include "platform/file_picker.h"

namespace quenmark::menu {

PickResult PickPath(bool pick_folder) {
  platform::PickedPath picked = platform::PickPath(pick_folder, TextForKey("game-filter"), TextForKey("all-files"));
  return {std::move(picked.path), std::move(picked.error)};
}

}  // namespace quenmark::menu
