// Export of a completed session as one stored (uncompressed) ZIP archive: the
// manifest and the artifacts it lists, each checked against its SHA-256 and
// against escapes from the session folder, written under ".partial" and
// renamed when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quenmark::incidents {

inline constexpr std::uint64_t kMaxExportBytes = 268'435'456;

struct ExportEntry {
  std::filesystem::path full_path;
  std::string name;
  std::uint32_t crc32 = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

struct ExportPlan {
  std::filesystem::path session;
  std::uint64_t total = 0;
  std::vector<ExportEntry> entries;

  // Checks one file of the session and appends its entry; throws
  // std::runtime_error or std::filesystem::filesystem_error on failure.
  void Add(const std::filesystem::path& relative);
};

// The ZIP CRC-32 (reflected 0xEDB88320, zlib's crc32_z) continued over more bytes.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t size);

// True when the archive was written to destination; otherwise false with the
// error text set, and no destination or temporary file left behind.
bool ExportSession(const std::filesystem::path& session_folder, const std::filesystem::path& destination,
                   std::string& error);

}  // namespace quenmark::incidents
