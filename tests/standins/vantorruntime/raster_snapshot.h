// Test helper: writes a raster frame as a binary PPM into the folder that
// QUENMARK_MENU_SNAPSHOT_DIR names, so that a person can look at it; nothing
// without the variable.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <vantor/ui/raster_drawer.h>

namespace vantor::test {

inline void WriteSnapshotIfAsked(const vantor::ui::RasterTarget& target, const std::string& file_name) {
  const char* dir = std::getenv("QUENMARK_MENU_SNAPSHOT_DIR");
  if (!dir) return;
  std::ofstream out(std::filesystem::path(dir) / file_name, std::ios::binary);
  out << "P6\n" << target.width << " " << target.height << "\n255\n";
  for (uint32_t p : target.pixels) {
    const char rgb[3] = {char(p & 0xFF), char((p >> 8) & 0xFF), char((p >> 16) & 0xFF)};
    out.write(rgb, 3);
  }
}

}  // namespace vantor::test
