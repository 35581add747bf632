#include "platform/memory_query.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace quenmark::platform {
namespace {

// Parses hexadecimal digits at text[*at]; false when there are none.
bool ParseHex(const char* text, std::size_t length, std::size_t* at, std::uintptr_t* value) {
  std::uintptr_t result = 0;
  std::size_t i = *at;
  for (; i < length; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    result = (result << 4) | static_cast<std::uintptr_t>(digit);
  }
  if (i == *at) return false;
  *at = i;
  *value = result;
  return true;
}

// One line of /proc/self/maps: "start-end perms ...". Answers true for the
// line that holds the address; `accessible` tells whether it has any access.
bool MatchLine(const char* line, std::size_t length, std::uintptr_t address, std::uintptr_t* first,
               std::uintptr_t* end, bool* accessible) {
  std::size_t at = 0;
  std::uintptr_t start = 0;
  std::uintptr_t stop = 0;
  if (!ParseHex(line, length, &at, &start) || at >= length || line[at] != '-') return false;
  ++at;
  if (!ParseHex(line, length, &at, &stop) || at + 4 >= length || line[at] != ' ') return false;
  if (address < start || address >= stop) return false;
  const char* perms = line + at + 1;
  *accessible = perms[0] == 'r' || perms[1] == 'w' || perms[2] == 'x';
  *first = start;
  *end = stop;
  return true;
}

}  // namespace

bool ReadableRange(std::uintptr_t address, std::uintptr_t& first, std::uintptr_t& end) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  std::size_t held = 0;  // bytes of an unfinished line kept at the front
  bool found = false;
  bool accessible = false;
  std::uintptr_t region_first = 0;
  std::uintptr_t region_end = 0;
  bool skipping = false;  // inside a line longer than the buffer: ignore it up to its end
  while (!found) {
    const ssize_t got = ::read(fd, buffer + held, sizeof buffer - held);
    if (got <= 0) break;
    const std::size_t filled = held + static_cast<std::size_t>(got);
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < filled && !found; ++i) {
      if (buffer[i] != '\n') continue;
      if (!skipping) found = MatchLine(buffer + line_start, i - line_start, address, &region_first, &region_end, &accessible);
      line_start = i + 1;
      skipping = false;
    }
    if (found) break;
    held = filled - line_start;
    if (held == sizeof buffer) {
      held = 0;
      skipping = true;
    }
    for (std::size_t i = 0; i < held; ++i) buffer[i] = buffer[line_start + i];
  }
  ::close(fd);
  if (!found || !accessible) return false;
  first = region_first;
  end = region_end;
  return true;
}

}  // namespace quenmark::platform
