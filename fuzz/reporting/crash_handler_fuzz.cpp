// Arbitrary event and scope texts in an accepted crash request, reported by
// the handler into a database in a temporary folder: the report never throws,
// the event keeps the handler's own members with the request's id and object
// "tags" and "contexts", and the envelope is written. The input is the event
// text, a zero byte and the scope text, each cut to its field.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "crash_request.h"
#include "report.h"

namespace fs = std::filesystem;
using sentry_standin::CrashRequest;
using sentry_standin::Json;

namespace {

const fs::path& Database() {
  static const fs::path folder = fs::temp_directory_path() / ("quenmark-crash-handler-fuzz-" + std::to_string(::getpid()));
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CrashRequest request;  // larger than a fuzzing thread's stack should carry
  std::memset(&request, 0, sizeof request);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(bytes.find('\0'), bytes.size());
  const std::string_view event = bytes.substr(0, std::min(split, sizeof request.event));
  const std::string_view scope =
      split < bytes.size() ? bytes.substr(split + 1, std::min(bytes.size() - split - 1, sizeof request.scope)) : "";
  std::memcpy(request.event, event.data(), event.size());
  std::memcpy(request.scope, scope.data(), scope.size());
  request.event_length = static_cast<std::uint32_t>(event.size());
  request.scope_length = static_cast<std::uint32_t>(scope.size());
  std::memcpy(request.event_id, "0123456789abcdef0123456789abcdef", 33);
  request.pid = 0x7FFFFFFEu;  // no such process: the dump is not written, the envelope is
  request.signal = 11;

  const Json built = sentry_standin::BuildEvent(request);
  if (built.value("event_id", "") != request.event_id || built.value("level", "") != "fatal") std::abort();
  if (!built["tags"].is_object() || !built["contexts"].is_object()) std::abort();

  std::error_code error;
  fs::remove_all(Database(), error);
  const std::string body = sentry_standin::WriteReport(request, Json{{"database", Database().string()}});
  if (body.empty() || !fs::is_regular_file(Database() / "reports" / (std::string(request.event_id) + ".envelope"))) {
    std::abort();
  }
  return 0;
}
