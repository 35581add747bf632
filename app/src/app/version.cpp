#include "app/version.h"
#include "platform/bounded_read.h"

#include <fstream>
#include <string>

#include <vantor/filesystem.h>

namespace quenmark {
namespace {

constexpr std::size_t kLongestVersion = 64;

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsVersionCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string ReadVersionFile(const std::filesystem::path& file) {
  // The first line is all that counts; a longer head than any version plus its spaces
  // is enough to tell a version that is too long.
  std::string head;
  if (platform::ReadFileHead(file, kLongestVersion + 256, head) != platform::BoundedReadStatus::Read) {
    return kBuiltInVersion;
  }
  const std::string line = head.substr(0, head.find('\n'));
  if (line.empty()) return kBuiltInVersion;
  std::size_t first = 0;
  std::size_t last = line.size();
  while (first < last && IsTrimmed(line[first])) ++first;
  while (last > first && IsTrimmed(line[last - 1])) --last;
  const std::string version = line.substr(first, last - first);
  if (version.empty() || version.size() > kLongestVersion) return kBuiltInVersion;
  for (char c : version) {
    if (!IsVersionCharacter(c)) return kBuiltInVersion;
  }
  return version;
}

std::string ReadVersion() { return ReadVersionFile(vantor::filesystem::GetExecutableFolder() / "quenmark.version"); }

std::string WindowTitle() { return "Corvanth: Valdrune - " + ReadVersion(); }

}  // namespace quenmark
