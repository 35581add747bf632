// Writes a raster target as a binary PPM into the folder that
// QUENMARK_MENU_SNAPSHOT_DIR names; does nothing when it is not set.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <vantor/ui/raster_drawer.h>

namespace quenmark::menu {

inline void SaveSnapshot(const vantor::ui::RasterTarget& target, const std::string& name) {
  const char* dir = std::getenv("QUENMARK_MENU_SNAPSHOT_DIR");
  if (!dir) return;
  std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
  out << "P6\n" << target.width << " " << target.height << "\n255\n";
  for (uint32_t p : target.pixels) {
    const char rgb[3] = {char(p & 0xFF), char((p >> 8) & 0xFF), char((p >> 16) & 0xFF)};
    out.write(rgb, 3);
  }
}

}  // namespace quenmark::menu
