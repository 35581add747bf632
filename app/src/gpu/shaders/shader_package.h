#pragma once
// The embedded shader packages: one read-only container per backend ("QKSC"
// around one zstd frame whose content is the "QKSP" payload), checked and
// unpacked once per process.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace gpu {

inline constexpr std::uint8_t kShaderBackendD3d12 = 0;
inline constexpr std::uint8_t kShaderBackendVulkan = 1;

// Payload kinds and file kinds of the two packages.
inline constexpr std::uint32_t kPayloadKindD3d12 = 2;
inline constexpr std::uint32_t kPayloadKindVulkan = 5;
inline constexpr std::uint32_t kFileKindDxilModule = 0;
inline constexpr std::uint32_t kFileKindDxilVariant = 2;
inline constexpr std::uint32_t kFileKindSmolvModule = 3;
inline constexpr std::uint32_t kFileKindManifest = 4;
inline constexpr std::uint32_t kFileKindSmolvPass = 5;

inline constexpr std::uint32_t kContainerVersion = 2;
inline constexpr std::uint32_t kContainerAlgorithmZstd = 1;
inline constexpr std::uint64_t kContainerHeaderBytes = 64;
inline constexpr std::uint64_t kMaxPayloadBytes = 1073741824;  // 1 GiB
inline constexpr std::uint32_t kMaxFileNameBytes = 64;

// One packaged file's bytes inside the payload; valid as long as the package.
struct PackageBlob {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
};

struct ShaderPackage {
  std::uint8_t backend_kind = kShaderBackendD3d12;
  std::vector<std::uint8_t> payload;
  std::string index_text;
  std::unordered_map<std::string, PackageBlob> modules;   // kinds 0 and 3
  std::unordered_map<std::string, PackageBlob> variants;  // kind 2
  std::unordered_map<std::string, PackageBlob> passes;    // kind 5
  std::string manifest_text;                              // kind 4
  std::uint64_t container_bytes = 0;
  std::string payload_digest;  // SHA-256 of the payload, lower-case hex
};

// The package of a backend (0 Direct3D 12, 1 Vulkan), read and validated at the
// first call for that backend; null when unusable, with the first read's reason
// copied into `reason` (left alone on success). The outcome is final for the
// process.
const ShaderPackage* EmbeddedShaderPackage(std::uint8_t backend_kind, std::string& reason);

// Validates the embedded container of a backend and fills `package`.
bool ReadShaderPackage(std::uint8_t backend_kind, ShaderPackage& package, std::string& reason);

// Validates a given container as the package of a backend; what ReadShaderPackage
// runs on the embedded bytes.
bool ReadShaderPackageBytes(std::uint8_t backend_kind, const std::uint8_t* container, std::uint64_t length,
                            ShaderPackage& package, std::string& reason);

// Number of times the embedded container of a backend has been read.
std::uint64_t EmbeddedShaderPackageReads(std::uint8_t backend_kind);

// Module bytes ready for the backend: a copy of the blob for Direct3D 12, the
// SPIR-V decoded from SMOL-V for Vulkan (empty when decoding fails).
std::vector<std::uint8_t> DecodeShaderModule(const ShaderPackage& package, const PackageBlob& blob);

}  // namespace gpu
