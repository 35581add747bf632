#pragma once
// The process-wide table of host shaders the active backend can draw with:
// the shader rows of the active package's index, by stage and identity key of
// the guest shader, with their compiled modules and pixel-shader variants.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gpu/shaders/shader_package.h"

namespace gpu {

using ShaderModuleBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Variant numbers of the specialised pixel shaders ("+spec2", "+spec8").
inline constexpr std::uint32_t kVariantAlphaTest = 2;
inline constexpr std::uint32_t kVariantAlphaToCoverage = 8;

struct ShaderPackageEntry {
  std::string name;
  std::uint32_t container_size = 0;
  std::uint32_t variant_mask = 0;
  bool microcode_attached = false;
  bool textured = false;
  std::optional<std::string> filter_override;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> texture_fetches;  // fetch constant index, dimension
  std::vector<std::uint32_t> microcode;
  ShaderModuleBytes module;
  std::string module_digest;  // Vulkan rows: SHA-256 of the decoded SPIR-V
  std::unordered_map<std::uint32_t, ShaderModuleBytes> variants;
};

inline constexpr int kShaderStagePixel = 0;
inline constexpr int kShaderStageVertex = 1;

struct ShaderCache {
  ShaderCache();

  std::once_flag load_once;
  bool loaded = false;
  std::string failure_reason;
  std::mutex mutex;
  std::unordered_map<std::uint64_t, ShaderPackageEntry> entries[2];  // 0 pixel, 1 vertex
  std::uint64_t entry_count = 0;
  std::uint8_t backend_kind = kShaderBackendD3d12;
  const ShaderPackage* package = nullptr;
  std::string contract_text;
  std::atomic<std::uint64_t> variant_load_count{0};
  std::string journal_detail;
  std::unordered_map<std::string, ShaderPackageEntry*> name_index;
};

// What the shader cache takes from the rest of the renderer. Every member has a
// working default (no journal, spdlog "core" logger, VANTOR_NATIVE_DIAGNOSTICS,
// no counters, transparency antialiasing off); the renderer host points them at
// its own services at start-up.
struct ShaderCacheServices {
  std::function<void(std::string_view kind, std::string_view body)> record_journal;
  std::function<void(const std::string& line)> log_error;
  std::function<bool()> diagnostics_requested;
  std::function<void(std::uint64_t value)> count_shader_variants;
  std::function<bool()> transparency_antialiasing;
};
void SetShaderCacheServices(ShaderCacheServices services);

// The one cache of the process.
ShaderCache& GlobalShaderCache();

// Loads the global cache from the package of the backend that is running
// (1 Vulkan, 0 Direct3D 12). Runs once per process; later calls do nothing.
void LoadShaderCache(std::uint8_t backend_kind);

// Fills `cache` from a package (null when unavailable, with `package_reason`).
// The body of LoadShaderCache, for a cache of one's own.
void LoadShaderCacheFrom(ShaderCache& cache, std::uint8_t backend_kind, const ShaderPackage* package,
                         const std::string& package_reason);

// The compiled module of an entry, decoded (and on Vulkan checked against the
// row's digest) at its first request; empty when unavailable.
ShaderModuleBytes FindShaderModule(ShaderPackageEntry& entry);
ShaderModuleBytes FindShaderModule(ShaderCache& cache, ShaderPackageEntry& entry);

// The module of an entry's variant; empty with "module-unreadable" or "variant-missing".
ShaderModuleBytes FindShaderVariant(ShaderPackageEntry& entry, std::uint32_t variant, std::string& error);
ShaderModuleBytes FindShaderVariant(ShaderCache& cache, ShaderPackageEntry& entry, std::uint32_t variant,
                                    std::string& error);

// Turns the alpha-tested variant into the alpha-to-coverage one when the
// target is multisampled, colour blending is off and the setting asks for it.
std::uint32_t ApplyTransparencyAntialiasing(std::uint32_t variant, std::uint32_t variant_mask,
                                            std::uint32_t sample_count, std::uint32_t blend_control);

}  // namespace gpu
