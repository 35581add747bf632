#include "software/profile_reader.h"

#include <nlohmann/json.hpp>
#include <utf8.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string>

namespace d3d12::software {
namespace {

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

// A profile lists a few adapters; a larger file is no profile.
constexpr off_t kMaxProfileBytes = 1024 * 1024;

// The profile's bytes when it is, after following links, a regular file within the bound;
// opened without blocking, so a FIFO named as the profile is refused rather than waited on.
bool ReadProfileBytes(const char* path, std::string& out) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxProfileBytes;
  std::string bytes(ok ? static_cast<size_t>(info.st_size) : 0, '\0');
  size_t total = 0;
  while (ok && total < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  ::close(fd);
  if (!ok) return false;
  bytes.resize(total);
  out = std::move(bytes);
  return true;
}

}  // namespace

bool ReadProfile(const char* path, std::vector<AdapterProfile>& adapters, std::string& report) {
  std::string text;
  if (!ReadProfileBytes(path, text)) return false;
  const nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
  if (!file.is_object() || !file.contains("adapters") || !file["adapters"].is_array()) return false;
  report = file.value("report", std::string());
  std::uint32_t luid = 0x1234;
  for (const nlohmann::json& entry : file["adapters"]) {
    if (!entry.is_object()) return false;
    AdapterProfile adapter;
    adapter.description = Utf16(entry.value("description", std::string("Quenmark Software Adapter")));
    adapter.flags = entry.value("flags", adapter.flags);
    adapter.direct3d12 = entry.value("direct3d12", adapter.direct3d12);
    adapter.luid = LUID{luid++, 0};
    adapters.push_back(std::move(adapter));
  }
  return true;
}

}  // namespace d3d12::software
