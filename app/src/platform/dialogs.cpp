#include "platform/dialogs.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace quenmark::platform {
namespace {

void WriteToStandardError(std::string_view caption, std::string_view message) {
  std::string text;
  text.reserve(caption.size() + message.size() + 3);
  text.append(caption).append(": ").append(message).append("\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

DialogAnswers TestDialogAnswers() {
  const std::optional<std::string> value = GetEnvironmentVariable("QUENMARK_TEST_ANSWER_DIALOGS");
  if (!value) return DialogAnswers::kPlayer;
  if (*value == "1") return DialogAnswers::kBoxesAndPickers;
  if (*value == "boxes") return DialogAnswers::kBoxes;
  return DialogAnswers::kPlayer;
}

void ShowFatalMessage(std::string_view caption, std::string_view message) {
  if (TestDialogAnswers() != DialogAnswers::kPlayer) {
    WriteToStandardError(caption, message);
    return;
  }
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
  WriteToStandardError(caption, message);
}

void ShowWarningMessage(std::string_view caption, std::string_view message) { ShowFatalMessage(caption, message); }

}  // namespace quenmark::platform
