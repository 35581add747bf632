#include "platform/dialogs.h"

#include <cstdio>
#include <string>

namespace quenmark::platform {

void ShowFatalMessage(std::string_view caption, std::string_view message) {
  std::string text;
  text.reserve(caption.size() + message.size() + 3);
  text.append(caption).append(": ").append(message).append("\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void ShowWarningMessage(std::string_view caption, std::string_view message) { ShowFatalMessage(caption, message); }

}  // namespace quenmark::platform
