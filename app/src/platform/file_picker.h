// The system's file and folder picker, run modally on the calling thread.
#pragma once

#include <string>

namespace quenmark::platform {

// Chosen: path set. Cancelled: both empty. Failed: an English error text.
struct PickedPath {
  std::string path;
  std::string error;
};

// File mode offers two filters, `file_filter_label` (the game's "*.iso" and
// "default.xex") and `all_files_label`; folder mode offers none.
PickedPath PickPath(bool pick_folder, const std::string& file_filter_label, const std::string& all_files_label);

}  // namespace quenmark::platform
