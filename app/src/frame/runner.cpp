/*
 * Runs the application's life on the calling thread in a fixed order: settings, early logging,
 * window context, application object, message loop, teardown. A failure before the application
 * exists returns 1 at once; after that both outcomes of Start pass through the same teardown.
 */
#include "frame/runner.h"

#include <algorithm>
#include <map>
#include <string>

#include <vantor/cvar.h>
#include <vantor/logging.h>

#include "diagnostics/channel.h"
#include "platform/threads.h"
#include "platform/window.h"

namespace vantor {

std::map<std::string, std::string> MapPositionalValues(const std::vector<std::string>& option_names,
                                                       const std::vector<std::string>& positional) {
  std::map<std::string, std::string> values;
  const size_t count = std::min(option_names.size(), positional.size());
  // The shorter list sets the limit: two names and three arguments give two entries, while a name
  // without an argument gets no entry at all.
  for (size_t i = 0; i < count; ++i) values[option_names[i]] = positional[i];
  return values;
}

int RunApplication(std::vector<std::string>& arguments, AppCreator creator) {
  // These pointers borrow the strings in `arguments`, which must stay unchanged while they are in
  // use.
  std::vector<const char*> argv;
  argv.reserve(arguments.size());
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());

  quenmark::incidents::RecordEvent("arguments", "begin", "", 0);
  const std::vector<std::string> positional = cvar::Init(static_cast<int>(argv.size()), argv.data());
  cvar::ApplyEnvironment();
  InitLoggingEarly();
  quenmark::incidents::RecordEvent("arguments", "end", "", 0);

  auto context = std::make_unique<ui::SDLWindowedAppContext>();
  quenmark::incidents::RecordEvent("sdl", "begin", "", 0);
  // Where no display is available SDL falls back to a video driver that shows no window:
  // the game would run unseen until its first present fails, so the start ends here.
  const bool started = context->Initialize();
  const std::string windowless = started ? quenmark::platform::UnaskedWindowlessVideoDriver() : std::string();
  if (!windowless.empty()) {
    if (auto* log = GetLoggerRaw(kLogCategoryCore)) {
      log->error("[quenmark] No display is available: the window system found no screen and fell back to its "
                 "\"{}\" video driver, which shows no window. Start the game in a desktop session.",
                 windowless);
    }
  }
  if (!started || !windowless.empty()) {
    quenmark::incidents::RecordFatal("sdl-initialize", "SDL context initialization failed");
    return 1;
  }
  quenmark::incidents::RecordEvent("sdl", "end", "", 0);

  if (!quenmark::platform::EnterThreadApartment()) return 1;

  std::unique_ptr<ui::WindowedApp> app = creator(*context);
  app->SetPositionalValues(MapPositionalValues(app->positional_options(), positional));

  // The code stays 1 when Start fails, and the message loop is then not entered.
  int exit_code = 1;
  if (app->Start()) exit_code = context->RunMainMessageLoop();
  // Work still queued for the UI thread runs here, while the application object it may refer to is
  // alive.
  context->ExecutePendingFunctionsFromUIThread(false);
  app->Teardown();
  // The application was made on a reference to the context, so it has to go first.
  app.reset();
  context.reset();
  quenmark::platform::LeaveThreadApartment();
  return exit_code;
}

}  // namespace vantor
