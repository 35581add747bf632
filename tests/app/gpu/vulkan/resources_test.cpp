// The Vulkan backend's surfaces, clears, textures, buffers, releases and
// read-backs on lavapipe with the validation layer; every case ends with a
// Release that leaves no allocation behind.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnostic_readbacks.h"
#include "support/backend_fixture.h"

namespace gpu::vulkan::test {
namespace {

using Json = nlohmann::json;

// The cases use two distinct keys, one for the color surface and one for the depth surface, so a
// mixed-up lookup shows as an unknown surface.
constexpr std::uint32_t kColorKey = 0x1000;
constexpr std::uint32_t kDepthKey = 0x2000;

// Sizes each level with SubresourceBytes, so the upload is well formed until a case damages it.
// The fill is i * 7 + level cut to a byte, which makes levels of equal size differ: level 1 starts
// 1, 8, 15 and level 2 starts 2, 9, 16. A read-back of the wrong level therefore cannot compare
// equal.
TextureUpload Texture(std::uint32_t key, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                      std::uint32_t levels, std::uint64_t version) {
  TextureUpload upload;
  upload.key = key;
  upload.format = format;
  upload.width = width;
  upload.height = height;
  upload.levels = levels;
  upload.version = version;
  for (std::uint32_t level = 0; level < levels; ++level) {
    std::vector<std::uint8_t> bytes(SubresourceBytes(format, width, height, level));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + level);
    upload.subresources.push_back(std::move(bytes));
  }
  return upload;
}

// Describes a buffer of size bytes but carries a single range of the given length at offset.
// Nothing is checked here, so a case can build a range that overruns the buffer or leaves part of
// it uncovered.
BufferUpload Buffer(std::uint64_t key, std::uint32_t size, std::uint32_t offset, std::uint32_t bytes,
                    std::uint64_t version) {
  BufferUpload upload;
  upload.key = key;
  upload.size = size;
  upload.version = version;
  upload.ranges.push_back({offset, std::vector<std::uint8_t>(bytes, 0x5A)});
  return upload;
}

using VulkanResources = VulkanBackendTest;

TEST_F(VulkanResources, SurfacesOfBothKindsAndTheirRefusals) {
  Backend& backend = Initialized();
  // The fourth argument 1 selects the depth kind, which the reported host format confirms.
  const Json depth =
      Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(kDepthKey, 64, 64, 1), r); });
  EXPECT_EQ(depth["host_format"], "D32_SFLOAT_S8_UINT");
  struct Case {
    SurfaceDescription description;
    const char* reason;
  };
  // Vulkan sample counts are powers of two, so 3 has no matching sample-count bit.
  SurfaceDescription three_samples = Surface(3, 8, 8);
  three_samples.samples = 3;
  // The third case asks for 8x8 under a key that is live at 64x64: CreateSurface refuses a live
  // key whatever the new size, while replacing is left to EnsureSurface below.
  for (const Case& c :
       {Case{Surface(0, 8, 8), "native-surface-description"}, Case{Surface(4, 8193, 8), "native-surface-description"},
        Case{Surface(kDepthKey, 8, 8), "native-surface-key-live"}, Case{three_samples, "native-surface-samples"}}) {
    const Json refused = Call(false, [&](std::string& r) { return backend.CreateSurface(c.description, r); });
    EXPECT_EQ(refused["reason"], c.reason);
  }
  // A framebuffer the device refuses leaves neither a record nor an image.
  const std::uint64_t live = vmaStandinLiveAllocations();
  {
    // The lock covers just the injection and is released at the end of the block, before the
    // backend is called.
    std::lock_guard lock(Profile().mutex);
    Profile().injected["vkCreateFramebuffer"] = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  const Json refused =
      Call(false, [&](std::string& r) { return backend.CreateSurface(Surface(kColorKey, 32, 32), r); });
  EXPECT_EQ(refused["reason"], "native-surface-framebuffer");
  // The injected error has to go before the next creation, because the EnsureSurface that replaces
  // the depth surface needs a working framebuffer call.
  ResetProfile();
  EXPECT_EQ(backend.state().surfaces.count(kColorKey), 0u);
  // Compared with the count taken earlier and not with zero, since the depth surface still holds
  // its own allocation.
  EXPECT_EQ(vmaStandinLiveAllocations(), live);
  // EnsureSurface keeps a surface of the same size and replaces one of another.
  const Json kept = Call(true, [&](std::string& r) { return backend.EnsureSurface(Surface(kDepthKey, 64, 64, 1), r); });
  EXPECT_EQ(kept["ensured"], true);
  // Only the width differs, 32 against 64, and that is enough to replace the surface under the
  // same key.
  const Json replaced =
      Call(true, [&](std::string& r) { return backend.EnsureSurface(Surface(kDepthKey, 32, 64, 1), r); });
  EXPECT_EQ(replaced["created"], true);
  EXPECT_EQ(replaced["width"], 32);
  // A surface a submitted batch used is destroyed once that batch completes.
  ClearRequest clear;
  clear.depth_key = kDepthKey;
  clear.clear_depth = 1;
  clear.depth = 1.0f;
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Clear(clear, fence, r); });
  // The clear has just recorded a use of the surface, so destroying it moves it to the retired
  // list. The fence it reports must be the one Clear returned, as that decides when the image may
  // go.
  const Json destroyed = Call(true, [&](std::string& r) { return backend.DestroySurface(kDepthKey, r); });
  EXPECT_EQ(destroyed["deferred"], true);
  EXPECT_EQ(destroyed["last_use_fence"], fence);
  Call(true, [&](std::string& r) { return backend.WaitIdle(r); });
  EXPECT_TRUE(backend.state().retired_surfaces.empty());
  // The key left the live table at the first destroy, so a second one is refused and not deferred
  // again.
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.DestroySurface(kDepthKey, r); })["reason"],
            "native-surface-unknown");
}

TEST_F(VulkanResources, ClearsRefuseBeforeRecordingAndEndAnOpenRenderPassFirst) {
  Backend& backend = Initialized();
  Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(kColorKey, 16, 16), r); });
  Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(kDepthKey, 16, 16, 1), r); });
  // The first two requests name live surfaces of the wrong kind, so a lookup by key alone would
  // accept them.
  ClearRequest depth_as_color = ClearColor(kDepthKey, {0, 0, 0, 1});
  ClearRequest color_as_depth;
  color_as_depth.depth_key = kColorKey;
  color_as_depth.clear_stencil = 1;
  ClearRequest not_finite = ClearColor(kColorKey, {0, std::nanf(""), 0, 1});
  // Sets neither a depth key nor a clear flag, yet the value reason is expected: an infinite depth
  // is refused whether or not the request asks for a depth clear.
  ClearRequest depth_not_finite;
  depth_not_finite.depth = std::numeric_limits<float>::infinity();
  for (const auto& [request, reason] :
       {std::pair{depth_as_color, "native-clear-color-surface-unknown"},
        std::pair{color_as_depth, "native-clear-depth-surface-unknown"},
        std::pair{not_finite, "native-clear-color-value"}, std::pair{depth_not_finite, "native-clear-depth-value"}}) {
    // Starts at 1 so that the 0 expected below proves the refusal wrote the fence.
    std::uint64_t fence = 1;
    EXPECT_EQ(Call(false, [&](std::string& r) { return backend.Clear(request, fence, r); })["reason"], reason);
    EXPECT_EQ(fence, 0u);
    EXPECT_EQ(backend.state().batch_open, 0);
  }
  // A render pass a draw left open in the batch is ended before the clear.
  std::uint64_t fence = 0;
  // Fills the whole surface green and leaves a batch open, whose command list the hand-made render
  // pass below needs.
  Call(true, [&](std::string& r) { return backend.Clear(ClearColor(kColorKey, {0, 1, 0, 1}), fence, r); });
  State& state = backend.state();
  SurfaceEntry& surface = state.surfaces.at(kColorKey);
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = surface.framebuffer->renderPass;
  begin.framebuffer = surface.framebuffer->framebuffer;
  begin.renderArea = {{0, 0}, {16, 16}};
  vkCmdBeginRenderPass(state.open_batch.list->vkCommandBuffer(), &begin, VK_SUBPASS_CONTENTS_INLINE);
  // The pass is begun directly on the command buffer, so the flag must be set by hand for the
  // backend to know of it. Vulkan forbids beginning a second render pass or calling
  // vkCmdClearColorImage inside an open one.
  state.open_batch.render_pass_open = 1;
  ClearRequest scissored = ClearColor(kColorKey, {0, 0, 1, 1});
  // The four values are edges, not origin and size: x and y run from 4 up to but not including 8.
  // Read as a size of 8, the rectangle would reach x = 11 and the green check at (9, 5) would
  // fail.
  scissored.rect = {4, 4, 8, 8};
  const Json cleared = Call(true, [&](std::string& r) { return backend.Clear(scissored, fence, r); });
  EXPECT_EQ(state.open_batch.render_pass_open, 0);
  EXPECT_EQ(cleared["rect"], Json::parse("[4,4,8,8]"));
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  Call(true, [&](std::string& r) { return backend.ReadSurface(kColorKey, fence, pixels, width, height, r); });
  // The read-back is tightly packed with 16 pixels of 4 bytes to a row, so pixel (9, 5) starts at
  // byte (5 * 16 + 9) * 4 = 356.
  const auto pixel = [&](int x, int y) {
    return std::vector<std::uint8_t>(pixels.begin() + (y * 16 + x) * 4, pixels.begin() + (y * 16 + x) * 4 + 4);
  };
  EXPECT_EQ(pixel(5, 5), (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(pixel(9, 5), (std::vector<std::uint8_t>{0, 0xFF, 0, 0xFF}));
}

TEST_F(VulkanResources, TexturesAreSizedByTheirLevelsAndReadBackLevelByLevel) {
  Backend& backend = Initialized();
  constexpr std::uint32_t kBc1 = 71;
  // BC1 stores a 4x4 block in 8 bytes and partial blocks count whole. A 5x5 level takes 2x2
  // blocks, or 32 bytes; the 2x2 and 1x1 levels below it take one block each.
  EXPECT_EQ(SubresourceBytes(kBc1, 5, 5, 0), 32u);
  EXPECT_EQ(SubresourceBytes(kBc1, 5, 5, 1), 8u);
  EXPECT_EQ(SubresourceBytes(kBc1, 5, 5, 2), 8u);
  TextureUpload short_level = Texture(0x8000, kBc1, 5, 5, 3, 1);
  // One byte short of the 32 that level 0 needs.
  short_level.subresources[0].pop_back();
  Json refused = Call(false, [&](std::string& r) { return backend.UploadTexture(short_level, r); });
  EXPECT_EQ(refused["reason"], "native-upload-texture-data-size");
  EXPECT_EQ(refused["vk_result"], -13);
  refused = Call(false, [&](std::string& r) { return backend.UploadTexture(Texture(0x8000, 29, 4, 4, 1, 1), r); });
  EXPECT_EQ(refused["reason"], "native-upload-texture-create");
  // -11 is VK_ERROR_FORMAT_NOT_SUPPORTED, while the size refusal above reports -13,
  // VK_ERROR_UNKNOWN.
  EXPECT_EQ(refused["vk_result"], -11);
  EXPECT_EQ(backend.state().batch_open, 0);  // refused before any batch opened
  // Three levels but two subresources: the count mismatch is a fault of the description, not of
  // the data size.
  TextureUpload too_few = Texture(0x8000, kBc1, 5, 5, 3, 1);
  too_few.subresources.pop_back();
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.UploadTexture(too_few, r); })["reason"],
            "native-upload-texture-description");

  const TextureUpload upload = Texture(0x8000, kBc1, 5, 5, 3, 7);
  const Json uploaded = Call(true, [&](std::string& r) { return backend.UploadTexture(upload, r); });
  EXPECT_EQ(uploaded["recreated"], true);
  // The data itself is 32 + 8 + 8 bytes; the reported figure counts each level rounded up to a
  // multiple of 16.
  EXPECT_EQ(uploaded["bytes"], 32 + 16 + 16);
  // The same key and version again, so nothing is copied and the report names the version already
  // held.
  const Json skipped = Call(true, [&](std::string& r) { return backend.UploadTexture(upload, r); });
  EXPECT_EQ(skipped["skipped"], true);
  EXPECT_EQ(skipped["copy_version"], 7);

  std::vector<std::uint8_t> bytes;
  std::uint32_t format = 0, width = 0, height = 0, row_bytes = 0;
  const Json read = Call(
      true, [&](std::string& r) { return backend.ReadSampled(0x8000, 0, bytes, format, width, height, row_bytes, r); });
  // Rows are rows of blocks for a compressed format: five texels high gives 2, and two blocks of 8
  // bytes across give 16.
  EXPECT_EQ(read["rows"], 2);
  EXPECT_EQ(read["row_bytes"], 16);
  EXPECT_EQ(bytes, upload.subresources[0]);
  EXPECT_EQ(format, kBc1);
  EXPECT_EQ(width, 5u);
  EXPECT_EQ(row_bytes, 16u);
  Call(true,
       [&](std::string& r) { return backend.ReadSampled(0x8000, 2, bytes, format, width, height, row_bytes, r); });
  EXPECT_EQ(bytes, upload.subresources[2]);
  EXPECT_EQ(width, 1u);
  // Levels are numbered from 0, so 3 is the first one past the end of a three-level texture.
  EXPECT_EQ(Call(false,
                 [&](std::string& r) {
                   return backend.ReadSampled(0x8000, 3, bytes, format, width, height, row_bytes, r);
                 })["reason"],
            "native-read-sampled-level");
  // A newer version of a new size replaces the image.
  const Json recreated =
      Call(true, [&](std::string& r) { return backend.UploadTexture(Texture(0x8000, 28, 2, 2, 1, 8), r); });
  EXPECT_EQ(recreated["recreated"], true);
  const Json released = Call(true, [&](std::string& r) { return backend.ReleaseSampled(0x8000, r); });
  EXPECT_EQ(released["sampled"], true);
  EXPECT_EQ(released["deferred"], true);  // the open batch uploads it
  // Releasing a key that is already gone still succeeds and says so in the report, whereas reading
  // an unknown texture is refused.
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.ReleaseSampled(0x8000, r); })["sampled"], false);
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.ReleaseTexture(5, r); })["own_texture"], false);
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.ReadTexture(5, bytes, width, height, r); })["reason"],
            "native-read-texture-unknown");
}

TEST_F(VulkanResources, BuffersHaveALimitAreCreatedWholeAndRetireAfterTheirBatch) {
  Backend& backend = Initialized();
  constexpr std::uint32_t k64MiB = 64u << 20;
  // One byte over the limit; the upload of exactly 64 MiB further down must pass.
  EXPECT_EQ(
      Call(false, [&](std::string& r) { return backend.UploadBuffer(Buffer(9, k64MiB + 1, 0, 1, 1), r); })["reason"],
      "native-upload-buffer-description");
  // The range ends at 60 + 8 = 68, past the 64 bytes of the buffer.
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.UploadBuffer(Buffer(9, 64, 60, 8, 1), r); })["reason"],
            "native-upload-buffer-range");
  // The range is valid but covers half of a buffer that does not exist yet, which would leave
  // bytes 32 to 63 undefined.
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.UploadBuffer(Buffer(9, 64, 0, 32, 1), r); })["reason"],
            "native-upload-buffer-partial-create");
  EXPECT_EQ(backend.state().buffers.count(9), 0u);
  const Json big = Call(true, [&](std::string& r) { return backend.UploadBuffer(Buffer(8, k64MiB, 0, k64MiB, 1), r); });
  EXPECT_EQ(big["created"], true);
  EXPECT_EQ(big["bytes"], k64MiB);
  // Waiting first means no batch still uses buffer 8, so its release does not add to the retired
  // count checked at the end.
  Call(true, [&](std::string& r) { return backend.WaitIdle(r); });
  Call(true, [&](std::string& r) { return backend.ReleaseBuffer(8, r); });

  Call(true, [&](std::string& r) { return backend.UploadBuffer(Buffer(9, 64, 0, 64, 1), r); });
  // A partial range is fine now that the buffer exists, and the higher version makes it a real
  // copy; repeating version 2 is skipped.
  const Json partial = Call(true, [&](std::string& r) { return backend.UploadBuffer(Buffer(9, 64, 16, 8, 2), r); });
  EXPECT_EQ(partial["created"], false);
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.UploadBuffer(Buffer(9, 64, 16, 8, 2), r); })["skipped"],
            true);
  const Json released = Call(true, [&](std::string& r) { return backend.ReleaseBuffer(9, r); });
  EXPECT_EQ(released["deferred"], true);
  const std::uint64_t sequence = released["last_use_fence"];
  EXPECT_EQ(backend.state().retired_buffers.size(), 1u);
  Call(true, [&](std::string& r) { return backend.WaitIdle(r); });
  // Waiting may complete later batches too, so the completed sequence can be past the last use.
  EXPECT_GE(backend.state().CompletedSequence(), sequence);
  EXPECT_TRUE(backend.state().retired_buffers.empty());
  const Json stats = Parse(backend.TextureStats());
  // Buffers 8 and 9 count once each; the refused uploads and the partial update add nothing. Only
  // buffer 9 was released while its batch was pending, hence one retired.
  EXPECT_EQ(stats["buffers_created"], 2);
  EXPECT_EQ(stats["buffers_released"], 2);
  EXPECT_EQ(stats["buffers_retired"], 1);
  ReleaseList remaining;
  Call(true, [&](std::string& r) { return backend.ReleaseRemaining(remaining, r); });
  EXPECT_TRUE(remaining.buffers.empty());
}

// The diagnostics' front-buffer readback and the frame trace's sampled
// levels through an engine over this backend.
TEST_F(VulkanTest, DiagnosticReadbacksThroughTheEngine) {
  // The factory ignores its first argument and hands the failure channel over to the backend, so
  // failures reach the channel the helper supplied.
  gpu::testing::ExpectDiagnosticReadbacks(1, [](std::uint8_t, std::shared_ptr<FailureChannel> failures) {
    return std::make_unique<Backend>(std::move(failures));
  });
}

}  // namespace
}  // namespace gpu::vulkan::test
