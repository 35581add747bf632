// The process's answers about a draw's targets: the guest resource registry
// and the shader cache's transparency-antialiasing rule.
#include "gpu/d3d/render_state.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/shaders/shader_cache.h"

namespace gpu {
namespace {

class ProcessTargets final : public RenderStateTargets {
 public:
  std::optional<std::string_view> UncoveredFormat(std::uint32_t header, std::uint32_t format_word,
                                                  std::uint32_t info_word) const override {
    ResourceEntry entry;
    // An empty answer lets the draw pass the format check. The order matters: the entry's fields
    // are read only after Find has succeeded.
    if (header == 0 || !Resources().Find(header, entry) || entry.kind != 0 || entry.host_surface) return std::nullopt;
    // The caller keeps this view's data pointer as a C string in its cache, so the name must be
    // null-terminated and outlive the cache entry.
    return GuestFormatField(format_word, info_word);
  }
  std::uint32_t SampleCount(std::uint32_t header) const override { return Resources().SampleCount(header); }
  std::uint32_t TransparencyAntialiasing(std::uint32_t mode, std::uint32_t variant_mask, std::uint32_t sample_count,
                                         std::uint32_t blend_control) const override {
    return ApplyTransparencyAntialiasing(mode, variant_mask, sample_count, blend_control);
  }
};

}  // namespace

const RenderStateTargets& RegistryTargets() {
  // Built on first use, and without state of its own, so one constant object serves all callers.
  static const ProcessTargets targets;
  return targets;
}

}  // namespace gpu
