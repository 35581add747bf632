#pragma once
// The host description of how a draw's vertex shader reads vertex data: its
// input elements (semantic, raw and typed formats, stream slot, offset), the
// fetch constant and stride of each stream slot and the fetch descriptors the
// host shaders decode components with. Built by running the title's own
// declaration patch over a copy of the microcode and matching each declared
// element to the patched fetch that feeds it; cached by shader, declaration
// and strides. Layouts are immutable once built.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/host/draw_request.h"
#include "gpu/shaders/guest_shaders.h"
#include "vantor/ppc_context.h"

namespace gpu {

struct ShaderPackageEntry;

inline constexpr std::uint32_t kVertexPatchRoutine = 0x82140540;
inline constexpr std::uint32_t kDeviceDeclaration = 0x2E24;
inline constexpr std::uint32_t kDeviceStrides = 0x30E8;

struct VertexFetchDescriptor {
  std::uint32_t descriptor = 0;
  std::uint32_t swapped_descriptor = 0;
  std::uint32_t input_slot = 0;
  std::uint32_t address = 0;
  std::uint32_t components = 0;
  std::uint32_t destination_swizzle = 0;
  std::uint8_t swapped = 0;
  std::uint8_t template_flag = 0;
  std::uint8_t reserved[2] = {0, 0};
  std::int32_t texcoord_index = -1;
};

struct VertexLayout {
  bool ok = true;
  std::string reason;
  std::string detail;
  std::vector<VertexElement> elements;
  std::vector<VertexElement> legacy_elements;
  bool legacy_complete = true;
  std::shared_ptr<const std::vector<VertexElement>> shared_elements;
  std::shared_ptr<const std::vector<VertexElement>> shared_legacy_elements;
  std::uint64_t elements_hash = 0;
  std::uint64_t legacy_elements_hash = 0;
  std::vector<VertexFetchDescriptor> fetches;
  std::vector<std::uint32_t> strides;
  std::vector<std::uint32_t> fetch_constants;
  std::vector<std::uint32_t> patched_microcode;
  std::string elements_json;
  std::string declaration_json;
};

struct VertexLayoutKey {
  std::uint32_t shader_object = 0;
  std::uint32_t declaration = 0;
  std::uint32_t declaration_tag = 0;
  std::uint64_t microcode_hash = 0;
  std::uint32_t stride_words[4] = {0, 0, 0, 0};
  bool operator==(const VertexLayoutKey&) const = default;
};

// What the layout builder reads of a shader: the entry's own record, or the
// capture's own read of an object without an entry.
using VertexShaderRecord = ShaderMicrocode;

struct VertexLayoutCounters {
  std::uint64_t built = 0;
  std::uint64_t reused = 0;
  std::uint64_t uncached = 0;
};
VertexLayoutCounters VertexLayoutTotals();
std::uint64_t VertexLayoutCount();

std::uint64_t HashVertexLayoutKey(const VertexLayoutKey& key);
std::shared_ptr<const std::vector<VertexElement>> ShareVertexElements(const std::vector<VertexElement>& elements);

// Never null. identified/candidates/differing are filled here when identified is null.
std::shared_ptr<const VertexLayout> BuildVertexLayout(PPCContext& scratch, std::uint8_t* base, std::uint32_t device,
                                                      ShaderEntry* entry, const VertexShaderRecord& shader,
                                                      bool bypass_cache, ShaderPackageEntry*& identified,
                                                      std::uint32_t& candidates, std::uint32_t& differing);

void MatchVertexFetch(PPCContext& scratch, std::uint8_t* base, std::uint32_t device, const VertexShaderRecord& shader,
                      const ShaderPackageEntry* identified, VertexLayout& layout);
bool PatchVertexFetchWords(PPCContext& scratch, std::uint8_t* base, std::uint32_t device, VertexShaderRecord& shader,
                           std::string& declaration_json);
void TemplateSwizzle(VertexLayout& layout, const ShaderPackageEntry& identified);
void RefuseVertexLayout(VertexLayout& layout, std::string_view reason, std::string detail);

// The format table.
std::uint32_t VertexFormatComponents(std::uint32_t format);
std::uint32_t VertexFormatBytes(std::uint32_t format);
std::uint32_t TypedVertexFormat(std::uint32_t format, bool integer, bool is_signed);
std::uint32_t DirectionLegacyFormat(std::uint32_t format);
std::uint32_t RawVertexFormat(std::uint32_t bytes);
bool IsDirectionUsage(std::uint32_t usage);
struct Selectors {
  std::uint32_t x = 0, y = 0, z = 0, w = 0;
};
Selectors FillSelectors(std::uint32_t components, std::uint32_t fourth);
std::uint32_t PackFetchDescriptor(std::uint32_t format, bool is_signed, bool integer, bool bit8, Selectors selectors);

}  // namespace gpu
