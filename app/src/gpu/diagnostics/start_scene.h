#pragma once
// The title's graphics state around the start draws, read from guest memory
// into one fixed record: the device object behind the global 0x82C0F008, its
// state block and the descriptors it points at. The record says how the title
// produced the draw's vertex data (its recycle route) and whether the render
// state is the one the start draws are known to use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "gpu/diagnostics/guest_reads.h"

namespace gpu {

// The title's global holding its device object.
inline constexpr std::uint32_t kStartDeviceGlobal = 0x82C0F008;

// All words in host order; zero-initialised by its owner.
struct StartScene {
  bool loaded = false;
  std::uint32_t device = 0;
  std::uint32_t state = 0;
  std::uint32_t texture_descriptor = 0;
  std::uint32_t index_descriptor = 0;
  std::uint32_t shader_context = 0;
  std::uint32_t shader_context_count = 0;
  std::uint32_t recycle_descriptor = 0;
  std::uint32_t recycle_base = 0;
  std::uint32_t recycle_base_observed = 0;
  std::uint32_t target_mode = 0;
  std::uint32_t shader_mode = 0;
  std::array<std::uint32_t, 12> dirty_words{};
  std::array<std::uint32_t, 12> colors_c38_c40{};
  std::array<std::uint32_t, 16> matrix_c0_c3{};
  std::array<std::uint32_t, 16> shader_dependencies{};
  std::array<std::uint32_t, 192> fetch_words{};
  std::array<std::uint32_t, 208> render_cache{};
  std::array<std::uint32_t, 13> texture_descriptor_words{};
  std::array<std::uint32_t, 8> index_descriptor_words{};
  std::array<std::uint32_t, 8> target_dependencies_31b0{};
  std::array<std::uint32_t, 2> shader_bindings{};  // pixel-shader object, vertex-shader object
  std::array<std::uint32_t, 5> shader_context_words{};
  std::array<std::uint32_t, 5> target_dependencies_3090{};
  std::array<std::uint32_t, 4> shader_reuse{};
  std::array<std::uint32_t, 7> vs_cache_words{};
  std::array<std::array<std::uint32_t, 4>, 5> target_descriptor_words{};
};

// Reads the record through `read` (the calling guest thread's checked memory
// by default); false at the first read that fails, with the fields read
// before it kept.
bool ReadStartScene(StartScene& scene, GuestReader read = ReadCheckedGuest, std::uint8_t* base = nullptr);
// The record as JSON, "null" when not loaded.
std::string StartSceneJson(const StartScene& scene);
// How the title produced the draw's vertex data: "unread", "inherited",
// "unsupported", "cached-base-fast-reuse", "in-place-fetch-patch" or
// "regenerated-copy".
std::string_view StartRecycleRoute(const StartScene& scene);
// The start draw's render state matches the known contract.
bool CheckStartContract(const StartScene& scene);

}  // namespace gpu
