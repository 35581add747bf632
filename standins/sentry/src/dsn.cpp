// DSNs: {scheme}://{public_key}[:{secret}]@{host}[:{port}]{path}/{project_id}.
#include <charconv>

#include "internal.h"

namespace sentry_standin {

std::optional<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  // The authority runs to the first "/"; its user part ends at its last "@".
  const std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = authority.substr(0, at);
  // An optional secret is dropped: "key:secret" gives "key", and without a colon find returns
  // npos, which keeps the whole text.
  user = user.substr(0, user.find(':'));
  if (user.empty()) return std::nullopt;
  for (char c : user) {
    // The key is later placed unescaped in a header line, where a CR or LF would end it early. The
    // unsigned cast keeps bytes from 0x80 up from comparing as negative.
    if (c == '@' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
  }
  dsn.public_key = std::string(user);
  authority = authority.substr(at + 1);
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    // from_chars stops at the first non-digit, so "80x" leaves end short of the text and is
    // refused. Values too large for unsigned come back as an error, and 65536 fails the range
    // test.
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    dsn.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  } else {
    dsn.port = dsn.scheme == "https" ? 443 : 80;
  }
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    // A host name or address: nothing that would change the URL's meaning.
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || static_cast<unsigned char>(c) < 0x21) {
      return std::nullopt;
    }
  }
  dsn.host = std::string(authority);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, the last "/" splits prefix from project: "/prefix/42/" gives path
  // "/prefix" and project "42", while "/42" gives an empty path. A DSN without any path stops
  // here.
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  if (dsn.project_id.empty()) return std::nullopt;
  for (char c : dsn.path + dsn.project_id) {
    if (c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
  }
  return dsn;
}

// The parsed path is empty or starts with "/", so the pieces join without a separator: "/prefix"
// and "42" end in "/prefix/api/42/envelope/". The port is written even when it is the scheme's
// default.
std::string Dsn::EnvelopeUrl() const {
  return scheme + "://" + host + ":" + std::to_string(port) + path + "/api/" + project_id + "/envelope/";
}

// Returns the complete header line, name included, because PostEnvelope hands it to libcurl's
// header list as it is.
std::string Dsn::AuthHeader() const {
  return "X-Sentry-Auth: Sentry sentry_key=" + public_key + ", sentry_version=7, sentry_client=" SENTRY_SDK_NAME
         "/" SENTRY_SDK_VERSION;
}

}  // namespace sentry_standin
