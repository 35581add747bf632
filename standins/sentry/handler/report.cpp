// The handler's report of one crash request: the minidump and the envelope
// written under the database, apart from the socket so that a request can be
// replayed by a test or a fuzz target.
#include "report.h"

#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include <safe_files.h>

#include "internal.h"
#include "platform/minidump.h"
#include "platform/signal_facts.h"

namespace sentry_standin {

namespace fs = std::filesystem;

namespace {

// Parsing runs without exceptions: broken text gives a discarded value, which is no object. Broken
// text, empty text and valid JSON of another kind, such as [1], therefore all become {}.
Json ParseObject(const char* text, std::size_t length) {
  Json json = Json::parse(std::string_view(text, length), nullptr, false);
  return json.is_object() ? json : Json::object();
}

// The item header carries only the last part of the path, not its folders. The content is read
// right here, so the file must be complete before the call.
Item Attachment(const fs::path& path, const char* type) {
  return Item{Json{{"type", "attachment"}, {"filename", path.filename().string()}, {"attachment_type", type}},
              ReadWholeFile(path)};
}

}  // namespace

Json BuildEvent(const CrashRequest& request) {
  Json event = ParseObject(request.event, request.event_length);
  const Json scope = ParseObject(request.scope, request.scope_length);
  // The event wins: the scope fills in only keys the event lacks, and a key holding null counts as
  // present.
  for (const char* key : {"release", "environment", "dist", "fingerprint"}) {
    if (scope.contains(key) && !event.contains(key)) event[key] = scope[key];
  }
  for (const char* key : {"tags", "contexts"}) {
    // Only objects merge: a member of another kind counts as empty.
    Json merged = scope.contains(key) && scope[key].is_object() ? scope[key] : Json::object();
    // The merge goes one level deep and replaces whole members: scope {"app":{"a":1}} under event
    // {"app":{"b":2}} gives {"app":{"b":2}}.
    if (event.contains(key) && event[key].is_object()) merged.update(event[key]);
    event[key] = std::move(merged);
  }
  // From here on the values replace whatever the event brought. The id must be the request's,
  // since the file names and the envelope header use it too.
  event["event_id"] = request.event_id;
  event["level"] = "fatal";
  event["platform"] = "native";
  event["timestamp"] = static_cast<double>(std::time(nullptr));
  event["sdk"] = Json{{"name", SENTRY_SDK_NAME}, {"version", SENTRY_SDK_VERSION}};
  return event;
}

std::string WriteReport(const CrashRequest& request, const Json& config) {
  const fs::path database = config.value("database", "");
  const fs::path reports = database / "reports";
  std::error_code error;
  fs::create_directories(reports, error);
  const fs::path dump = reports / (std::string(request.event_id) + ".dmp");
  quenmark::platform::MinidumpOptions options;
  quenmark::platform::MinidumpException& exception = options.exception.emplace();
  exception.thread_id = request.tid;
  exception.code = static_cast<std::uint32_t>(request.signal);
  // A negative signal code wraps around: -6 is stored as 4294967290.
  exception.flags = static_cast<std::uint32_t>(request.signal_code);
  exception.address = request.address;
  // REG_ERR selects the saved x86-64 error code, from which the kind of access is derived.
  exception.parameters = quenmark::platform::AccessParameters(
      request.signal, request.signal_code, quenmark::platform::AccessOfErrorCode(request.registers[REG_ERR]),
      request.fault_address);
  // An x86-64 signal context has 23 general registers. The copy below checks no bound, so the
  // request's array must not be longer.
  std::array<std::uint64_t, 23> registers;
  std::copy(std::begin(request.registers), std::end(request.registers), registers.begin());
  exception.registers = registers;
  const std::uint32_t written = quenmark::platform::WriteMinidump(request.pid, dump, options);
  if (written != 0) std::fprintf(stderr, "crashpad_handler: minidump not written (error %u)\n", written);

  std::vector<Item> items;
  items.push_back(Item{Json{{"type", "event"}, {"content_type", "application/json"}}, Dump(BuildEvent(request))});
  // The dump is read back from disk, so this follows its writing; after a failed write the
  // envelope goes without it.
  if (written == 0) items.push_back(Attachment(dump, "event.minidump"));
  for (const auto& path : config.value("attachments", Json::array())) {
    if (path.is_string() && fs::is_regular_file(path.get<std::string>(), error)) {
      items.push_back(Attachment(path.get<std::string>(), "event.attachment"));
    }
  }
  const std::string body = SerializeEnvelope(Json{{"event_id", request.event_id}}, items);
  const fs::path envelope = reports / (std::string(request.event_id) + ".envelope");
  // A failure is only reported: the body is still returned, so Handle can upload an envelope that
  // has no copy on disk.
  if (const std::error_code written = safe_files::ReplaceFile(envelope, body, safe_files::Durability::kFlushed)) {
    std::fprintf(stderr, "crashpad_handler: envelope not written (%s)\n", written.message().c_str());
  }
  return body;
}

}  // namespace sentry_standin
