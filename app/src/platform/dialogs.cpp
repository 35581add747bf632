#include "platform/dialogs.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quenmark::platform {

void ShowFatalMessage(std::string_view caption, std::string_view message) {
  const std::string caption_text(caption);
  const std::string message_text(message);
  // SDL's simple message box needs no initialised video subsystem, only a
  // display; it is modal and returns when the player closes it.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 && *x11) || (wayland && *wayland)) {
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption_text.c_str(), message_text.c_str(), nullptr) == 0) {
      return;
    }
  }
  std::string text;
  text.reserve(caption.size() + message.size() + 3);
  text.append(caption).append(": ").append(message).append("\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void ShowWarningMessage(std::string_view caption, std::string_view message) { ShowFatalMessage(caption, message); }

}  // namespace quenmark::platform
