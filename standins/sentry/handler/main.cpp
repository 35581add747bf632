// crashpad_handler: the crash handler process. Started by the reporting
// library with one socket (descriptor 3); reads its configuration from it,
// answers 'R', then waits for crash requests. For each request that passes
// its checks it writes "<database>/reports/<event-id>.dmp" (with the
// exception stream) and "<event-id>.envelope" (the event, the minidump and
// the attachments), answers, and uploads the envelope when consent is given
// and a DSN is set. It ends when its client closes the socket. The library
// starts it with the null device as its standard streams; its messages there
// serve a run by hand.
#include <signal.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "crash_request.h"
#include "internal.h"
#include "platform/minidump.h"
#include "platform/signal_facts.h"

namespace fs = std::filesystem;
using sentry_standin::CrashRequest;
using sentry_standin::Json;
using sentry_standin::ReadWholeFile;

namespace {

constexpr int kSocket = 3;
constexpr std::size_t kConfigBytes = 1024 * 1024;

std::uint32_t PeerPid() {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(kSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  return static_cast<std::uint32_t>(credentials.pid);
}

Json ParseObject(const char* text, std::size_t length) {
  Json json = Json::parse(std::string_view(text, length), nullptr, false);
  return json.is_object() ? json : Json::object();
}

// The event: the crash hook's facts, under the scope of the moment.
Json BuildEvent(const CrashRequest& request) {
  Json event = ParseObject(request.event, request.event_length);
  const Json scope = ParseObject(request.scope, request.scope_length);
  for (const char* key : {"release", "environment", "dist", "fingerprint"}) {
    if (scope.contains(key) && !event.contains(key)) event[key] = scope[key];
  }
  for (const char* key : {"tags", "contexts"}) {
    Json merged = scope.value(key, Json::object());
    if (event.contains(key) && event[key].is_object()) merged.update(event[key]);
    event[key] = std::move(merged);
  }
  event["event_id"] = request.event_id;
  event["level"] = "fatal";
  event["platform"] = "native";
  event["timestamp"] = static_cast<double>(std::time(nullptr));
  event["sdk"] = Json{{"name", SENTRY_SDK_NAME}, {"version", SENTRY_SDK_VERSION}};
  return event;
}

sentry_standin::Item Attachment(const fs::path& path, const char* type) {
  return sentry_standin::Item{
      Json{{"type", "attachment"}, {"filename", path.filename().string()}, {"attachment_type", type}}, ReadWholeFile(path)};
}

void Handle(const CrashRequest& request, const Json& config, const std::optional<sentry_standin::Dsn>& dsn) {
  const fs::path database = config.value("database", "");
  const fs::path reports = database / "reports";
  std::error_code error;
  fs::create_directories(reports, error);
  const fs::path dump = reports / (std::string(request.event_id) + ".dmp");
  quenmark::platform::MinidumpOptions options;
  quenmark::platform::MinidumpException& exception = options.exception.emplace();
  exception.thread_id = request.tid;
  exception.code = static_cast<std::uint32_t>(request.signal);
  exception.flags = static_cast<std::uint32_t>(request.signal_code);
  exception.address = request.address;
  exception.parameters = quenmark::platform::AccessParameters(
      request.signal, request.signal_code, quenmark::platform::AccessOfErrorCode(request.registers[REG_ERR]),
      request.fault_address);
  std::array<std::uint64_t, 23> registers;
  std::copy(std::begin(request.registers), std::end(request.registers), registers.begin());
  exception.registers = registers;
  const std::uint32_t written = quenmark::platform::WriteMinidump(request.pid, dump, options);
  if (written != 0) std::fprintf(stderr, "crashpad_handler: minidump not written (error %u)\n", written);

  std::vector<sentry_standin::Item> items;
  items.push_back(sentry_standin::Item{Json{{"type", "event"}, {"content_type", "application/json"}},
                                       sentry_standin::Dump(BuildEvent(request))});
  if (written == 0) items.push_back(Attachment(dump, "event.minidump"));
  for (const auto& path : config.value("attachments", Json::array())) {
    if (path.is_string() && fs::is_regular_file(path.get<std::string>(), error)) {
      items.push_back(Attachment(path.get<std::string>(), "event.attachment"));
    }
  }
  const std::string body = sentry_standin::SerializeEnvelope(Json{{"event_id", request.event_id}}, items);
  std::ofstream(reports / (std::string(request.event_id) + ".envelope"), std::ios::binary) << body;
  const char answer = 'D';
  send(kSocket, &answer, 1, MSG_NOSIGNAL);

  if (dsn && ReadWholeFile(database / "user-consent").starts_with("1")) {
    const sentry_standin::PostResult posted = sentry_standin::PostEnvelope(dsn->EnvelopeUrl(), dsn->AuthHeader(), body, nullptr);
    if (!posted.error.empty() || posted.status != 200) {
      std::fprintf(stderr, "crashpad_handler: crash report not uploaded\n");
    }
  }
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::vector<char> buffer(std::max(kConfigBytes, sizeof(CrashRequest) + 1));
  const ssize_t config_length = recv(kSocket, buffer.data(), kConfigBytes, 0);
  if (config_length <= 0) return 1;
  const Json config = Json::parse(std::string_view(buffer.data(), static_cast<std::size_t>(config_length)), nullptr, false);
  if (!config.is_object()) return 1;
  const std::optional<sentry_standin::Dsn> dsn = sentry_standin::ParseDsn(config.value("dsn", ""));
  const char ready = 'R';
  if (send(kSocket, &ready, 1, MSG_NOSIGNAL) != 1) return 1;
  const std::uint32_t client = PeerPid();
  for (;;) {
    const ssize_t got = recv(kSocket, buffer.data(), buffer.size(), MSG_TRUNC);
    if (got <= 0) return 0;
    const auto size = static_cast<std::size_t>(got);
    std::optional<CrashRequest> request =
        size <= buffer.size() ? sentry_standin::ReadCrashRequest(buffer.data(), size, client) : std::nullopt;
    if (!request) {
      std::fprintf(stderr, "crashpad_handler: crash request refused\n");
      const char refused = 'N';
      send(kSocket, &refused, 1, MSG_NOSIGNAL);
      continue;
    }
    Handle(*request, config, dsn);
  }
}
