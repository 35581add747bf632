// Arbitrary bytes as the manifests of earlier sessions (split at NUL bytes,
// one "session-*" folder each, the last part the acknowledged name): the
// earlier-session search, its summary and the pruning read them all, and
// none may fail, hang or remove anything outside the incidents folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "diagnostics/channel.h"
#include "diagnostics/retention.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

const fs::path& Base() {
  static const fs::path base = [] {
    const fs::path folder = fs::temp_directory_path() / ("quenmark-retention-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(folder / "incidents" / "session-9-own");
    WriteFile(folder / "beside.txt", "outside the incidents folder");
    // This process is the newest session; the search looks at the others.
    (void)quenmark::incidents::AttachChannel(folder / "incidents" / "session-9-own");
    return folder;
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path incidents = Base() / "incidents";
  std::vector<std::string_view> parts;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    parts.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos || parts.size() == 5) break;
    start = end + 1;
  }
  std::vector<fs::path> sessions;
  const std::size_t manifests = parts.size() > 1 ? parts.size() - 1 : 1;
  for (std::size_t i = 0; i < manifests; ++i) {
    const fs::path session = incidents / ("session-" + std::to_string(i + 1));
    fs::create_directories(session);
    WriteFile(session / "manifest.json", parts[i]);
    sessions.push_back(session);
  }
  if (parts.size() > 1) WriteFile(incidents / "acknowledged.txt", parts.back());

  for (const bool skip_normal : {false, true}) {
    for (const bool skip_acknowledged : {false, true}) {
      const fs::path found = quenmark::incidents::FindRecoveredSession(skip_normal, skip_acknowledged);
      if (!found.empty() && found.parent_path() != incidents) std::abort();
    }
  }
  for (const fs::path& session : sessions) {
    if (quenmark::incidents::DescribeSession(session).empty()) std::abort();
  }
  quenmark::incidents::PruneSessions(incidents);
  if (!fs::exists(Base() / "beside.txt") || !fs::is_directory(incidents / "session-9-own")) std::abort();
  std::error_code ignored;
  for (const fs::path& session : sessions) fs::remove_all(session, ignored);
  fs::remove(incidents / "acknowledged.txt", ignored);
  return 0;
}
