/*
 * Checks a shader container step by step and unpacks it into a ShaderPackage whose blobs point
 * straight into its payload buffer. Sizes, compression frame and digest are verified before the
 * payload is interpreted, and lengths read from it are compared with the bytes left before they
 * are used. One slot per backend keeps the outcome of the first completed read, good or bad.
 * Modules are decoded later, one blob at a time.
 */
#include "gpu/shaders/shader_package.h"

#include <zstd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "digest/sha256.h"
#include "gpu/shaders/embedded_shader_blobs.h"
#include "smolv.h"

namespace gpu {
namespace {

// Assembling single bytes works at unaligned addresses and on hosts of either byte order; the
// caller makes sure four bytes are there.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t Le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

// 5 becomes 8, and 8 stays 8.
std::uint64_t RoundUp4(std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; }

bool Fail(std::string& reason, const char* text) {
  reason = text;
  return false;
}

// Offsets count from the end of the record table, which is known only after the whole table is
// walked, so records are collected first and resolved afterwards.
struct FileRecord {
  std::uint32_t kind;
  std::string name;
  std::uint64_t offset;
  std::uint64_t size;
};

bool KindBelongs(std::uint8_t backend_kind, std::uint32_t file_kind) {
  if (backend_kind == kShaderBackendVulkan) {
    return file_kind == kFileKindSmolvModule || file_kind == kFileKindManifest || file_kind == kFileKindSmolvPass;
  }
  return file_kind == kFileKindDxilModule || file_kind == kFileKindDxilVariant;
}

// `once` guards package, ok and reason. The read counter is atomic because it is queried without
// passing through `once`.
struct Slot {
  std::once_flag once;
  ShaderPackage package;
  bool ok = false;
  std::string reason;
  std::atomic<std::uint64_t> reads{0};
};

std::array<Slot, 2>& Slots() {
  static std::array<Slot, 2> slots;
  return slots;
}

// A decoded module never grows beyond this many times its SMOL-V size; a header
// that claims more is damaged, and is refused before anything is allocated.
constexpr std::uint64_t kMaxSmolvExpansion = 64;

}  // namespace

// On failure the package may be partly filled and must not be used. Pass a fresh one, as the maps
// are added to. The blobs point into `payload`, so it must not be resized afterwards, and a copied
// package would still refer to the original's buffer.
bool ReadShaderPackageBytes(std::uint8_t backend_kind, const std::uint8_t* container, std::uint64_t length,
                            ShaderPackage& package, std::string& reason) {
  if (length == 0 || container == nullptr) return Fail(reason, "embedded-format-absent");
  package.backend_kind = backend_kind == kShaderBackendVulkan ? kShaderBackendVulkan : kShaderBackendD3d12;
  package.container_bytes = length;

  // The length test comes first: it covers the fixed header offsets read below and keeps the later
  // subtraction from wrapping.
  if (length < kContainerHeaderBytes || std::memcmp(container, "QKSC", 4) != 0)
    return Fail(reason, "embedded-container");
  if (Le32(container + 4) != kContainerVersion) return Fail(reason, "embedded-container-version");
  if (Le32(container + 8) != kContainerAlgorithmZstd || Le32(container + 12) != 0)
    return Fail(reason, "embedded-container-algorithm");
  const std::uint64_t payload_size = Le64(container + 16);
  const std::uint64_t compressed_size = Le64(container + 24);
  // The compressed part must fill the container exactly: 1064 bytes in total allow only 1000. The
  // payload limit is enforced before its buffer is allocated.
  if (payload_size > kMaxPayloadBytes || compressed_size != length - kContainerHeaderBytes)
    return Fail(reason, "embedded-sizes");

  const std::uint8_t* frame = container + kContainerHeaderBytes;
  // The first frame has to span all compressed bytes, so a second frame or trailing data is
  // refused.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame, compressed_size);
  if (ZSTD_isError(frame_size) || frame_size != compressed_size) return Fail(reason, "embedded-zstd-frame");
  const unsigned long long content_size = ZSTD_getFrameContentSize(frame, compressed_size);
  if (content_size == ZSTD_CONTENTSIZE_ERROR || content_size == ZSTD_CONTENTSIZE_UNKNOWN ||
      content_size != payload_size)
    return Fail(reason, "embedded-zstd-frame");

  package.payload.assign(payload_size, 0);
  const std::size_t produced = ZSTD_decompress(package.payload.data(), payload_size, frame, compressed_size);
  if (ZSTD_isError(produced) || produced != payload_size) return Fail(reason, "embedded-decompress");

  // The header's last 32 bytes hold the digest of the decompressed payload, not of the compressed
  // frame.
  const std::string header_digest = HexText(container + 32, 32);
  package.payload_digest = Sha256Hex(package.payload.data(), package.payload.size());
  if (package.payload_digest != header_digest) return Fail(reason, "embedded-payload-sha256");

  const std::uint8_t* payload = package.payload.data();
  const std::uint32_t expected_kind = package.backend_kind == kShaderBackendVulkan ? kPayloadKindVulkan
                                                                                   : kPayloadKindD3d12;
  // A valid container built for the other backend is turned away here by its payload kind.
  if (payload_size < 16 || std::memcmp(payload, "QKSP", 4) != 0 || Le32(payload + 4) != expected_kind)
    return Fail(reason, "embedded-payload");

  const std::uint64_t index_length = Le32(payload + 8);
  const std::uint64_t file_count = Le32(payload + 12);
  if (index_length > payload_size - 16) return Fail(reason, "embedded-index");
  package.index_text.assign(reinterpret_cast<const char*>(payload + 16), index_length);

  std::vector<FileRecord> records;
  // The index is padded to four bytes: with a length of 10 the first record starts at 16 + 12 =
  // 28.
  std::uint64_t pos = 16 + RoundUp4(index_length);
  for (std::uint64_t n = 0; n < file_count; ++n) {
    // Padding after a name can carry `pos` past the end, so that is tested before the subtraction.
    // Each round uses at least 16 bytes, so an inflated file count fails here instead of running
    // on.
    if (pos > payload_size || payload_size - pos < 16) return Fail(reason, "embedded-files");
    const std::uint32_t kind = Le32(payload + pos);
    const std::uint32_t name_length = Le32(payload + pos + 4);
    if (name_length > kMaxFileNameBytes || payload_size - pos - 16 < name_length || !KindBelongs(package.backend_kind, kind))
      return Fail(reason, "embedded-files");
    records.push_back(FileRecord{kind, std::string(reinterpret_cast<const char*>(payload + pos + 16), name_length),
                                 Le32(payload + pos + 8), Le32(payload + pos + 12)});
    pos += 16 + RoundUp4(name_length);
  }

  const std::uint64_t region_start = file_count == 0 ? 16 + index_length : pos;
  // If the last name's padding reaches past the payload, the region is empty and its pointer is
  // clamped to the end.
  const std::uint64_t region_size = region_start < payload_size ? payload_size - region_start : 0;
  const std::uint8_t* region = payload + std::min(region_start, payload_size);
  for (const FileRecord& record : records) {
    // Written as a subtraction so that offset plus size is never formed: in a region of 100 bytes,
    // offset 90 leaves room for at most 10.
    if (record.offset > region_size || record.size > region_size - record.offset)
      return Fail(reason, "embedded-blob");
    const PackageBlob blob{region + record.offset, record.size};
    // A later record with the same name replaces the earlier one. The default branch receives only
    // module kinds, since KindBelongs has refused unknown ones.
    switch (record.kind) {
      case kFileKindSmolvPass: package.passes[record.name] = blob; break;
      case kFileKindManifest:
        package.manifest_text.assign(reinterpret_cast<const char*>(blob.data), blob.size);
        break;
      case kFileKindDxilVariant: package.variants[record.name] = blob; break;
      default: package.modules[record.name] = blob; break;
    }
  }
  return true;
}

bool ReadShaderPackage(std::uint8_t backend_kind, ShaderPackage& package, std::string& reason) {
  const bool vulkan = backend_kind == kShaderBackendVulkan;
  const unsigned char* data = vulkan ? embedded::kVulkanShaderPackage : embedded::kD3d12ShaderPackage;
  const std::uint64_t size = vulkan ? embedded::kVulkanShaderPackageSize : embedded::kD3d12ShaderPackageSize;
  // Counted before validation, so failed reads are included.
  Slots()[vulkan ? 1 : 0].reads.fetch_add(1, std::memory_order_relaxed);
  return ReadShaderPackageBytes(backend_kind, data, size, package, reason);
}

const ShaderPackage* EmbeddedShaderPackage(std::uint8_t backend_kind, std::string& reason) {
  Slot& slot = Slots()[backend_kind == kShaderBackendVulkan ? 1 : 0];
  // An exception (allocation failure) leaves the flag unset, so the next call reads again.
  std::call_once(slot.once, [&] { slot.ok = ReadShaderPackage(backend_kind, slot.package, slot.reason); });
  // The slot is static, so the pointer stays valid while the program runs, and call_once makes the
  // finished package visible to other threads without a lock.
  if (slot.ok) return &slot.package;
  reason = slot.reason;
  return nullptr;
}

std::uint64_t EmbeddedShaderPackageReads(std::uint8_t backend_kind) {
  return Slots()[backend_kind == kShaderBackendVulkan ? 1 : 0].reads.load(std::memory_order_relaxed);
}

std::vector<std::uint8_t> DecodeShaderModule(const ShaderPackage& package, const PackageBlob& blob) {
  if (package.backend_kind != kShaderBackendVulkan) return std::vector<std::uint8_t>(blob.data, blob.data + blob.size);
  const std::size_t decoded_size = smolv::GetDecodedBufferSize(blob.data, blob.size);
  // A blob of 1000 bytes may claim at most 64000 decoded bytes.
  if (decoded_size == 0 || decoded_size > blob.size * kMaxSmolvExpansion) return {};
  std::vector<std::uint8_t> spirv(decoded_size, 0);
  if (!smolv::Decode(blob.data, blob.size, spirv.data(), spirv.size(), smolv::kDecodeFlagNone)) return {};
  return spirv;
}

}  // namespace gpu
