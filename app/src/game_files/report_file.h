// "game-files.json": a finished check's report with the fingerprint of the
// game copy it describes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "game_files/files_check.h"

namespace quenmark::game_files {

// The file's text: sorted keys, two-space indent, a final line feed.
std::string ReportJson(const Report& report, std::string_view fingerprint);
// The saved report when the text is an object of that fingerprint with a
// finished verdict and keys of the right types; nothing otherwise.
std::optional<Report> ReadSavedReport(std::string_view text, std::string_view fingerprint);

}  // namespace quenmark::game_files
