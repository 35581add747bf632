#pragma once
// Writes shader package payloads ("QKSP") and containers ("QKSC" around one
// zstd frame). Every field can be overridden, so tests can build damaged
// packages of every kind.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenmark::shaderpack {

using Bytes = std::vector<std::uint8_t>;


struct PackageFile {
  std::uint32_t kind = 0;
  std::string name;
  Bytes bytes;
  // Field overrides of the file record (the bytes are still placed normally).
  std::optional<std::uint32_t> name_length;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> size;
};

struct PayloadOverrides {
  std::optional<std::array<char, 4>> magic;
  std::optional<std::uint32_t> index_length;
  std::optional<std::uint32_t> file_count;
};

// Payload layout: header, index text padded to 4, the file records (names
// padded to 4), then the file bytes, each placed at a multiple of 4.
Bytes BuildPayload(std::uint32_t package_kind, std::string_view index_text, const std::vector<PackageFile>& files,
                   const PayloadOverrides& overrides = {});

struct ContainerOverrides {
  std::optional<std::array<char, 4>> magic;
  std::optional<std::uint32_t> version;
  std::optional<std::uint32_t> algorithm;
  std::optional<std::uint32_t> reserved;
  std::optional<std::uint64_t> payload_size;
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::array<std::uint8_t, 32>> digest;
  bool frame_checksum = false;         // add zstd's content checksum to the frame
  bool omit_content_size = false;      // leave the content size out of the frame header
  std::optional<Bytes> frame;          // use these bytes as the frame
  Bytes trailing;                      // bytes appended after the frame
  std::optional<std::size_t> flip_frame_byte_from_end;  // damage the frame's content
};

inline constexpr int kDefaultZstdLevel = 19;

// One zstd frame of the payload (single-threaded, fixed level, so the same
// payload always gives the same bytes) behind the 64-byte header.
Bytes BuildContainer(const Bytes& payload, const ContainerOverrides& overrides = {},
                     int zstd_level = kDefaultZstdLevel);

}  // namespace quenmark::shaderpack
