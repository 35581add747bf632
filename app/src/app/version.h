// The program's version and window title. The version comes from the first
// line of "quenmark.version" beside the executable, or the built-in version
// when that file is missing or its line is not a version text.
#pragma once

#include <filesystem>
#include <string>

namespace quenmark {

inline constexpr const char* kBuiltInVersion = "0.4.2-beta";

// The version text (never empty). Reads the file on every call.
std::string ReadVersion();
// "Corvanth: Valdrune - " followed by the version.
std::string WindowTitle();

// The version held by a version file: its first line without surrounding
// blanks, tabs and line breaks, when that is 1 to 64 ASCII letters, digits,
// "+", "-" or "."; otherwise the built-in version.
std::string ReadVersionFile(const std::filesystem::path& file);

}  // namespace quenmark
