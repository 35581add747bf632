// Putting the title's frames on screen: Stage copies the front buffer into
// one of two present slots; Present acquires a swapchain image, draws the
// slot into it (directly or through the gamma, FXAA and scaling passes),
// presents it and, when asked, reads it back.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "gpu/d3d12/output_passes.h"
#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// Each acquire waits only this long, so the loop comes back to check the window and the failure
// channel, about 50 times in the one-second window.
constexpr std::uint64_t kAcquireSliceNs = 20'000'000;  // 20 ms
constexpr auto kAcquireWindow = std::chrono::seconds(1);
// No later stage has to wait on this transition: the present waits on the image's semaphore
// instead.
constexpr AccessTarget kPresentSource{VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0};

// Push constants travel as 32-bit words, so a float is passed by its bit pattern; 1.0 becomes
// 0x3F800000.
std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The ramp entry after the brightness curve; 0.5 leaves it alone.
std::uint32_t Brighten(std::uint32_t value, float brightness) {
  // Within 0.001 of the middle the entry is returned as it came, without the clamp to 1023 used
  // below.
  if (std::fabs(brightness - 0.5f) <= 0.001f) return value;
  // Brightness 1.0 gives p = 1.6 and the exponent 0.625, which lifts 512 to 664; brightness 0
  // gives p = 0.4 and the exponent 2.5, which darkens. The ends 0 and 1023 stay where they are.
  // The bound of 0.1 keeps the division from reaching zero or a negative p.
  const double p = (static_cast<double>(brightness) - 0.5) * 1.2 + 1.0;
  const double e = p > 4.0 ? 0.25 : 1.0 / std::max(0.1, p);
  const double v = std::min<std::uint32_t>(value, 1023) / 1023.0;
  return static_cast<std::uint32_t>(std::lround(std::pow(v, e) * 1023.0));
}

// How many presents in a row may find the surface impossible to make again
// before the present refuses: a second of frames, time for a destroyed
// window's close request to reach the window.
constexpr std::uint32_t kFailedSurfaceRemakes = 60;

// A skipped frame counts as presented, so Stage may use the slot again, and the return is true
// because a skip is not a refusal.
bool Skip(std::string& report, ImageTarget& slot, const char* why) {
  slot.presented = 1;
  report = fmt::format(R"({{"presented":false,"skipped":"{}"}})", why);
  return true;
}

}  // namespace

// Looks for the source among the textures first and then among the surfaces, and records a copy
// into the next slot. The slot index stays -1 when it refuses before the copy is recorded.
bool Backend::Stage(std::uint32_t surface_key, std::int32_t& slot_index, std::string& report) {
  State& s = *state_;
  slot_index = -1;
  if (!s.WindowOwnerCheck()) return WriteRefusal(report, "native-stage-owner-or-window", kVkUnknown);
  VkImage source = VK_NULL_HANDLE;
  SyncState* source_sync = nullptr;
  std::uint64_t* source_use = nullptr;
  std::uint32_t width = 0, height = 0;
  const auto texture = s.textures.find(surface_key);
  if (texture != s.textures.end() && texture->second.image) {
    ImageEntry& entry = texture->second;
    // A texture found with undefined content refuses at once; the surfaces are not tried in its
    // place.
    if (entry.float_format != 0 || entry.content_defined == 0) {
      return WriteRefusal(report, "native-present-content-undefined", kVkUnknown);
    }
    source = entry.image->image;
    source_sync = &entry.sync;
    source_use = &entry.last_use;
    width = entry.width;
    height = entry.height;
  } else {
    const auto found = s.surfaces.find(surface_key);
    // A surface qualifies only with a texture of its own, one sample and kind 0.
    if (found == s.surfaces.end() || !found->second.texture || found->second.requested.samples != 1 ||
        found->second.requested.kind != 0) {
      return WriteRefusal(report, "native-stage-source-unknown", kVkUnknown);
    }
    SurfaceEntry& entry = found->second;
    source = entry.texture->image;
    source_sync = &entry.sync;
    source_use = &entry.last_use;
    width = entry.texture->width;
    height = entry.texture->height;
  }
  // The slots alternate: counts 0, 1, 2 give slots 0, 1, 0. The count moves on only after the copy
  // is recorded, so an earlier refusal leaves the same slot next in turn.
  const std::uint32_t index = static_cast<std::uint32_t>(s.stage_count % 2);
  ImageTarget& slot = s.stage_slots[index];
  // A staged frame is not overwritten before Present has shown or skipped it, so at most two
  // frames wait at a time.
  if (slot.staged != 0 && slot.presented == 0) {
    return WriteRefusal(report, "native-stage-slot-not-presented", kVkUnknown);
  }
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.OpenBatch(reason, result)) return WriteRefusal(report, reason, result);
  if (!slot.image || slot.width != width || slot.height != height) {
    // Earlier commands may still read the old image, so the batch keeps it while the slot starts
    // again with fresh sync state.
    if (slot.image) s.open_batch.keep_alive.push_back(slot.image);
    slot = ImageTarget{};
    result = s.Note(CreateImage(s.Allocator(), VK_FORMAT_R8G8B8A8_UNORM, width, height, 1, false, 0,
                                VK_IMAGE_TYPE_2D, slot.image));
    if (result != VK_SUCCESS) {
      slot.image.reset();
      return WriteRefusal(report, "native-stage-image", result);
    }
    slot.width = width;
    slot.height = height;
  }
  // Image copies and these layout changes must be recorded outside a render pass.
  s.EndOpenRenderPass();
  const VkCommandBuffer cmd = s.open_batch.list->vkCommandBuffer();
  ImageBarrier(cmd, source, VK_IMAGE_ASPECT_COLOR_BIT, *source_sync, kTransferSource, false);
  ImageBarrier(cmd, slot.image->image, VK_IMAGE_ASPECT_COLOR_BIT, slot.sync, kTransferDestination, false);
  std::vector<VkImageCopy> copies;
  // The frame may be copied in several rectangles whose source and destination positions differ.
  // Right and bottom are exclusive: left 0 and right 1280 copy 1280 pixels.
  for (const CopyRegion& region : ScaledEdgeCopies(s.render_mode, width, height)) {
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = copy.srcSubresource;
    copy.srcOffset = {region.left, region.top, 0};
    copy.dstOffset = {region.x, region.y, 0};
    copy.extent = {static_cast<std::uint32_t>(region.right - region.left),
                   static_cast<std::uint32_t>(region.bottom - region.top), 1};
    copies.push_back(copy);
  }
  // This copy moves texels as raw bits and converts nothing, so the source format must have
  // four-byte texels like the slot's.
  vkCmdCopyImage(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, slot.image->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<std::uint32_t>(copies.size()), copies.data());
  // Both images carry the batch's sequence, since the copy reads one and writes the other.
  slot.last_use = s.open_batch.sequence;
  *source_use = s.open_batch.sequence;
  slot.staged = 1;
  slot.presented = 0;
  slot_index = static_cast<std::int32_t>(index);
  ++s.stage_count;
  if (!s.CountRecorded(reason, result)) return WriteRefusal(report, reason, result);
  report = fmt::format(R"({{"staged":true,"slot":{},"key":{},"size":[{},{}]}})", index, surface_key, width, height);
  return true;
}

// Runs the slot through the ramp, then FXAA if chosen, then the planned scaling passes, the last
// of which draws into the swapchain image. Target 0 holds the ramp's result, target 1 that of
// FXAA, and targets from 2 on those between the scaling passes. A false return leaves its reason
// in the report.
bool State::RunOutputChain(ImageTarget& slot, SwapchainImage& image, std::uint32_t x, std::uint32_t y,
                           std::uint32_t image_width, std::uint32_t image_height, VkBuffer ramp,
                           std::uint64_t ramp_offset, std::string& report) {
  const PresentOptions& options = present_options;
  const std::uint32_t w = slot.width, h = slot.height;
  // The 10-bit format has only two bits of alpha, so the path with a post effect takes 16 bits for
  // every channel.
  const VkFormat gamma_format =
      options.swap_post_effect != 0 ? VK_FORMAT_R16G16B16A16_UNORM : VK_FORMAT_A2B10G10R10_UNORM_PACK32;
  ImageTarget& gamma = output_targets[0];
  if (!EnsureOutputTarget(gamma, w, h, gamma_format, false, report)) return false;
  if (!RunOutputPass(slot, gamma.image->image, gamma.sync, w, h, gamma_format,
                     options.swap_post_effect != 0 ? "present_gamma_luma_ps" : "present_gamma_ps", 0, {}, ramp,
                     ramp_offset, report)) {
    return false;
  }
  ImageTarget* source = &gamma;
  if (options.swap_post_effect != 0) {
    ImageTarget& fxaa = output_targets[1];
    // FXAA writes from a compute shader, so its target needs storage usage.
    if (!EnsureOutputTarget(fxaa, w, h, VK_FORMAT_A2B10G10R10_UNORM_PACK32, true, report)) return false;
    // For a 1280 by 720 frame the words are 1280, 720, 1/1280 and 1/720. The other eight stay zero
    // and are not pushed for a dispatch.
    const std::array<std::uint32_t, 12> push = {w, h, Bits(1.0f / static_cast<float>(w)),
                                                Bits(1.0f / static_cast<float>(h))};
    if (!RunOutputPass(gamma, fxaa.image->image, fxaa.sync, w, h, VK_FORMAT_A2B10G10R10_UNORM_PACK32,
                       options.swap_post_effect == 2 ? "fxaa_extreme_cs" : "fxaa_cs", 2, push, ramp, ramp_offset,
                       report)) {
      return false;
    }
    source = &fxaa;
  }
  const std::vector<OutputPass> plan = PlanOutputPasses(options, w, h, image_width, image_height);
  // With at most seven passes, the intermediate ones have indices 0 to 5 and use targets 2 to 7.
  if (plan.size() >= 8) return WriteRefusal(report, "native-output-plan-too-long", kVkUnknown);

  const VkCommandBuffer cmd = open_batch.list->vkCommandBuffer();
  EndOpenRenderPass();
  // The last pass draws only its own rectangle, so the whole image is cleared first to give black
  // bars around it.
  ImageBarrier(cmd, image.image, VK_IMAGE_ASPECT_COLOR_BIT, image.sync, kTransferDestination, true);
  const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);

  // An additional sharpness of 0 gives -1/8 and one of 1 gives -1/5.
  const float sharpness = -1.0f / (8.0f - 3.0f * options.cas_additional_sharpness);
  std::uint32_t in_w = w, in_h = h;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const OutputPass& pass = plan[i];
    const bool last = i + 1 == plan.size();
    // The last pass has no target of its own: it draws into the swapchain image at the offset x,
    // y. Earlier passes fill a target of exactly their size at offset 0.
    ImageTarget* target = last ? nullptr : &output_targets[2 + i];
    const std::uint32_t target_w = last ? swapchain_width : pass.width;
    const std::uint32_t target_h = last ? swapchain_height : pass.height;
    const VkFormat format = last ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    const std::uint32_t ox = last ? x : 0, oy = last ? y : 0;
    if (target && !EnsureOutputTarget(*target, pass.width, pass.height, format, false, report)) return false;
    const auto tw = static_cast<float>(target_w), th = static_cast<float>(target_h);
    const auto out_w = static_cast<float>(pass.width), out_h = static_cast<float>(pass.height);
    // Words 0 to 3 are the rectangle's corner and size in clip space, which spans -1 to 1. A
    // 1440-wide image at x = 240 in a 1920-wide swapchain starts at 2 * 240 / 1920 - 1 = -0.75 and
    // is 1.5 wide, so it ends at 0.75.
    std::array<std::uint32_t, 12> push = {Bits(2.0f * ox / tw - 1.0f), Bits(2.0f * oy / th - 1.0f),
                                          Bits(2.0f * out_w / tw), Bits(2.0f * out_h / th)};
    const char* shader = "guest_output_bilinear_ps";
    // From word 4 on, each shader has its own arrangement of values, so a case here must match the
    // push block of the shader it names.
    switch (pass.kind) {
      case OutputPassKind::kCasSharpen:
        shader = "guest_output_ffx_cas_sharpen_ps";
        push[4] = ox, push[5] = oy, push[6] = Bits(sharpness);
        break;
      case OutputPassKind::kCasResample:
        shader = "guest_output_ffx_cas_resample_ps";
        // Input size over output size is the step in source pixels for one output pixel: 1280 to
        // 1920 gives 0.667.
        push[4] = ox, push[5] = oy, push[6] = Bits(in_w / out_w), push[7] = Bits(in_h / out_h);
        push[8] = Bits(sharpness);
        break;
      case OutputPassKind::kFsrEasu:
        shader = "guest_output_ffx_fsr_easu_ps";
        push[4] = Bits(in_w / out_w), push[5] = Bits(in_h / out_h);
        push[6] = Bits(1.0f / static_cast<float>(in_w)), push[7] = Bits(1.0f / static_cast<float>(in_h));
        break;
      case OutputPassKind::kFsrRcas:
        shader = "guest_output_ffx_fsr_rcas_ps";
        // The reduction counts in halvings: 0 gives 1.0, 1 gives 0.5 and 2 gives 0.25.
        push[4] = ox, push[5] = oy, push[6] = Bits(std::exp2(-options.fsr_sharpness_reduction));
        break;
      default:
        push[4] = ox, push[5] = oy, push[6] = Bits(1.0f / out_w), push[7] = Bits(1.0f / out_h);
        break;
    }
    VkImage target_image = target ? target->image->image : image.image;
    SyncState& target_sync = target ? target->sync : image.sync;
    if (!RunOutputPass(*source, target_image, target_sync, target_w, target_h, format, shader, 1, push, ramp,
                       ramp_offset, report)) {
      return false;
    }
    // The next pass reads what this one wrote, and its ratios start from this pass's size.
    if (target) source = target;
    in_w = pass.width;
    in_h = pass.height;
  }
  return true;
}

// Prepares the surface and swapchain, acquires an image, records the drawing in a new batch,
// closes that batch with the image's semaphore and queues the present. A skipped frame also
// returns true, so `presented_out` or the report tells whether it was shown. The pixel output is
// empty unless a capture completes.
bool Backend::Present(std::uint32_t slot_index, bool capture, std::vector<std::uint8_t>& pixels,
                      std::uint32_t& capture_width, std::uint32_t& capture_height, std::string& report,
                      bool* presented_out) {
  State& s = *state_;
  pixels.clear();
  capture_width = 0;
  capture_height = 0;
  if (presented_out != nullptr) *presented_out = false;
  if (!s.WindowOwnerCheck() || slot_index >= 2) {
    return WriteRefusal(report, "native-present-owner-or-slot", kVkUnknown);
  }
  ImageTarget& slot = s.stage_slots[slot_index];
  if (slot.staged == 0 || slot.presented != 0) return WriteRefusal(report, "native-present-slot-not-staged", kVkUnknown);
  std::uint32_t width = 0, height = 0;
  if (!quenmark::platform::WindowClientSize(s.window, width, height)) return Skip(report, slot, "window-empty");
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  // Work recorded so far is closed before the waits below; the drawing goes into a batch opened
  // only after an image has been acquired.
  if (!s.CloseBatch(reason, result)) return WriteRefusal(report, reason, result);

  // A surface that was lost, or whose re-creation failed, is made again. When
  // that fails the window may be gone from the server (another client destroyed
  // it and its close request is on its way): for a while the frames are skipped
  // before the present refuses.
  const auto remake_failed = [&] {
    // Failures 1 to 60 in a row skip their frame and the next one refuses, with the report
    // RecreateSurface left. A successful remake sets the count back to zero.
    if (++s.failed_surface_remakes > kFailedSurfaceRemakes) return false;
    return Skip(report, slot, "window-closed-or-minimized");
  };
  if (s.surface_lost != 0 || s.surface == VK_NULL_HANDLE) {
    if (!s.RecreateSurface(width, height, report)) return remake_failed();
    s.failed_surface_remakes = 0;
  }
  if (s.swapchain == VK_NULL_HANDLE && !s.CreateSwapchain(width, height, report)) return false;
  // The window is compared with the size last asked for and not with the size of the swapchain,
  // since the two are kept apart.
  if ((s.swapchain_dirty != 0 || width != s.asked_width || height != s.asked_height) &&
      !s.CreateSwapchain(width, height, report)) {
    return false;
  }
  // CreateSwapchain can succeed without leaving a swapchain; that is treated like an empty window.
  if (s.swapchain == VK_NULL_HANDLE) return Skip(report, slot, "window-empty");
  // A signalled present fence means that the presentation engine is done with that present's
  // semaphore, so these waits come before a semaphore is signalled again. A failed wait leaves the
  // fence armed.
  for (SwapchainImage& image : s.swapchain_images) {
    if (!image.fence_armed) continue;
    if (!s.WaitPresentFence(image.present_fence, report)) return false;
    image.fence_armed = false;
  }
  const VkDevice vk = s.device->vkDevice();
  // One fence is made on first use and kept for later presents.
  if (s.acquire_fence == VK_NULL_HANDLE) {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    result = s.Note(vkCreateFence(vk, &info, nullptr, &s.acquire_fence));
    if (result != VK_SUCCESS) {
      s.acquire_fence = VK_NULL_HANDLE;
      return WriteRefusal(report, "native-vulkan-acquire-fence", result);
    }
  }
  // An acquire must be given an unsignalled fence, and the last present left this one signalled.
  result = s.Note(vkResetFences(vk, 1, &s.acquire_fence));
  if (result != VK_SUCCESS) return WriteRefusal(report, "native-vulkan-acquire-reset", result);

  // The acquire loop: a surface loss rebuilds the surface once, a stale
  // swapchain is rebuilt, and a second of time-outs rebuilds the swapchain
  // once before the frame is given up.
  std::string acquire_results;
  std::uint32_t index = 0;
  bool surface_rebuilt = false, timeout_rebuilt = false;
  auto window_end = std::chrono::steady_clock::now() + kAcquireWindow;
  while (true) {
    if (!quenmark::platform::WindowClientSize(s.window, width, height)) {
      return Skip(report, slot, "window-closed-or-minimized");
    }
    // The acquire signals a fence and no semaphore. The thread waits for it below, so the batch
    // that draws needs no semaphore to wait on.
    result = vkAcquireNextImageKHR(vk, s.swapchain, kAcquireSliceNs, VK_NULL_HANDLE, s.acquire_fence, &index);
    if (!acquire_results.empty()) acquire_results += ',';
    // Every attempt is kept for the report: two time-outs followed by success read 2,2,0.
    acquire_results += std::to_string(static_cast<std::int32_t>(result));
    const bool waiting = result == VK_NOT_READY || result == VK_TIMEOUT;
    if (result == VK_ERROR_SURFACE_LOST_KHR) {
      // A second loss within the same call refuses, so the loop cannot go on remaking the surface.
      if (surface_rebuilt) return WriteRefusal(report, "native-vulkan-acquire", result);
      surface_rebuilt = true;
      if (!s.RecreateSurface(width, height, report)) return remake_failed();
      s.failed_surface_remakes = 0;
    } else if (result == VK_ERROR_OUT_OF_DATE_KHR) {
      if (!quenmark::platform::WindowClientSize(s.window, width, height)) return Skip(report, slot, "window-empty");
      if (!s.CreateSwapchain(width, height, report)) return false;
    } else if (!waiting) {
      // Success, a suboptimal image and unexpected errors all leave the loop here and are told
      // apart below it.
      break;
    }
    if (s.swapchain == VK_NULL_HANDLE) return Skip(report, slot, "window-empty");
    // The result is still that of the failed attempt here, so leaving the loop leads to the
    // refusal below.
    if (s.failures && s.failures->Failed()) break;
    if (std::chrono::steady_clock::now() < window_end) continue;
    // Past the deadline, an attempt that ended in a rebuild still gets another acquire; only one
    // that timed out goes on to the steps below.
    if (!waiting) continue;
    if (timeout_rebuilt) {
      // The slot is released as in Skip, but the report also carries the acquire results.
      slot.presented = 1;
      report = fmt::format(R"({{"presented":false,"skipped":"acquire-timeout","acquire_results":[{}]}})",
                           acquire_results);
      return true;
    }
    timeout_rebuilt = true;
    if (!s.CreateSwapchain(width, height, report)) return false;
    if (s.swapchain == VK_NULL_HANDLE) return Skip(report, slot, "window-empty");
    // The rebuilt swapchain gets a full second of its own.
    window_end = std::chrono::steady_clock::now() + kAcquireWindow;
  }
  // A suboptimal acquire still yields a usable image, so this frame is drawn and the swapchain is
  // rebuilt at the next present.
  if (result == VK_SUBOPTIMAL_KHR) {
    s.swapchain_dirty = 1;
  } else if (result != VK_SUCCESS) {
    return WriteRefusal(report, "native-vulkan-acquire", s.Note(result));
  }
  // The mark stays set if the wait fails, since the fence may then still belong to the acquire.
  s.acquire_pending = 1;
  if (!s.WaitPresentFence(s.acquire_fence, report)) return false;
  s.acquire_pending = 0;

  if (!s.OpenBatch(reason, result)) return WriteRefusal(report, reason, result);
  const bool ui = s.UiFrameDrawable();
  // The UI pipeline is secured before this frame's passes are recorded, so its failure refuses
  // early.
  if (ui && !s.EnsureUiPipeline(report)) return false;
  UploadRange* page = nullptr;
  std::uint64_t ramp_offset = 0;
  if (!s.AllocateUpload(4096, page, ramp_offset, result)) {
    return WriteRefusal(report, "native-present-ramp-upload", result);
  }
  // The stored ramp has one row for each channel and the shader's has four words for each entry,
  // so green of entry 10 goes to word 41. The fourth word is written as zero.
  auto* entries = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(page->page->mapped) + ramp_offset);
  const float brightness = s.present_options.brightness;
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::uint32_t c = 0; c < 3; ++c) entries[i * 4 + c] = Brighten(s.gamma_ramp[c][i], brightness);
    entries[i * 4 + 3] = 0;
  }
  const VkBuffer ramp = page->page->buffer;

  const std::uint32_t W = s.swapchain_width, H = s.swapchain_height;
  // The smaller ratio makes the whole frame fit and keeps its shape. A 1280 by 720 slot in a 1920
  // by 1200 swapchain scales by 1.5 to 1920 by 1080, with x = 0 and y = 60.
  const double scale = std::min(static_cast<double>(W) / slot.width, static_cast<double>(H) / slot.height);
  // A very narrow frame could round to zero, and these sizes are divisors later, so they are at
  // least 1.
  const auto image_width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(slot.width * scale)));
  const auto image_height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(slot.height * scale)));
  // Taking the smaller value first keeps the unsigned subtraction from wrapping below zero.
  const std::uint32_t x = (W - std::min(W, image_width)) / 2, y = (H - std::min(H, image_height)) / 2;
  SwapchainImage& image = s.swapchain_images[index];
  // The passes that made the image, named as the Direct3D 12 present names them.
  std::string passes = "present";
  if (s.present_options.present_effect != 0 || s.present_options.swap_post_effect != 0) {
    if (!s.RunOutputChain(slot, image, x, y, image_width, image_height, ramp, ramp_offset, report)) return false;
    passes = s.present_options.swap_post_effect != 0 ? "ramp+fxaa" : "ramp";
    // The plan is made again from the same options and sizes that RunOutputChain used, here only
    // to name its passes.
    for (const OutputPass& pass : PlanOutputPasses(s.present_options, slot.width, slot.height, image_width, image_height)) {
      passes += fmt::format("+{}:{}x{}", OutputPassName(pass.kind), pass.width, pass.height);
    }
  } else {
    // These eight words fill the 32 bytes of the direct draw: offset, source pixels for one output
    // pixel, slot size and image size. The slot size is passed as integers and the rest as float
    // bits, so the order and types must match the shader.
    const std::array<std::uint32_t, 12> push = {
        Bits(static_cast<float>(x)),           Bits(static_cast<float>(y)),
        Bits(static_cast<float>(slot.width) / image_width), Bits(static_cast<float>(slot.height) / image_height),
        slot.width,                            slot.height,
        Bits(static_cast<float>(image_width)), Bits(static_cast<float>(image_height))};
    if (!s.RunOutputPass(slot, image.image, image.sync, W, H, VK_FORMAT_B8G8R8A8_UNORM, "present_ps", 0, push, ramp,
                         ramp_offset, report)) {
      return false;
    }
  }

  // The UI is drawn over the finished frame and before the readback, so a capture includes it.
  if (ui && !s.RecordUiPass(image.image, image.sync, report)) return false;
  if (ui) passes += "+ui";

  const VkCommandBuffer cmd = s.open_batch.list->vkCommandBuffer();
  std::shared_ptr<VmaBuffer> readback;
  if (capture) {
    // Widening W first keeps the byte count from overflowing 32 bits.
    result = s.Note(CreateVmaBuffer(s.Allocator(), VkDeviceSize{W} * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, readback));
    if (result != VK_SUCCESS) return WriteRefusal(report, "native-present-readback", result);
    s.open_batch.keep_alive.push_back(readback);
    ImageBarrier(cmd, image.image, VK_IMAGE_ASPECT_COLOR_BIT, image.sync, kTransferSource, false);
    // The row length stays zero, which means tightly packed rows, so the buffer can be copied to
    // `pixels` in one piece.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {W, H, 1};
    vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &region);
    // Waiting for the batch does not by itself make the copied bytes visible to the processor;
    // this barrier does.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                         0, nullptr);
  }
  // This must be the last use of the image in the batch, since a present requires this layout.
  ImageBarrier(cmd, image.image, VK_IMAGE_ASPECT_COLOR_BIT, image.sync, kPresentSource, false);
  const std::uint64_t sequence = s.open_batch.sequence;
  slot.last_use = sequence;
  // The semaphore is set for this one CloseBatch and cleared even when it fails, so a later batch
  // does not signal it.
  s.signal_semaphore = image.render_finished;
  const bool closed = s.CloseBatch(reason, result);
  s.signal_semaphore = VK_NULL_HANDLE;
  if (!closed) return WriteRefusal(report, reason, result);

  VkSwapchainPresentFenceInfoEXT fence_info{};
  if (s.present_fences != 0) {
    // The fence was waited for before the acquire if it was armed, so it can be reset and handed
    // to the new present.
    result = s.Note(vkResetFences(vk, 1, &image.present_fence));
    if (result != VK_SUCCESS) return WriteRefusal(report, "native-present-fence-reset", result);
    fence_info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_PRESENT_FENCE_INFO_EXT;
    fence_info.swapchainCount = 1;
    fence_info.pFences = &image.present_fence;
  }
  if (s.failures && s.failures->Failed()) {
    return WriteRefusal(report, "native-present-refused-after-failure", kVkUnknown);
  }
  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.pNext = s.present_fences != 0 ? &fence_info : nullptr;
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &image.render_finished;
  present.swapchainCount = 1;
  present.pSwapchains = &s.swapchain;
  present.pImageIndices = &index;
  {
    // Vulkan requires a queue to be used by one thread at a time, so the present takes the queue's
    // lock.
    std::lock_guard lock(s.queue->mutex());
    result = vkQueuePresentKHR(s.queue->vkQueue(), &present);
  }
  // An armed fence makes the next Present wait for this one to finish.
  image.fence_armed = s.present_fences != 0;
  // The slot is released whatever the present returned, so a failed present is not repeated with
  // the same frame.
  slot.presented = 1;
  ++s.presents;
  // These results do not refuse: the swapchain or surface is marked and made again by the next
  // Present.
  if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) {
    s.swapchain_dirty = 1;
  } else if (result == VK_ERROR_SURFACE_LOST_KHR) {
    s.surface_lost = 1;
  } else if (result != VK_SUCCESS) {
    return WriteRefusal(report, "native-vulkan-present", s.Note(result));
  }
  if (capture) {
    // The readback holds the frame only once the batch has finished. The invalidation then makes
    // it readable in memory that is not coherent, so both come before the copy.
    if (!s.completion->AwaitSequence(sequence)) return WriteRefusal(report, "native-present-capture-wait", VK_TIMEOUT);
    const VkResult invalidated = s.Note(vmaInvalidateAllocation(s.Allocator(), readback->allocation, 0, VK_WHOLE_SIZE));
    if (invalidated != VK_SUCCESS) return WriteRefusal(report, "native-present-capture-invalidate", invalidated);
    pixels.resize(std::size_t{W} * H * 4);
    // The bytes keep the swapchain's order: blue, green, red, alpha.
    std::memcpy(pixels.data(), readback->mapped, pixels.size());
    capture_width = W;
    capture_height = H;
  }
  // An outdated swapchain or a lost surface gets here as false, although the function returns
  // true.
  const bool presented = result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR;
  if (presented_out != nullptr) *presented_out = presented;
  report = fmt::format(
      R"({{"presented":{},"backend":"vulkan","present_result":{},"acquire_results":[{}],"generation":{},"image":{},)"
      R"("size":[{},{}],"fence":{},"present_mode":{},"effective_frame_latency":1,"ui":{},"passes":"{}"}})",
      presented, static_cast<std::int32_t>(result), acquire_results, s.swapchain_generation, index, W, H, sequence,
      s.present_mode, ui, passes);
  return true;
}

}  // namespace gpu::vulkan
