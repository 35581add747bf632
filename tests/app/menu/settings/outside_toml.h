// What an outside TOML reader (python3's tomllib) makes of a file.
#pragma once

#include <filesystem>
#include <string>

namespace quenmark::menu::testing {

// The Python expression over the parsed table `d`, printed by repr(); the
// reader's error text when the file does not parse.
std::string Tomllib(const std::filesystem::path& path, const std::string& expression);

}  // namespace quenmark::menu::testing
