// The handler's work on one accepted crash request.
#pragma once

#include <string>

#include "crash_request.h"
#include "internal.h"

namespace sentry_standin {

// The event: the crash hook's facts ("event" of the request), under the scope
// of the moment ("scope"): the scope's "release", "environment", "dist" and
// "fingerprint" where the event has none, its "tags" and "contexts" merged
// under the event's.
Json BuildEvent(const CrashRequest& request);

// Writes "<database>/reports/<event-id>.dmp" of the request's process and
// "<event-id>.envelope" (the event, the minidump when written and the
// configuration's "attachments"); returns the envelope.
std::string WriteReport(const CrashRequest& request, const Json& config);

}  // namespace sentry_standin
