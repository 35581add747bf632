// The texts that tell the player about a game-files report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "game_files/files_check.h"

namespace quenmark {

// The text of `key` with its first "{files}" replaced by the first `limit`
// changed names (damaged, resized, missing) joined by ", " and " (+n)" for
// the rest, and its first "{count}" by the number of checked files.
std::string FormatGameFilesText(const game_files::Report& report, std::string_view key, std::size_t limit);

}  // namespace quenmark
