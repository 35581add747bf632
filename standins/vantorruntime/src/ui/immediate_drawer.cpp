/*
 * Holds the per-frame and presenter state shared by immediate drawers, plus a drawer that records
 * what it is given instead of rendering. The recorder expects Begin, then BeginBatch, DrawIndexed
 * and EndBatch as often as needed, then End, which moves the finished frame into frames. Batches
 * and draws issued out of that order are counted and dropped.
 */
#include "vantor/ui/immediate_drawer.h"

#include <cstring>

#include "vantor/ui/presenter.h"

namespace vantor::ui {

ImmediateDrawer::~ImmediateDrawer() = default;

void ImmediateDrawer::Begin(UIDrawContext& context, float coordinate_space_width, float coordinate_space_height) {
  draw_context_ = &context;
  coordinate_space_width_ = coordinate_space_width;
  coordinate_space_height_ = coordinate_space_height;
}

void ImmediateDrawer::End() { draw_context_ = nullptr; }

void ImmediateDrawer::SetPresenter(Presenter* presenter) {
  if (presenter_ == presenter) return;
  // The leave hook runs while presenter_ is still the old one, and the enter hook once it is the
  // new one, so both can use the member.
  if (presenter_) OnLeavePresenter();
  presenter_ = presenter;
  if (presenter_) OnEnterPresenter();
}

std::unique_ptr<ImmediateTexture> RecordingImmediateDrawer::MakeTexture(uint32_t width, uint32_t height,
                                                                        ImmediateTextureFilter filter, bool repeat,
                                                                        const uint8_t* data) {
  if (refuse_textures || width == 0 || height == 0) return nullptr;
  // Widening to size_t before multiplying avoids 32-bit overflow. A 256 by 128 texture takes
  // 131072 bytes, which stay zero when data is null.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  if (data) std::memcpy(pixels.data(), data, pixels.size());
  return std::make_unique<Texture>(width, height, filter, repeat, std::move(pixels), ++textures_made);
}

void RecordingImmediateDrawer::Begin(UIDrawContext& context, float width, float height) {
  ImmediateDrawer::Begin(context, width, height);
  in_frame_ = true;
  // Starts from an empty frame, so one that was begun but not ended is discarded.
  current_ = Frame{};
  current_.width = width;
  current_.height = height;
  current_.target_width = context.render_target_width();
  current_.target_height = context.render_target_height();
}

void RecordingImmediateDrawer::BeginBatch(const ImmediateDrawBatch& batch) {
  if (!in_frame_) {
    ++calls_outside_frame;
    return;
  }
  Batch copy;
  // Vertices and indices are copied because the caller's buffers may be gone by the time the
  // recording is read.
  copy.vertices.assign(batch.vertices, batch.vertices + batch.vertex_count);
  if (batch.indices) copy.indices.assign(batch.indices, batch.indices + batch.index_count);
  copy.had_indices = batch.indices != nullptr;
  current_.batches.push_back(std::move(copy));
  in_batch_ = true;
}

void RecordingImmediateDrawer::DrawIndexed(const ImmediateDraw& draw) {
  if (!in_frame_ || !in_batch_) {
    ++calls_outside_frame;
    return;
  }
  // The index refers to the latest batch. It cannot underflow, since in_batch_ is set only after a
  // batch has been pushed.
  current_.draws.push_back({draw, current_.batches.size() - 1});
}

void RecordingImmediateDrawer::EndBatch() { in_batch_ = false; }

void RecordingImmediateDrawer::End() {
  if (in_frame_) frames.push_back(std::move(current_));
  current_ = Frame{};
  in_frame_ = false;
  in_batch_ = false;
  ImmediateDrawer::End();
}

}  // namespace vantor::ui
