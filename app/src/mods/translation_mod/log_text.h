// Texts from mod files on their way into the log: bytes that are no UTF-8
// become U+FFFD and control characters are written as \xNN, so a name cannot
// forge or break log lines.
#pragma once

#include <string>
#include <string_view>

namespace quenmark::translation {

std::string EscapeControls(std::string_view text);

}  // namespace quenmark::translation
