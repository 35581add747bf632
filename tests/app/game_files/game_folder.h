// Game copies for the game-files tests: the shipped stand-in game's files,
// laid out as a folder or a disc image, with the changes a case needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quenmark::testing {

using GameFiles = std::map<std::string, std::string>;  // relative name -> bytes

// default.xex and the five required files of the game folder the build ships.
GameFiles ShippedGame();
void WriteFolder(const std::filesystem::path& folder, const GameFiles& files);
void WriteImage(const std::filesystem::path& image, const GameFiles& files);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace quenmark::testing
