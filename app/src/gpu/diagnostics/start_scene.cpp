/*
 * Copies the title's graphics state into a StartScene by following guest pointers, then answers
 * questions from that copy alone. ReadStartScene has to succeed first: it sets `loaded`, without
 * which the route is "unread", the contract fails and the JSON is "null". RecycleCondition ties
 * reading to judging, since it decides whether the recycle base is fetched for StartRecycleRoute
 * to compare. The judging functions touch no guest memory, so they can be called later and
 * repeatedly on the same record.
 */
#include "gpu/diagnostics/start_scene.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <initializer_list>
#include <span>
#include <utility>

namespace gpu {
namespace {

// Offsets in the device state block.
constexpr std::uint32_t kDirty = 0x000, kFetch = 0x480, kMatrix = 0x780, kColours = 0x9E0;
constexpr std::uint32_t kRenderCache = 0x2780, kRecycle = 0x2A90, kShaderDependencies = 0x2E20;
constexpr std::uint32_t kShaderContext = 0x2E24, kIndexDescriptor = 0x308C, kTargets3090 = 0x3090;
constexpr std::uint32_t kShaderReuse = 0x30E8, kTextureDescriptor = 0x30F8, kBindings = 0x318C;
constexpr std::uint32_t kTargets31B0 = 0x31B0, kTargetMode = 0x3370, kShaderMode = 0x34B0;

// Reads through one reader; an address of 0 (also one that wrapped) fails.
struct SceneReader {
  GuestReader read;
  std::uint8_t* base;

  bool Words(std::uint32_t address, std::span<std::uint32_t> words) const {
    return address != 0 &&
           ReadGuestWords(read, base, address, words.data(), static_cast<std::uint32_t>(words.size()));
  }
  bool Word(std::uint32_t address, std::uint32_t& word) const { return Words(address, {&word, 1}); }
};

bool MaskedEqual(const StartScene& s) {
  // XOR leaves the bits that differ and the mask keeps those that count: 0x12 against 0x13 under
  // mask 0xF0 is equal. The fifth context word is no mask but must equal the first cached word;
  // cached word 1 is not compared.
  for (int i = 0; i < 4; ++i)
    if (((s.shader_reuse[i] ^ s.vs_cache_words[2 + i]) & s.shader_context_words[i]) != 0) return false;
  return s.vs_cache_words[0] == s.shader_context_words[4];
}

bool RecycleCondition(const StartScene& s) {
  // Covers each case in which StartRecycleRoute gets as far as comparing with recycle_base.
  // Loosening the tests there without this one would have it compare with a base that was not
  // read.
  return (s.dirty_words[5] & 0x1E0000) != 0 && s.vs_cache_words[6] != 0 && !MaskedEqual(s);
}

template <std::size_t N>
std::string Words(const std::array<std::uint32_t, N>& words) {
  return fmt::format("[{}]", fmt::join(words, ","));
}

}  // namespace

bool ReadStartScene(StartScene& s, GuestReader read, std::uint8_t* base) {
  // Cleared first, so a failure at any later step leaves the record marked unusable. Other fields
  // are not reset, recycle_base_observed included, so the record should start out zeroed.
  s.loaded = false;
  const SceneReader r{read, base};
  if (!r.Word(kStartDeviceGlobal, s.device) || !r.Word(s.device + 0x10, s.state)) return false;
  const std::uint32_t state = s.state;
  if (!r.Words(state + kDirty, s.dirty_words) || !r.Words(state + kMatrix, s.matrix_c0_c3) ||
      !r.Words(state + kColours, s.colors_c38_c40))
    return false;
  if (!r.Words(state + kFetch, s.fetch_words) || !r.Words(state + kRenderCache, s.render_cache)) return false;
  // The order matters: each descriptor address is read just before the words behind it, and the
  // short circuit stops at a failed or zero address.
  if (!r.Word(state + kTextureDescriptor, s.texture_descriptor) ||
      !r.Words(s.texture_descriptor, s.texture_descriptor_words) ||
      !r.Word(state + kIndexDescriptor, s.index_descriptor) ||
      !r.Words(s.index_descriptor, s.index_descriptor_words) || !r.Words(state + kBindings, s.shader_bindings) ||
      !r.Words(state + kShaderDependencies, s.shader_dependencies))
    return false;
  if (!r.Word(state + kShaderContext, s.shader_context) ||
      !r.Word(s.shader_context + 0x18, s.shader_context_count) ||
      !r.Words(s.shader_context + 0x20, s.shader_context_words))
    return false;
  // Word 1 of shader_bindings is the vertex-shader object, so the bindings must already have been
  // read above.
  if (!r.Words(state + kShaderReuse, s.shader_reuse) || !r.Words(s.shader_bindings[1] + 0x28, s.vs_cache_words) ||
      !r.Word(state + kRecycle, s.recycle_descriptor) || !r.Words(state + kTargets3090, s.target_dependencies_3090) ||
      !r.Words(state + kTargets31B0, s.target_dependencies_31b0) || !r.Word(state + kTargetMode, s.target_mode) ||
      !r.Word(state + kShaderMode, s.shader_mode))
    return false;
  for (std::size_t i = 0; i < s.target_dependencies_3090.size(); ++i) {
    const std::uint32_t target = s.target_dependencies_3090[i];
    // A zero entry means there is no descriptor to follow; its four words stay as they were and
    // the read still succeeds.
    if (target != 0 && !r.Words(target + 0x18, s.target_descriptor_words[i])) return false;
  }
  // Has to follow the reads of the dirty, reuse, context and cached words, which the condition
  // looks at.
  if (RecycleCondition(s)) {
    if (!r.Word(s.recycle_descriptor, s.recycle_base)) return false;
    // Tells a base that was read as 0 from one that was not needed.
    s.recycle_base_observed = 1;
  }
  s.loaded = true;
  return true;
}

std::string_view StartRecycleRoute(const StartScene& s) {
  if (!s.loaded) return "unread";
  // The mask covers bits 17 to 20; with none of them set the route is inherited, whatever the
  // other words hold.
  if ((s.dirty_words[5] & 0x1E0000) == 0) return "inherited";
  // The whole word must be 0x1A0000, that is bits 17, 19 and 20 and nothing else; even one extra
  // low bit makes the route unsupported.
  if (s.dirty_words[4] != 0 || s.dirty_words[5] != 0x1A0000 || s.render_cache[207] != 0x2400 || s.shader_mode != 0)
    return "unsupported";
  if (MaskedEqual(s)) return "cached-base-fast-reuse";
  if (s.vs_cache_words[6] == 0) return "in-place-fetch-patch";
  const std::uint32_t x = s.render_cache[199];
  // Compares unsigned distances back from x, which stays right when addresses wrap. With x 0x1000
  // and base 0x800, a cached 0xF00 gives 0x100 < 0x800, a regenerated copy; a cached 0x700 gives
  // 0x900, a patch in place. Equal distances also mean in place.
  return x - s.vs_cache_words[6] < x - s.recycle_base ? "regenerated-copy" : "in-place-fetch-patch";
}

bool CheckStartContract(const StartScene& s) {
  if (!s.loaded || s.target_mode != 0 || s.dirty_words[10] != 0 || s.dirty_words[11] != 0) return false;
  // Pairs of a word index into render_cache and its required value; index 64 is guest offset
  // 0x2780 + 4 * 64 = 0x2880. Words not listed may hold anything, and an index must stay below the
  // array's 208.
  static constexpr std::pair<std::size_t, std::uint32_t> kRenderCacheContract[] = {
      {64, 0x14000500},  {65, 0},           {78, 0},           {79, 0x20002000},  {80, 0},
      {81, 0},           {82, 0x02D00500},  {87, 0x0000000F},  {97, 0},           {109, 0x00700264},
      {110, 0x07000706}, {111, 0xAA000004}, {112, 0x00000010}, {113, 0x00080000}, {114, 0x00018000},
      {115, 0x0000043F}, {117, 0x00000004}, {144, 0x00000004}, {145, 0x40000000}, {146, 0x3F800000},
      {147, 0x40000000}, {148, 0x3F800000}, {207, 0x00002400},
  };
  for (const auto& [index, expected] : kRenderCacheContract)
    if (s.render_cache[index] != expected) return false;
  return true;
}

std::string StartSceneJson(const StartScene& s) {
  if (!s.loaded) return "null";
  std::string targets;
  // Every target slot gets an array, so position i here matches entry i of
  // target_dependencies_3090 even where that entry is zero.
  for (const auto& words : s.target_descriptor_words) {
    if (!targets.empty()) targets += ',';
    targets += Words(words);
  }
  // Placeholders are filled by position, so a new field needs its key and its argument at the same
  // place in both lists; two swapped numbers would still format without complaint.
  return fmt::format(
      R"({{"device":{},"state":{},"texture_descriptor":{},"dirty_words":{},"matrix_c0_c3":{},"colors_c38_c40":{},)"
      R"("fetch_words":{},"render_cache_2780":{},"texture_descriptor_words":{},"index_descriptor":{},)"
      R"("index_descriptor_words":{},"shader_bindings":{},"shader_dependencies_2e20":{},"shader_context":{},)"
      R"("shader_context_words_20":{},"shader_context_count":{},"shader_reuse_30e8":{},"vs_cache_words_28":{},)"
      R"("recycle_descriptor":{},"recycle_base":{},"recycle_base_observed":{},"target_dependencies_3090":{},)"
      R"("target_descriptor_words_18":[{}],"target_dependencies_31b0":{},"target_mode_3370":{},"shader_mode_34b0":{}}})",
      s.device, s.state, s.texture_descriptor, Words(s.dirty_words), Words(s.matrix_c0_c3), Words(s.colors_c38_c40),
      Words(s.fetch_words), Words(s.render_cache), Words(s.texture_descriptor_words), s.index_descriptor,
      Words(s.index_descriptor_words), Words(s.shader_bindings), Words(s.shader_dependencies), s.shader_context,
      Words(s.shader_context_words), s.shader_context_count, Words(s.shader_reuse), Words(s.vs_cache_words),
      s.recycle_descriptor, s.recycle_base, s.recycle_base_observed, Words(s.target_dependencies_3090), targets,
      Words(s.target_dependencies_31b0), s.target_mode, s.shader_mode);
}

}  // namespace gpu
