#include <SDL2/SDL.h>

#include "sdl_dispatch.h"
#include "vantor/logging.h"
#include "vantor/ui/windowed_app_context.h"

namespace vantor::ui {

SDLWindowedAppContext::SDLWindowedAppContext() = default;

// Functions still queued are dropped, not run: what they refer to is gone by
// now. The base releases synchronous callers still waiting.
SDLWindowedAppContext::~SDLWindowedAppContext() {
  if (initialized_) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    if (SDL_WasInit(0) == 0) SDL_Quit();
  }
}

bool SDLWindowedAppContext::Initialize() {
  if (initialized_) return true;
  // SDL would turn SIGINT and SIGTERM into a quit event, which no window acts
  // on: the process must stay stoppable by signals as any other process.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    if (auto* log = GetLoggerRaw(kLogCategoryCore)) log->error("SDL could not start its video system: {}", SDL_GetError());
    return false;
  }
  detail::WatchWindowDestruction();
  user_event_type_ = SDL_RegisterEvents(1);
  if (user_event_type_ == static_cast<uint32_t>(-1)) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    return false;
  }
  initialized_ = true;
  return true;
}

void SDLWindowedAppContext::NotifyUILoopOfPendingFunctions() {
  if (!initialized_) return;
  SDL_Event event{};
  event.type = user_event_type_;
  SDL_PushEvent(&event);
}

void SDLWindowedAppContext::PlatformQuitFromUIThread() {
  quit_requested_ = true;
  NotifyUILoopOfPendingFunctions();
}

void SDLWindowedAppContext::HandleEvent(const void* sdl_event) {
  const auto& event = *static_cast<const SDL_Event*>(sdl_event);
  if (event.type == user_event_type_) return;  // only a wake-up; the queue runs below
  detail::DispatchSdlEvent(event);
}

void SDLWindowedAppContext::PumpEvents() {
  if (initialized_) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) HandleEvent(&event);
  }
  ExecutePendingFunctionsFromUIThread();
}

int SDLWindowedAppContext::RunMainMessageLoop() {
  ExecutePendingFunctionsFromUIThread();
  while (!quit_requested_) {
    if (initialized_) {
      SDL_Event event;
      if (SDL_WaitEventTimeout(&event, 50)) {
        HandleEvent(&event);
        while (!quit_requested_ && SDL_PollEvent(&event)) HandleEvent(&event);
      }
    } else {
      SDL_Delay(5);
    }
    ExecutePendingFunctionsFromUIThread();
  }
  return 0;
}

}  // namespace vantor::ui
