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
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "crash_request.h"
#include "internal.h"
#include "report.h"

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

void Handle(const CrashRequest& request, const Json& config, const std::optional<sentry_standin::Dsn>& dsn) {
  const std::string body = sentry_standin::WriteReport(request, config);
  const char answer = 'D';
  send(kSocket, &answer, 1, MSG_NOSIGNAL);

  const fs::path database = config.value("database", "");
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
