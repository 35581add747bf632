#pragma once
// The isolated re-run of an accepted start run: the five retained requests,
// copied and pointed at a private 1280x720 target, are drawn alone on the
// engine owner thread and read back; every copy must keep the digest of the
// request the title's draw posted, and the image is hashed and written as
// "start-isolated-<w>x<h>.rgba" into the frame folder.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/diagnostics/start_run.h"

namespace gpu {

class Dispatcher;

inline constexpr std::uint32_t kStartIsolatedKey = 0x4200;
inline constexpr std::uint32_t kStartIsolatedWidth = 1280;
inline constexpr std::uint32_t kStartIsolatedHeight = 720;

struct StartIsolated {
  bool ok = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string summary;  // JSON members without braces, or "null"
  std::string rgba_sha256;
  std::string rgba_file;
  std::string failure;
  std::uint64_t clear_fence = 0;
  std::uint64_t read_fence = 0;
  std::array<std::uint64_t, 5> draw_fences{};
  std::uint64_t nonclear_pixels = 0;
  std::array<std::uint32_t, 4> bbox{};
};

// What the re-run draws on: the renderer's dispatcher (or none), the applied
// resolution scale, and the draw translation's shadow invalidation.
struct StartIsolatedEnvironment {
  Dispatcher* dispatcher = nullptr;
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  void (*invalidate_constants)() = nullptr;
};

// The renderer's environment: ActiveDispatcher and the applied settings.
StartIsolatedEnvironment CurrentStartIsolatedEnvironment(void (*invalidate_constants)());

StartIsolated RunStartIsolated(const std::vector<StartDraw>& run, const StartIsolatedEnvironment& environment);

// The expected side at a scale: exactly 1.0 keeps it, else lround(scale * side).
std::uint32_t ScaledSide(float scale, std::uint32_t side);

}  // namespace gpu
