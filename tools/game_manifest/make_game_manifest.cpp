// Writes the program's game-files manifest from a game folder: for each named
// file (relative, "/" between folders) its size and XXH3-128 digest, sorted by
// name in byte order, and the digest text the runtime gives default.xex.
//   make_game_manifest <output.cpp> <game folder> <name>...
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "game_files/digest_text.h"
#include "vantor/hash.h"

namespace {

struct Row {
  std::string name;
  uint64_t size = 0;
  std::string digest;
};

bool ReadFile(const std::filesystem::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_game_manifest <output.cpp> <game folder> <name>...\n");
    return 2;
  }
  const std::filesystem::path folder = argv[2];
  std::vector<Row> rows;
  std::string executable_digest;
  for (int i = 3; i < argc; ++i) {
    std::string bytes;
    if (!ReadFile(folder / argv[i], bytes)) {
      std::fprintf(stderr, "make_game_manifest: cannot read %s\n", (folder / argv[i]).c_str());
      return 1;
    }
    rows.push_back({argv[i], bytes.size(), quenmark::game_files::DigestText(XXH3_128bits(bytes.data(), bytes.size()))});
    if (rows.back().name == "default.xex") executable_digest = vantor::hash_bytes(bytes);
  }
  if (executable_digest.empty()) {
    std::fprintf(stderr, "make_game_manifest: default.xex is not among the files\n");
    return 1;
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  std::string out =
      "// Written by make_game_manifest from the game folder the build ships; do not edit.\n"
      "#include \"game_files/manifest.h\"\n#include \"game_files/probe.h\"\n\n"
      "namespace quenmark::game_files {\nnamespace {\n\nconstexpr ManifestEntry kEntries[] = {\n";
  for (const Row& row : rows) {
    out += "    {\"" + row.name + "\", " + std::to_string(row.size) + "u, \"" + row.digest + "\"},\n";
  }
  out += "};\n\n}  // namespace\n\nManifestView Manifest() { return kEntries; }\n\n"
         "std::string_view ExpectedExecutableDigest() { return \"" + executable_digest + "\"; }\n\n"
         "}  // namespace quenmark::game_files\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  return file.good() ? 0 : 1;
}
