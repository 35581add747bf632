// A simple modal message box, and a hook that tests use to capture boxes
// instead of showing them.
#pragma once

#include <functional>
#include <string_view>

namespace vantor {

enum class SimpleMessageBoxType : int { kHelp = 0, kWarning = 1, kError = 2 };

// Shows the box (SDL's message box) and returns when it is closed. Without a
// display, or when SDL cannot show it, the text goes to the log only. With a
// hook installed, the hook receives the box instead.
void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view message);
inline void ShowSimpleMessageBox(int type, std::string_view message) {
  ShowSimpleMessageBox(static_cast<SimpleMessageBoxType>(type), message);
}

using MessageBoxHook = std::function<void(SimpleMessageBoxType type, std::string_view message)>;
// Installs the hook (an empty function removes it); returns the previous one.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

}  // namespace vantor
