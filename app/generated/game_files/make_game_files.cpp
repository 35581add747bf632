// Writes the stand-in game's data files beside its default.xex: the five files
// the title cannot start without, each a few lines of our own text.
//   make_game_files <game folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
  return 0;
}
