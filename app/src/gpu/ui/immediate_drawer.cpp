/*
 * Records the interface's immediate-mode drawing into one UiFrame and hands it to the Layer when
 * the frame ends. Begin resets the frame, each BeginBatch appends its vertices and indices to
 * shared arrays, and DrawIndexed adds draws that refer to the latest batch, so the calls must come
 * in that order. Textures live in the Layer and are known here by id.
 */
#include "gpu/ui/immediate_drawer.h"

#include <cstring>
#include <utility>
#include <vector>

#include "gpu/ui/layer.h"

namespace gpu::ui {
namespace {

// BeginBatch copies vertices as raw bytes. This checks only the size, so the field order of both
// types must be kept equal by hand.
static_assert(sizeof(vantor::ui::ImmediateVertex) == sizeof(UiVertex));

// The handle the interface code holds; destroying it releases the texture.
class Texture final : public vantor::ui::ImmediateTexture {
 public:
  Texture(std::uint32_t width, std::uint32_t height, Layer& layer, std::uint32_t id)
      : vantor::ui::ImmediateTexture(width, height), layer_(&layer), id_(id) {}
  // Calls into the layer, which must therefore outlive every texture handle.
  ~Texture() override { layer_->ReleaseTexture(id_); }
  std::uint32_t id() const { return id_; }

 private:
  Layer* layer_;
  std::uint32_t id_;
};

}  // namespace

ImmediateDrawer::ImmediateDrawer(Layer& layer) : layer_(&layer) {}

std::unique_ptr<vantor::ui::ImmediateTexture> ImmediateDrawer::MakeTexture(std::uint32_t width, std::uint32_t height,
                                                                           vantor::ui::ImmediateTextureFilter,
                                                                           bool, const std::uint8_t* data) {
  if (width == 0 || height == 0) return nullptr;
  // Four bytes per pixel, multiplied as size_t to avoid 32-bit overflow. Without data the texture
  // stays filled with 0xFF.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0xFF);
  if (data != nullptr) std::memcpy(pixels.data(), data, pixels.size());
  const std::uint32_t id = layer_->AddTexture(width, height, std::move(pixels));
  return std::make_unique<Texture>(width, height, *layer_, id);
}

void ImmediateDrawer::Begin(vantor::ui::UIDrawContext& context, float width, float height) {
  vantor::ui::ImmediateDrawer::Begin(context, width, height);
  frame_ = UiFrame{};
  frame_.canvas = {coordinate_space_width(), coordinate_space_height()};
}

void ImmediateDrawer::BeginBatch(const vantor::ui::ImmediateDrawBatch& batch) {
  // The bases are taken before appending: if the first batch brought 100 vertices, draws of the
  // second are shifted by 100.
  vertex_base_ = static_cast<std::uint32_t>(frame_.vertices.size());
  index_base_ = static_cast<std::uint32_t>(frame_.indices.size());
  indexed_ = batch.indices != nullptr;
  if (batch.vertices != nullptr && batch.vertex_count > 0) {
    const std::size_t at = frame_.vertices.size();
    frame_.vertices.resize(at + batch.vertex_count);
    std::memcpy(static_cast<void*>(frame_.vertices.data() + at), batch.vertices, std::size_t{batch.vertex_count} * sizeof(UiVertex));
  }
  if (batch.indices != nullptr && batch.index_count > 0) {
    frame_.indices.insert(frame_.indices.end(), batch.indices, batch.indices + batch.index_count);
  }
}

void ImmediateDrawer::DrawIndexed(const vantor::ui::ImmediateDraw& draw) {
  if (draw.primitive_type != vantor::ui::ImmediatePrimitiveType::kTriangles || draw.count == 0) return;
  UiDraw record;
  const auto* texture = dynamic_cast<const Texture*>(draw.texture);
  // The cast gives null for a missing texture and for one of another class; both are recorded as
  // 0.
  record.texture = texture != nullptr ? texture->id() : 0;
  if (indexed_) {
    record.first_index = draw.index_offset + index_base_;
  } else {
    record.first_index = static_cast<std::uint32_t>(frame_.indices.size());
    // A draw without indices gets a running list, so count 6 adds 0 to 5; vertex_offset moves them
    // to the right vertices.
    for (std::uint32_t i = 0; i < draw.count; ++i) frame_.indices.push_back(static_cast<std::uint16_t>(i));
  }
  record.index_count = draw.count;
  record.vertex_offset = static_cast<std::int32_t>(draw.base_vertex + vertex_base_);
  record.scissor = draw.scissor;
  record.scissor_rect = {draw.scissor_left, draw.scissor_top, draw.scissor_right, draw.scissor_bottom};
  frame_.draws.push_back(record);
}

void ImmediateDrawer::End() {
  // The exchange moves the frame out and leaves an empty one, so nothing carries over.
  layer_->SetFrame(std::exchange(frame_, UiFrame{}));
  vantor::ui::ImmediateDrawer::End();
}

}  // namespace gpu::ui
