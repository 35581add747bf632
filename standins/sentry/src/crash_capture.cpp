// Crash capture. The out-of-process handler ("crashpad_handler") and the
// signal path are not part of this stand-in yet: a crash ends the process by
// its signal as it would without the library, and the incident supervisor
// records it. Scope updates are accepted so that callers need not know.
#include "internal.h"

namespace sentry_standin {

bool StartCrashCapture(const sentry_options_s&, const std::string&) { return true; }
void UpdateCrashScope(const std::string&) {}
void StopCrashCapture() {}

}  // namespace sentry_standin
