// The clip archive's tables and its one logo item.
#include <stb_image.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "menu/game_logo/game_logo.h"
#include "menu/game_logo/little_endian.h"

namespace quenmark::menu::game_logo {
namespace {

constexpr uint64_t kHeaderSize = 24;
constexpr uint32_t kMaxRecords = 32768;
constexpr uint64_t kItemRecordSize = 140;
constexpr uint64_t kDataRecordSize = 28;
constexpr uint32_t kMaxStored = 4194304;
constexpr uint32_t kMinFull = 128;
constexpr char kLogoName[] = "6e0003ce_I15";  // with its terminating zero: 13 bytes compared

bool Read(const ArchiveReader& reader, uint64_t offset, std::vector<uint8_t>& buffer) {
  return reader(offset, std::span<uint8_t>(buffer.data(), buffer.size()));
}

// A zlib stream (RFC 1950) inflated to exactly full_size bytes whose
// Adler-32 trailer matches.
std::optional<std::vector<uint8_t>> Inflate(const std::vector<uint8_t>& stored, uint32_t full_size) {
  if (stored.size() < 6) return std::nullopt;
  const uint32_t cmf = stored[0];
  const uint32_t flg = stored[1];
  if ((cmf & 0x0F) != 8 || (cmf & 0x80) != 0 || (flg & 0x20) != 0 || (cmf * 256 + flg) % 31 != 0) return std::nullopt;
  std::vector<uint8_t> full(full_size, 0);
  const int produced = stbi_zlib_decode_buffer(reinterpret_cast<char*>(full.data()), static_cast<int>(full.size()),
                                               reinterpret_cast<const char*>(stored.data()),
                                               static_cast<int>(stored.size()));
  if (produced < 0 || static_cast<uint32_t>(produced) != full_size) return std::nullopt;
  const size_t end = stored.size();
  const uint32_t trailer = (uint32_t{stored[end - 4]} << 24) | (uint32_t{stored[end - 3]} << 16) |
                           (uint32_t{stored[end - 2]} << 8) | uint32_t{stored[end - 1]};
  if (adler32(adler32(0, nullptr, 0), full.data(), static_cast<uInt>(full.size())) != trailer) return std::nullopt;
  return full;
}

}  // namespace

std::optional<Image> ReadClipArchive(uint64_t size, const ArchiveReader& reader) {
  if (!reader || size < kHeaderSize) return std::nullopt;
  std::vector<uint8_t> header(kHeaderSize, 0);
  if (!Read(reader, 0, header) || std::memcmp(header.data(), "FRSA", 4) != 0 || Le32(header, 4) != 1) {
    return std::nullopt;
  }
  const uint64_t data_table = Le32(header, 8);
  const uint32_t data_count = Le32(header, 12);
  const uint64_t item_table = Le32(header, 16);
  const uint32_t item_count = Le32(header, 20);
  if (data_table < kHeaderSize || item_table < kHeaderSize || data_count < 1 || data_count > kMaxRecords ||
      item_count < 1 || item_count > kMaxRecords) {
    return std::nullopt;
  }
  const uint64_t data_bytes = data_count * kDataRecordSize;
  const uint64_t item_bytes = item_count * kItemRecordSize;
  if (data_table > size || data_bytes > size - data_table || item_table > size || item_bytes > size - item_table ||
      data_table + data_bytes > item_table) {
    return std::nullopt;
  }

  std::vector<uint8_t> items(item_bytes, 0);
  if (!Read(reader, item_table, items)) return std::nullopt;
  std::optional<uint32_t> logo_id;
  for (uint32_t i = 0; i < item_count; ++i) {
    const size_t at = i * kItemRecordSize;
    if (Le32(items, at) != 1 || Le32(items, at + 4) != 2 || std::memcmp(items.data() + at + 12, kLogoName, sizeof kLogoName) != 0) {
      continue;
    }
    if (logo_id) return std::nullopt;  // two logo items
    logo_id = Le32(items, at + 8);
  }
  if (!logo_id) return std::nullopt;

  std::vector<uint8_t> records(data_bytes, 0);
  if (!Read(reader, data_table, records)) return std::nullopt;
  std::optional<size_t> logo_record;
  for (uint32_t i = 0; i < data_count; ++i) {
    const size_t at = i * kDataRecordSize;
    if (Le32(records, at) != 2 || Le32(records, at + 4) != *logo_id) continue;
    if (logo_record) return std::nullopt;  // two data records
    logo_record = at;
  }
  if (!logo_record) return std::nullopt;
  const uint64_t data_offset = Le32(records, *logo_record + 12);
  const uint32_t stored_size = Le32(records, *logo_record + 16);
  const uint32_t full_size = Le32(records, *logo_record + 20);
  if (Le32(records, *logo_record + 24) != 1 || data_offset < kHeaderSize || stored_size < 1 || stored_size > kMaxStored ||
      full_size < kMinFull || full_size > kMaxStored || data_offset + stored_size > data_table) {
    return std::nullopt;
  }

  std::vector<uint8_t> stored(stored_size, 0);
  if (!Read(reader, data_offset, stored)) return std::nullopt;
  if (stored_size == full_size) return DecodeDxt5(stored);
  const std::optional<std::vector<uint8_t>> full = Inflate(stored, full_size);
  if (!full) return std::nullopt;
  return DecodeDxt5(*full);
}

}  // namespace quenmark::menu::game_logo
