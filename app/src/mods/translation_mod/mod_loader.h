// Loading a translation mod: a folder under the mods folder holding "mod.toml"
// and a JSON dictionary from the title's numeric text ids to UTF-8 texts. Mod
// folders come from players and downloads: every file is hostile input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quenmark::translation {

using Dictionary = std::map<uint32_t, std::string>;

// The largest mod file read (the dictionary and "mod.toml").
inline constexpr size_t kMaxModFileBytes = 0x1000000;

struct ModInfo {
  std::string id;       // the folder name
  std::string name;     // display name; the folder name when "mod.toml" gives none
  std::string version;  // free text, may be empty
  Dictionary texts;
};

// What "mod.toml" says, read from its text.
struct ModDescription {
  std::string texts_file;  // the dictionary's file name inside the mod folder
  std::string name;
  std::string version;
};

// 1 to 80 characters of [0-9A-Za-z_-].
bool IsValidModFolderName(std::string_view name);

// Reads a whole mod file: a regular file (never a symbolic link) of at most
// 16 MiB. On failure `error` says why and `out` is unchanged.
bool ReadModFile(const std::filesystem::path& path, std::string& out, std::string& error);

// Parses a dictionary; `dictionary` is replaced only on success.
bool ParseDictionary(std::string_view json, Dictionary& dictionary, std::string& error);

// Reads "mod.toml" from its text (folder_name is the default display name).
bool ParseModDescription(std::string_view toml_text, std::string_view folder_name, ModDescription& out,
                         std::string& error);

// Loads the mod in `folder`; `mod` is replaced as a whole only on success.
bool LoadMod(const std::filesystem::path& folder, ModInfo& mod, std::string& error);

}  // namespace quenmark::translation
