// Random crash-report caches: the input builds a cache folder of named entries (regular
// files of given sizes, FIFOs, folders, links to files and dangling links), and the
// choice of reports to send must take only regular "*.envelope" files within the limit,
// read whole and in name order, and never wait on a FIFO.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "internal.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 4096;

const fs::path& Folder() {
  static const fs::path folder = fs::temp_directory_path() / ("crash-cache-fuzz-" + std::to_string(::getpid()));
  return folder;
}

// Takes one byte, or 0 past the end.
std::uint8_t Take(const std::uint8_t*& data, std::size_t& size) {
  if (size == 0) return 0;
  --size;
  return *data++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code error;
  fs::remove_all(Folder(), error);
  fs::create_directories(Folder());
  const fs::path outside = Folder().parent_path() / (Folder().filename().string() + "-target");
  std::ofstream(outside, std::ios::binary) << "outside";
  std::map<fs::path, std::string> sendable;  // what may come back, with its bytes
  for (int entries = 0; size > 0 && entries < 16; ++entries) {
    const std::uint8_t kind = Take(data, size) % 5;
    std::string name;
    for (std::uint8_t length = Take(data, size) % 12; length > 0; --length) {
      const char c = static_cast<char>(Take(data, size));
      name += c == '/' || c == '\0' ? '_' : c;
    }
    // Most names end as the cache's own do, so the other checks are reached.
    if (Take(data, size) % 2 == 0) name += ".envelope";
    if (name.empty() || name == "." || name == "..") continue;
    const fs::path path = Folder() / name;
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found) continue;
    const std::size_t length = (static_cast<std::size_t>(Take(data, size)) << 5) % (2 * kLimit);
    switch (kind) {
      case 0: {
        std::string body(length, static_cast<char>('a' + length % 26));
        std::ofstream(path, std::ios::binary) << body;
        if (path.extension() == ".envelope" && body.size() <= kLimit) sendable[path] = body;
        break;
      }
      case 1:
        if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
        break;
      case 2: fs::create_directory(path); break;
      case 3:
        fs::create_symlink(outside, path);
        if (path.extension() == ".envelope") sendable[path] = "outside";
        break;
      default: fs::create_symlink(Folder() / "missing", path); break;
    }
  }
  const std::vector<sentry_standin::CachedEnvelope> chosen = sentry_standin::ReadCachedEnvelopes(Folder(), kLimit);
  if (chosen.size() != sendable.size()) std::abort();
  auto expected = sendable.begin();
  for (const sentry_standin::CachedEnvelope& envelope : chosen) {
    if (envelope.file != expected->first || envelope.body != expected->second) std::abort();
    ++expected;
  }
  return 0;
}
