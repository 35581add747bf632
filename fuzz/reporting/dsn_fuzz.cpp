// Random texts as DSNs: the parser must never crash, and whatever it accepts
// must give an envelope URL made of its parts with the port written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<sentry_standin::Dsn> dsn = sentry_standin::ParseDsn(text);
  if (!dsn) return 0;
  if (dsn->public_key.empty() || dsn->host.empty() || dsn->project_id.empty() || dsn->port == 0) std::abort();
  const std::string url = dsn->EnvelopeUrl();
  const std::string expected = dsn->scheme + "://" + dsn->host + ":" + std::to_string(dsn->port) + dsn->path +
                               "/api/" + dsn->project_id + "/envelope/";
  if (url != expected) std::abort();
  if (url.find('@') != std::string::npos) std::abort();  // the key never goes into the URL
  return 0;
}
