// The system picker as the menus use it: the game choice in file mode, the
// data-folder and DLC choices in folder mode.
#pragma once

#include <string>

namespace quenmark::menu {

// Chosen: path set. Cancelled: both empty. Failed: an English error text,
// shown as it is.
struct PickResult {
  std::string path;
  std::string error;
};

// Modal on the calling (UI) thread. File mode offers the game's file types
// under the current language's labels.
PickResult PickPath(bool pick_folder);

}  // namespace quenmark::menu
