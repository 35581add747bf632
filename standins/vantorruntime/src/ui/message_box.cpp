/*
 * Shows a message through an installed hook, else through an SDL message box, else in the log. The
 * hook is shared by the whole process and guarded by one mutex.
 */
#include "vantor/ui/message_box.h"

#include <SDL2/SDL.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "vantor/logging.h"

namespace vantor {
namespace {

std::mutex& HookMutex() {
  // A function-local static is built on first use, so a hook can be set during static
  // initialisation of other files.
  static std::mutex mutex;
  return mutex;
}

MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}

}  // namespace

// Returns the replaced hook so that the caller can put it back later.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard lock(HookMutex());
  MessageBoxHook previous = std::move(Hook());
  Hook() = std::move(hook);
  return previous;
}

void ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view message) {
  MessageBoxHook hook;
  {
    std::lock_guard lock(HookMutex());
    // Copied so that the call happens outside the lock; a hook that calls SetMessageBoxHook would
    // otherwise deadlock.
    hook = Hook();
  }
  if (hook) {
    hook(type, message);
    return;
  }
  uint32_t flags = SDL_MESSAGEBOX_INFORMATION;
  const char* title = "Information";
  if (type == SimpleMessageBoxType::kWarning) {
    flags = SDL_MESSAGEBOX_WARNING;
    title = "Warning";
  } else if (type == SimpleMessageBoxType::kError) {
    flags = SDL_MESSAGEBOX_ERROR;
    title = "Error";
  }
  // SDL needs a terminated string, which a string_view does not promise.
  std::string text(message);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool has_display = (display && *display) || (wayland && *wayland);
  // Runs nobody watches (tests, scripted starts) ask for the log only: SDL's
  // box forks a helper and waits for a click that never comes.
  const char* boxes = std::getenv("VANTOR_MESSAGE_BOXES");
  const bool log_only = boxes != nullptr && std::string_view(boxes) == "log";
  // Evaluation order matters: SDL is reached only with a display and without log-only mode, and a
  // nonzero result from it also falls back to the log.
  if (!has_display || log_only || SDL_ShowSimpleMessageBox(flags, title, text.c_str(), nullptr) != 0) {
    if (auto* log = GetLoggerRaw(kLogCategoryCore)) log->warn("[message box] {}: {}", title, text);
  }
}

}  // namespace vantor
