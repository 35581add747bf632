#pragma once
// The start policy's step of a translation: a developer policy names the
// title's start-up shader pair and brings replacement modules for it. A draw
// of that pair is drawn with them only when the guest microcode is exactly the
// one the policy was made for; otherwise it is refused by name.

#include <cstdint>
#include <optional>
#include <string>

#include "gpu/d3d/draw_refusal.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/host/draw_request.h"
#include "gpu/shaders/guest_shaders.h"
#include "gpu/shaders/vertex_layout.h"

namespace gpu {

struct StartPolicyDraw {
  const StartPolicy* policy = nullptr;
  const std::uint8_t* base = nullptr;
  std::string_view vertex_entry;
  std::string_view pixel_entry;
  const VertexLayout* layout = nullptr;
  const ShaderMicrocode* vertex_microcode = nullptr;
  const ShaderMicrocode* pixel_microcode = nullptr;
  std::uint32_t pixel_variant = 0;
  std::uint32_t lr = 0;
  std::uint32_t guest_thread = 0;
};

// Replaces the request's stages and elements for a selected draw; fills the
// policy text whenever the draw is the policy's pair.
std::optional<DrawRefusal> ApplyStartPolicy(const StartPolicyDraw& draw, DrawRequest& request,
                                            std::string& policy_text);

}  // namespace gpu
