// Writes the stand-in game's data files beside its default.xex: the five files
// the title cannot start without, each a few lines of our own text, and the
// clip archive "Corvanth_clip.SRA" holding our own logo (a zlib-compressed
// DXT5 image).
//   make_game_files <game folder>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "clip_archive.h"

namespace {

// 256 x 64: an orange ring with a bar through it beside three rising
// blocks, light on transparent, soft at the edges.
quenmark::fixtures::Bytes StandInLogo(uint32_t width, uint32_t height) {
  quenmark::fixtures::Bytes rgba(size_t{width} * height * 4, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = rgba.data() + (size_t{y} * width + x) * 4;
      const double dx = x - 32.0, dy = y - 32.0;
      const double ring = std::abs(std::sqrt(dx * dx + dy * dy) - 22.0);
      const bool bar = y >= 28 && y < 36 && x >= 14 && x < 50;
      const bool block = x >= 72 && x < 252 && (x - 72) % 60 < 48 && y >= 52 - 12 * ((x - 72) / 60) - 16 && y < 56;
      if (ring < 5.0 || bar) {
        p[0] = 0xF5, p[1] = 0x8A, p[2] = 0x35;
        p[3] = static_cast<uint8_t>(ring < 4.0 || bar ? 255 : 128);
      } else if (block) {
        p[0] = 0xE8, p[1] = 0xEE, p[2] = 0xF4, p[3] = 255;
      }
    }
  }
  return rgba;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_game_files <game folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const char* names[] = {"brevo.dll", "corvanth.bf", "xeshader.sdb", "soundxe.big", "soundxe.fat"};
  for (const char* name : names) {
    std::string text;
    for (int line = 0; line < 4; ++line) {
      text += "quenmark stand-in game file " + std::string(name) + ", line " + std::to_string(line) + "\n";
    }
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.good()) {
      std::fprintf(stderr, "make_game_files: cannot write %s\n", (folder / name).c_str());
      return 1;
    }
  }
  const auto dds = quenmark::fixtures::EncodeDxt5Dds(256, 64, StandInLogo(256, 64));
  const auto archive = quenmark::fixtures::BuildClipArchive(quenmark::fixtures::LogoClipArchive(dds, true));
  std::ofstream clip(folder / "Corvanth_clip.SRA", std::ios::binary | std::ios::trunc);
  clip.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  if (!clip.good()) {
    std::fprintf(stderr, "make_game_files: cannot write the clip archive\n");
    return 1;
  }
  return 0;
}
