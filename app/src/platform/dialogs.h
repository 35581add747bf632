#pragma once
// Messages shown to the player by the operating system.

#include <string_view>

namespace quenmark::platform {

// Shows a modal error message with the caption and returns when it was
// dismissed. Without a desktop message box (this platform), the caption and
// the message go to the standard error stream.
void ShowFatalMessage(std::string_view caption, std::string_view message);

// Shows a modal warning with one OK button and no owner window, and returns
// when it was dismissed; on this platform it goes to the standard error stream
// like the fatal message.
void ShowWarningMessage(std::string_view caption, std::string_view message);

}  // namespace quenmark::platform
