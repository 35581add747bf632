/*
 * Judges a game location by what lies at the path and then by the content of default.xex. Probe
 * picks the route, for a folder, a default.xex or a disc image, and each route brings the
 * executable's bytes into memory for IdentifyExecutable. Only a ready result goes on to the
 * required files, which can turn it into incomplete but keep its title id and digest. FindGameRoot
 * runs the same judgement over the candidate folders.
 */
#include "game_files/probe.h"

#include <fstream>
#include <iterator>
#include <new>
#include <system_error>
#include <vector>

#include "vantor/hash.h"
#include "vantor/string_util.h"
#include "vantor/vfs/devices.h"
#include "platform/bounded_read.h"

namespace quenmark::game_files {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kExecutionInfoKey = 0x00040006u;
constexpr uint32_t kMaxHeaderRecords = 4096;
// An executable larger than this is no title executable; reading stops short of memory.
constexpr size_t kMaxExecutableBytes = 512u * 1024u * 1024u;

// There is no bounds check here, so the caller must have shown that offset + 4 bytes exist. The
// bytes 00 04 00 06 give 0x00040006.
uint32_t ReadBig32(std::span<const uint8_t> data, size_t offset) {
  return (uint32_t{data[offset]} << 24) | (uint32_t{data[offset + 1]} << 16) | (uint32_t{data[offset + 2]} << 8) |
         uint32_t{data[offset + 3]};
}

// Walks the header's table of eight-byte records (key, value) for the execution-info key. Every
// malformed header gives 0, which is not the supported id, so IdentifyExecutable reports such a
// file as another game.
uint32_t ReadTitleId(std::span<const uint8_t> data) {
  if (data.size() < 24 || data[0] != 'X' || data[1] != 'E' || data[2] != 'X' || data[3] != '2') return 0;
  const uint32_t count = ReadBig32(data, 20);
  // The whole table must lie in the data before a record is read: with a count of 2 it ends at 24
  // + 16 = 40, so 39 bytes are refused. The cap on the count bounds the loop.
  if (count < 1 || count > kMaxHeaderRecords || data.size() < 24 + uint64_t{8} * count) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t record = 24 + size_t{8} * i;
    if (ReadBig32(data, record) != kExecutionInfoKey) continue;
    const uint64_t value = ReadBig32(data, record + 4);
    // The value is an offset from the start of the file. Comparing it with the size first keeps
    // the subtraction from wrapping. A value of 100 needs at least 116 bytes, and the id is then
    // read from bytes 112 to 115.
    if (value > data.size() || data.size() - value < 16) return 0;
    return ReadBig32(data, static_cast<size_t>(value) + 12);
  }
  return 0;
}

// The error_code overload turns a failed query into false instead of an exception; IsRegularFile
// does the same.
bool IsFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

ProbeResult Early(Status status, bool is_image) {
  ProbeResult result;
  result.status = status;
  result.is_image = is_image;
  return result;
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The image's default.xex, or nothing when it is absent, cannot be read, or
// claims more bytes than the image holds (its size comes from the image's own
// directory, so it is checked before anything is allocated for it).
std::optional<std::vector<uint8_t>> ReadImageExecutable(vantor::filesystem::DiscImageDevice& device) {
  vantor::filesystem::Entry* entry = device.ResolvePath(kEntryExecutable);
  if (!entry || entry->is_directory()) return std::nullopt;
  const uint64_t size = entry->size();
  const uint64_t image = device.image_size();
  // The size is compared first so that image - size cannot wrap. In an image of 1000 bytes, a file
  // of 300 may start at 700 at the latest.
  if (size > image || entry->data_offset() > image - size) return std::nullopt;
  std::vector<uint8_t> bytes;
  try {
    bytes.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  vantor::filesystem::File* file = nullptr;
  const uint32_t status = entry->Open(1, &file);
  // From here on a file that was handed out must be destroyed on every way out, even when the open
  // reports a failure.
  if (status > 0x3FFFFFFFu || !file) {
    if (file) file->Destroy();
    return std::nullopt;
  }
  bool ok = true;
  // An empty file skips the read and yields an empty vector, which later gives title id 0. For
  // other sizes a short read counts as a failure.
  if (size != 0) {
    size_t read = 0;
    ok = file->ReadSync(bytes.data(), bytes.size(), 0, &read) <= 0x3FFFFFFFu && read == bytes.size();
  }
  file->Destroy();
  if (!ok) return std::nullopt;
  return bytes;
}

ProbeResult ProbeImage(const fs::path& location) {
  {
    // Opening the host file first tells an unreadable path from a readable file that is no disc
    // image. The scope ends this object's life before the device gets the same path.
    platform::InputFile host(location);
    if (!host.is_open()) return Early(Status::kUnreadable, false);
  }
  vantor::filesystem::DiscImageDevice device(std::string(kProbeDeviceName), location);
  if (!device.Initialize()) return Early(Status::kNotXbox360, false);
  const std::optional<std::vector<uint8_t>> executable = ReadImageExecutable(device);
  if (!executable) return Early(Status::kOtherGame, true);
  ProbeResult result = IdentifyExecutable(*executable, true);
  if (result.status != Status::kReady) return result;
  // One absent, empty or folder entry settles the status, so the loop stops there.
  for (std::string_view name : RequiredFiles) {
    vantor::filesystem::Entry* entry = device.ResolvePath(name);
    if (!entry || entry->size() == 0 || entry->is_directory()) {
      result.status = Status::kIncomplete;
      break;
    }
  }
  return result;
}

ProbeResult ProbeExecutableFile(const fs::path& executable, const fs::path& folder) {
  const std::optional<std::string> bytes = ReadWholeFile(executable);
  if (!bytes) return Early(Status::kUnreadable, false);
  return IdentifyFolder(AsBytes(*bytes), folder);
}

}  // namespace

// kUnreadable shares the final return with values outside the enum. With no default case, a
// compiler can still warn when a new enumerator is not handled.
std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kReady: return "ready";
    case Status::kOtherVersion: return "other-version";
    case Status::kOtherGame: return "other-game";
    case Status::kNotXbox360: return "not-xbox360";
    case Status::kIncomplete: return "incomplete";
    case Status::kUnreadable: break;
  }
  return "unreadable";
}

std::string LowerFileName(const fs::path& path) {
  std::string name = vantor::path_to_utf8(path.filename());
  for (char& c : name) {
    // The bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

ProbeResult IdentifyExecutable(std::span<const uint8_t> executable, bool is_image) {
  ProbeResult result;
  result.is_image = is_image;
  result.title_id = ReadTitleId(executable);
  result.digest = vantor::hash_bytes(executable.data(), executable.size());
  // The title id is judged before the digest, so a different build of the supported title is told
  // apart from a different title. The length test keeps an empty digest from matching an empty
  // expected text.
  if (result.title_id != kSupportedTitleId) {
    result.status = Status::kOtherGame;
  } else if (result.digest.size() == 32 && result.digest == ExpectedExecutableDigest()) {
    result.status = Status::kReady;
  } else {
    result.status = Status::kOtherVersion;
  }
  return result;
}

// Lists the folder and compares lower-cased names instead of opening each required name, so the
// spelling on disk does not matter even where the file system is case-sensitive.
ProbeResult IdentifyFolder(std::span<const uint8_t> executable, const fs::path& folder) {
  ProbeResult result = IdentifyExecutable(executable, false);
  if (result.status != Status::kReady) return result;
  std::array<bool, RequiredFiles.size()> found{};
  std::error_code error;
  // A bare "default.xex" has an empty parent path, which stands for the current folder.
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = LowerFileName(it->path());
    for (size_t i = 0; i < RequiredFiles.size(); ++i) {
      if (name != RequiredFiles[i]) continue;
      std::error_code status_error;
      if (!it->is_regular_file(status_error) || status_error) continue;
      const uintmax_t size = it->file_size(status_error);
      // A mark is set but not cleared: if two names differ only in case, one usable file is
      // enough.
      if (!status_error && size != 0) found[i] = true;
    }
  }
  // A listing that failed to start or broke off leaves the marks unreliable, so the result is
  // incomplete whatever was found.
  if (error) {
    result.status = Status::kIncomplete;
    return result;
  }
  for (bool present : found) {
    if (!present) result.status = Status::kIncomplete;
  }
  return result;
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::string bytes;
  if (platform::ReadBoundedFile(path, kMaxExecutableBytes, bytes, platform::FinalLink::Follow) !=
      platform::BoundedReadStatus::Read) {
    return std::nullopt;
  }
  return bytes;
}

ProbeResult Probe(const fs::path& location) {
  if (IsFolder(location)) {
    const fs::path executable = location / kEntryExecutable;
    if (!IsRegularFile(executable)) return Early(Status::kNotXbox360, false);
    return ProbeExecutableFile(executable, location);
  }
  if (!IsRegularFile(location)) return Early(Status::kUnreadable, false);
  // The folder test came first, so this is a regular file. Its name alone decides the route: any
  // name but default.xex is opened as a disc image.
  if (LowerFileName(location) == kEntryExecutable) {
    return ProbeExecutableFile(location, location.parent_path());
  }
  return ProbeImage(location);
}

fs::path FindGameRoot(const fs::path& base) {
  fs::path fallback;
  for (std::string_view candidate : kRootCandidates) {
    const fs::path folder = base / candidate;
    if (!IsFolder(folder)) continue;
    std::error_code error;
    const fs::path canonical = fs::canonical(folder, error);
    if (error) continue;
    // Only the first candidate that resolves is kept, so the order of kRootCandidates decides both
    // the fallback and which ready folder wins.
    if (fallback.empty()) fallback = canonical;
    if (Probe(canonical).status == Status::kReady) return canonical;
  }
  return fallback;
}

}  // namespace quenmark::game_files
