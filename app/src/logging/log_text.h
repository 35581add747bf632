// Texts from outside on their way into the log (names of game folders, DLC
// packages and mods, texts from their files): bytes that are no UTF-8 become
// U+FFFD and control characters and the backslash are written as \xNN, so a
// name cannot forge or break log lines.
#pragma once

#include <string>
#include <string_view>

namespace quenmark {

std::string EscapeControls(std::string_view text);

}  // namespace quenmark
