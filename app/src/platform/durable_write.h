// Small files rewritten so that a reader sees either the old or the new
// content: written beside the target under a temporary name, flushed to disk,
// then renamed over the target, and the folder flushed.
#pragma once

#include <filesystem>
#include <string_view>

namespace quenmark::platform {

// Writes bytes to temporary (truncating), flushes and closes it, renames it
// over target and flushes the folder. True only when the rename succeeded;
// on failure the temporary file may remain and the target is unchanged.
bool ReplaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& temporary,
                        std::string_view bytes);

}  // namespace quenmark::platform
