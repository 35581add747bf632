/*
 * Reads the shipped game's files into a map of names to bytes and writes such maps back out, as
 * loose files or as one disc image, so a test can alter the map in between.
 */
#include "game_folder.h"

#include <fstream>
#include <stdexcept>

#include "fixtures.h"
#include "game_files/probe.h"
#include "program_runner.h"

namespace quenmark::testing {

GameFiles ShippedGame() {
  GameFiles files;
  files["default.xex"] = ReadText(std::filesystem::path(GAME_FOLDER) / "default.xex");
  for (std::string_view name : game_files::RequiredFiles) {
    files[std::string(name)] = ReadText(std::filesystem::path(GAME_FOLDER) / name);
  }
  // An empty entry counts as missing and stops the test here, before a broken setup can look like
  // a probe result.
  for (const auto& [name, bytes] : files) {
    if (bytes.empty()) throw std::runtime_error("the shipped game folder lacks " + name);
  }
  return files;
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  // Names may hold a subfolder, such as "sound/soundxe.fat", so the parent has to exist before the
  // file opens.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.good()) throw std::runtime_error("cannot write " + path.string());
}

void WriteFolder(const std::filesystem::path& folder, const GameFiles& files) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : files) WriteBytes(folder / name, bytes);
}

void WriteImage(const std::filesystem::path& image, const GameFiles& files) {
  std::vector<fixtures::DiscFile> disc;
  for (const auto& [name, bytes] : files) disc.push_back({name, fixtures::Bytes(bytes.begin(), bytes.end())});
  const fixtures::Bytes built = fixtures::BuildDiscImage(disc);
  WriteBytes(image, std::string(built.begin(), built.end()));
}

}  // namespace quenmark::testing
