// Random interface drawing: batches and draws of any shape go through the
// immediate drawer into the UI layer, and the engine's frame check either
// refuses the frame or lets through only draws whose every index names a
// vertex of the frame.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/host/engine.h"
#include "gpu/host/failure_channel.h"
#include "gpu/ui/immediate_drawer.h"
#include "gpu/ui/layer.h"
#include "vantor/ui/presenter.h"

namespace {

// Turns the fuzz bytes into a sequence of drawing steps and checks the frame that results. Input
// hands out typed values from the bytes; the loop uses them to make textures, begin batches, draw
// and destroy textures until the bytes run out. The layer's finished frame then goes to an engine
// without a backend, and its answer is compared with FrameIsSound, a separate statement of the
// same rules.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  template <typename T>
  T Take() {
    T value{};
    // Past the end n is 0, and a value cut short keeps zeros in its missing bytes, so a step begun
    // near the end still gets complete values.
    const std::size_t n = std::min(sizeof(T), size_ - std::min(at_, size_));
    std::memcpy(&value, data_ + at_, n);
    // Advances by the full size even after a short read, so Empty turns true and the loop in the
    // entry point ends.
    at_ += sizeof(T);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool FrameIsSound(const gpu::UiFrame& frame) {
  for (const gpu::UiDraw& draw : frame.draws) {
    // The sum is 64-bit because in 32 bits a first index of 0xFFFFFFFF with a count of 2 would
    // wrap to 1 and pass. It also bounds the index reads below.
    if (std::uint64_t{draw.first_index} + draw.index_count > frame.indices.size()) return false;
    for (std::uint32_t i = 0; i < draw.index_count; ++i) {
      // Signed 64-bit, so a sum below zero shows as negative instead of wrapping to a large vertex
      // number.
      const std::int64_t vertex = std::int64_t{draw.vertex_offset} + frame.indices[draw.first_index + i];
      if (vertex < 0 || vertex >= static_cast<std::int64_t>(frame.vertices.size())) return false;
    }
    if (draw.scissor) {
      for (const float edge : draw.scissor_rect) {
        if (!std::isfinite(edge)) return false;
      }
    }
  }
  return std::isfinite(frame.canvas[0]) && std::isfinite(frame.canvas[1]) && frame.canvas[0] >= 0 &&
         frame.canvas[1] >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  gpu::ui::Layer layer;
  gpu::ui::ImmediateDrawer drawer(layer);
  vantor::ui::UIDrawContext context(nullptr, 64, 64);
  std::vector<std::unique_ptr<vantor::ui::ImmediateTexture>> textures;
  drawer.Begin(context, in.Take<float>(), in.Take<float>());
  // Both vectors outlive the loop's steps, so the pointers given to BeginBatch still refer to live
  // storage when a later step draws.
  std::vector<vantor::ui::ImmediateVertex> vertices;
  std::vector<std::uint16_t> indices;
  while (!in.Empty()) {
    switch (in.Take<std::uint8_t>() % 4) {
      case 0: {
        const std::uint32_t side = in.Take<std::uint8_t>() % 5;
        textures.push_back(drawer.MakeTexture(side, side, vantor::ui::ImmediateTextureFilter::kLinear, false, nullptr));
        break;
      }
      case 1: {
        vertices.resize(in.Take<std::uint8_t>());
        for (auto& vertex : vertices) vertex = in.Take<vantor::ui::ImmediateVertex>();
        indices.resize(in.Take<std::uint8_t>());
        for (auto& index : indices) index = in.Take<std::uint16_t>();
        // The indices are consumed either way; an unindexed batch passes null but keeps the index
        // count.
        const bool indexed = in.Take<std::uint8_t>() & 1;
        drawer.BeginBatch(vantor::ui::ImmediateDrawBatch{vertices.data(), static_cast<std::uint32_t>(vertices.size()),
                                                         indexed ? indices.data() : nullptr,
                                                         static_cast<std::uint32_t>(indices.size())});
        break;
      }
      case 2: {
        vantor::ui::ImmediateDraw draw;
        draw.primitive_type = static_cast<vantor::ui::ImmediatePrimitiveType>(in.Take<std::uint8_t>() % 3);
        // Up to 1023, while a batch holds at most 255 vertices and 255 indices, so draws can reach
        // past their batch.
        draw.count = in.Take<std::uint16_t>() % 1024;
        draw.index_offset = in.Take<std::uint32_t>();
        draw.base_vertex = in.Take<std::uint32_t>();
        const std::uint8_t pick = in.Take<std::uint8_t>();
        draw.texture = pick < textures.size() ? textures[pick].get() : nullptr;
        draw.scissor = in.Take<std::uint8_t>() & 1;
        draw.scissor_left = in.Take<float>();
        draw.scissor_top = in.Take<float>();
        draw.scissor_right = in.Take<float>();
        draw.scissor_bottom = in.Take<float>();
        drawer.DrawIndexed(draw);
        break;
      }
      default: {
        const std::uint8_t pick = in.Take<std::uint8_t>();
        // Empties the slot without removing it, so other picks keep their meaning and a later draw
        // picking this one gets null.
        if (pick < textures.size()) textures[pick].reset();
        break;
      }
    }
  }
  drawer.EndBatch();
  drawer.End();

  const auto frame = layer.CurrentFrame();
  if (!frame) std::abort();
  gpu::Engine engine(std::make_shared<gpu::FailureChannel>());
  std::string report;
  if (engine.DrawUiFrame(*frame, report)) std::abort();  // no backend: never accepted
  // This reason means the frame got past the engine's check and was stopped only by the absent
  // backend.
  const bool passed_the_check = report == R"({"reason":"native-backend-not-initialized"})";
  // Fails in both directions: an unsound frame let through, or a sound one refused.
  if (passed_the_check != FrameIsSound(*frame)) std::abort();
  return 0;
}
