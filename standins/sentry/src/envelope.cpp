// Envelopes and event ids.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "internal.h"

namespace sentry_standin {

bool ReadOpenedFile(int fd, std::size_t limit, std::string& out) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<unsigned long long>(info.st_size) > limit) {
    return false;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (got < 0 && errno == EINTR) continue;
    // A failed read, or a file cut shorter since its size was read: what came is not
    // the file, and a report sent from it would be lost for good.
    if (got <= 0) return false;
    total += static_cast<std::size_t>(got);
  }
  out = std::move(bytes);
  return true;
}

bool ReadRegularFile(const std::filesystem::path& path, std::size_t limit, std::string& out) {
  // Non-blocking: a FIFO put in the cache must not hold the sender.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool read = ReadOpenedFile(fd, limit, out);
  ::close(fd);
  return read;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  // Consent files, attachments and reports: none is near this; a device or a FIFO reads
  // as nothing.
  constexpr std::size_t kWholeFileLimit = 256u * 1024u * 1024u;
  std::string text;
  ReadRegularFile(path, kWholeFileLimit, text);
  return text;
}

std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

sentry_uuid_t NewUuid() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  sentry_uuid_t uuid;
  {
    std::lock_guard lock(mutex);
    for (int half = 0; half < 2; ++half) {
      std::uint64_t bits = generator();
      for (int i = 0; i < 8; ++i) uuid.bytes[half * 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
  }
  uuid.bytes[6] = static_cast<unsigned char>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<unsigned char>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::string UuidHex(const sentry_uuid_t& uuid) {
  std::string text;
  char digits[3];
  for (unsigned char byte : uuid.bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

std::string SerializeEnvelope(const Json& header, const std::vector<Item>& items) {
  std::string body = Dump(header);
  body += '\n';
  for (const Item& item : items) {
    Json item_header = item.header;
    item_header["length"] = item.payload.size();
    body += Dump(item_header);
    body += '\n';
    body += item.payload;
    body += '\n';
  }
  return body;
}

}  // namespace sentry_standin

extern "C" {

void sentry_uuid_as_string(const sentry_uuid_t* uuid, char str[37]) {
  const std::string hex = sentry_standin::UuidHex(*uuid);
  std::snprintf(str, 37, "%.8s-%.4s-%.4s-%.4s-%.12s", hex.c_str(), hex.c_str() + 8, hex.c_str() + 12,
                hex.c_str() + 16, hex.c_str() + 20);
}

int sentry_uuid_is_nil(const sentry_uuid_t* uuid) {
  for (unsigned char byte : uuid->bytes) {
    if (byte != 0) return 0;
  }
  return 1;
}

}  // extern "C"
