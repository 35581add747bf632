// The batch-level slots of the Vulkan backend (idle waits, frame close), its
// report readers, and the answer of the slots this build does not carry out.

#include "gpu/vulkan/backend.h"

#include <fmt/format.h>

#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
// The hash maps start with eight buckets at a load factor of at most 1.
State::State() {
  // A generic lambda, because the maps differ in type. rehash(8) asks for at least eight buckets,
  // so a library may pick more.
  const auto shape = [](auto& map) {
    map.max_load_factor(1.0f);
    map.rehash(8);
  };
  shape(surfaces);
  shape(textures);
  shape(sampled);
  shape(buffers);
  shape(draw_pipelines);
  shape(ui_textures);
}


State::~State() = default;

bool Backend::WaitIdle(std::string& report) { return state_->WaitForIdle(true, report); }

bool Backend::WaitIdleWithoutSubmit(std::string& report) { return state_->WaitForIdle(false, report); }

// Closes the current batch and has frame_end registered for that batch's sequence number, which
// the caller gets in target. On each refusal target is 0.
bool Backend::CloseFrame(FrameEndEvent frame_end, std::uint64_t& target, std::string& report) {
  State& s = *state_;
  target = 0;
  // An empty event is refused here, before the batch is closed.
  if (!s.MayRecord() || !frame_end) {
    return WriteOutcomeRefusal(report, "closed", "native-frame-owner-or-state", kVkUnknown);
  }
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.CloseBatch(reason, result)) return WriteOutcomeRefusal(report, "closed", reason, result);
  s.pipelines.BeginFrame();
  // next_sequence is the number still to be given out, so the batch just closed has the one before
  // it: with 8 next, target is 7. Reading it before CloseBatch would miss that batch.
  target = s.next_sequence - 1;
  // A snapshot taken before the event is registered; the GPU may be further on when the caller
  // reads the report.
  const std::uint64_t completed = s.CompletedSequence();
  if (!s.completion->NotifyAt(target, std::move(frame_end))) {
    target = 0;
    return WriteOutcomeRefusal(report, "closed", "native-frame-event", kVkUnknown);
  }
  report = fmt::format(R"({{"closed":true,"target":{},"completed":{},"batches_closed":{}}})", target, completed,
                       s.batches_closed);
  return true;
}

std::string Backend::TextureStats() {
  const State& s = *state_;
  std::uint64_t textures_with_image = 0;
  // An entry may exist without an image; it counts in texture_entries but not in textures.
  for (const auto& [key, entry] : s.textures) textures_with_image += entry.image ? 1 : 0;
  std::uint64_t staged = 0;
  for (const ImageTarget& slot : s.stage_slots) staged += slot.image ? 1 : 0;
  // Id 0 is the backend's white texture, not one from the interface. count(0) is 1 or 0, so five
  // entries with it give 4.
  const std::uint64_t ui_textures = s.ui_textures.size() - s.ui_textures.count(0);
  // Values are matched to names by position alone, so a new field needs the same place in the
  // format and in the arguments. views_allocated is not reduced by the free ids.
  return fmt::format(
      R"({{"textures":{},"texture_entries":{},"sampled":{},"surfaces":{},"retired_surfaces":{},"retired_textures":{},)"
      R"("textures_released":{},"textures_retired":{},"retired_sampled":{},"sampled_released":{},"sampled_retired":{},)"
      R"("views_allocated":{},"views_free":{},"stage_slots":{},"swapchain":{},"buffers":{},"retired_buffers":{},)"
      R"("buffers_created":{},"buffers_released":{},"buffers_retired":{},"buffer_uploads":{},"readbacks":{},)"
      R"("batches_in_flight":{},"depth_resolves":{},"ui_textures":{},"retired_ui_textures":{},)"
      R"("ui_texture_uploads":{},"ui_frames_drawn":{},"ui_draws_skipped":{}}})",
      textures_with_image, s.textures.size(), s.sampled.size(), s.surfaces.size(), s.retired_surfaces.size(),
      s.retired_textures.size(), s.textures_released, s.textures_retired, s.retired_sampled.size(), s.sampled_released,
      s.sampled_retired, s.next_view_id - 1, s.free_view_ids.size(), staged, s.swapchain != VK_NULL_HANDLE,
      s.buffers.size(), s.retired_buffers.size(), s.buffers_created, s.buffers_released, s.buffers_retired,
      s.buffer_uploads, s.readbacks.size(), s.batches_in_flight.size(), s.depth_resolves, ui_textures,
      s.retired_ui_textures.size(), s.ui_texture_uploads, s.ui_frames_drawn, s.ui_draws_skipped);
}




}  // namespace gpu::vulkan
