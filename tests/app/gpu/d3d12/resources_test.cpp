// Textures, buffers, their releases and the read-backs, checked in the bytes.

#include <algorithm>
#include <numeric>

#include "diagnostic_readbacks.h"
#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// A texture upload whose every level holds bytes counting up from `seed`.
TextureUpload Texture(std::uint32_t key, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                      std::uint32_t levels, std::uint32_t bytes_per_texel, std::uint64_t version) {
  // Key, format and version are the caller's, while the fingerprint stays the same, so two uploads
  // of one key differ only in what a test passes.
  TextureUpload upload;
  upload.key = key;
  upload.format = format;
  upload.width = width;
  upload.height = height;
  upload.levels = levels;
  upload.layout_fingerprint = 0x51;
  upload.version = version;
  for (std::uint32_t level = 0; level < levels; ++level) {
    // Sizes count texels, not blocks, so a caller with a block-compressed format has to replace
    // the bytes itself.
    std::vector<std::uint8_t> bytes(std::size_t{std::max(1u, width >> level)} * std::max(1u, height >> level) *
                                    bytes_per_texel);
    // The start depends on level and version, so a read of the wrong level or of stale data shows
    // up in the bytes: level 3 starts at 49 for version 1 and at 50 for version 2. The counter is
    // one byte wide and wraps after 255.
    std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(level * 16 + version));
    upload.subresources.push_back(std::move(bytes));
  }
  return upload;
}

BufferUpload Buffer(std::uint64_t key, std::uint32_t size, std::uint64_t version, std::uint32_t offset,
                    std::vector<std::uint8_t> bytes) {
  BufferUpload upload;
  upload.key = key;
  upload.size = size;
  upload.version = version;
  // A single range; a test that needs more appends them to the returned upload.
  upload.ranges.push_back(BufferRange{offset, std::move(bytes)});
  return upload;
}

TEST_F(D3D12Test, TextureUploadsAreVersionedAndReadBackLevelByLevel) {
  Initialized();
  std::string report;
  // Level 3 is 2 x 1 texels, one row of 8 bytes, and as the last row of the footprint it is not
  // padded to the 256-byte pitch.
  const TextureUpload first = Texture(0x8000, 28, 16, 8, 4, 4, 1);
  ASSERT_TRUE(backend_->UploadTexture(first, report)) << report;
  const Json uploaded = Parse(report);
  EXPECT_EQ(uploaded["recreated"], true);
  // The footprint total: levels at 0, 2048, 3072 and 3584, rows pitched to 256.
  EXPECT_EQ(uploaded["bytes"], 3584 + 8);
  // The same key and version again: the call succeeds but copies nothing.
  ASSERT_TRUE(backend_->UploadTexture(first, report));
  EXPECT_EQ(report, R"({"uploaded":false,"skipped":true,"key":32768,"version":1,"copy_version":1})");
  // Only the version and the bytes differ, so the existing texture is kept and its contents are
  // replaced.
  const TextureUpload newer = Texture(0x8000, 28, 16, 8, 4, 4, 2);
  ASSERT_TRUE(backend_->UploadTexture(newer, report));
  EXPECT_EQ(Parse(report)["recreated"], false);

  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0, row_bytes = 0, format = 0;
  // Level 3 of 16 x 8 is 2 x 1. The rows come back tightly packed, 8 bytes each, without the
  // upload pitch.
  ASSERT_TRUE(backend_->ReadSampled(0x8000, 3, bytes, format, width, height, row_bytes, report)) << report;
  EXPECT_EQ(report, R"({"read":true,"key":32768,"level":3,"format":28,"size":[2,1],"rows":1,"row_bytes":8})");
  EXPECT_EQ(format, 28u);
  EXPECT_EQ(width, 2u);
  EXPECT_EQ(height, 1u);
  EXPECT_EQ(row_bytes, 8u);
  EXPECT_EQ(bytes, newer.subresources[3]);
  ASSERT_TRUE(backend_->ReadSampled(0x8000, 0, bytes, format, width, height, row_bytes, report));
  EXPECT_EQ(bytes, newer.subresources[0]);
  // Levels run from 0 to 3, so 4 is the first one out of range. The outputs still hold level 0
  // from the read before, which is why the checks below can tell that a failed read clears them.
  EXPECT_FALSE(backend_->ReadSampled(0x8000, 4, bytes, format, width, height, row_bytes, report));
  EXPECT_EQ(Parse(report)["reason"], "native-read-sampled-level");
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(width, 0u);
  EXPECT_FALSE(backend_->ReadSampled(0x9000, 0, bytes, format, width, height, row_bytes, report));
  EXPECT_EQ(Parse(report)["reason"], "native-read-sampled-unknown");
}

TEST_F(D3D12Test, TextureDescriptionsAndDataSizesAreChecked) {
  Initialized();
  std::string report;
  // 5 x 5 BC1: two block rows of two 8-byte blocks.
  TextureUpload bc1 = Texture(1, 71, 5, 5, 1, 1, 1);
  // The helper made 5 * 5 = 25 bytes; four blocks of 8 bytes need 32.
  bc1.subresources[0].assign(32, 0xAB);
  ASSERT_TRUE(backend_->UploadTexture(bc1, report)) << report;
  bc1.key = 2;
  // One byte short under a new key. The size is checked after the texture exists, so key 2 keeps
  // its record; the hresult is 0x80004005, E_FAIL.
  bc1.subresources[0].assign(31, 0xAB);
  EXPECT_FALSE(backend_->UploadTexture(bc1, report));
  EXPECT_EQ(report, R"({"uploaded":false,"reason":"native-upload-texture-data-size","key":2,"hresult":2147500037})");

  // A cube needs six faces of two levels, 12 subresources, and the helper supplies 2, so the
  // description is refused until the loop below adds the other 10.
  TextureUpload cube = Texture(3, 28, 4, 4, 2, 4, 1);
  cube.cube = 1;
  EXPECT_FALSE(backend_->UploadTexture(cube, report));
  EXPECT_EQ(Parse(report)["reason"], "native-upload-texture-description");
  for (int face = 1; face < 6; ++face) {
    // Subresources go face by face, with the levels of one face together. Pushing a copy of the
    // vector's own element is valid even when the push reallocates.
    cube.subresources.push_back(cube.subresources[0]);
    cube.subresources.push_back(cube.subresources[1]);
  }
  EXPECT_TRUE(backend_->UploadTexture(cube, report)) << report;
  TextureUpload resolved = Texture(4, 28, 4, 4, 1, 4, 1);
  resolved.resolved = 1;
  EXPECT_FALSE(backend_->UploadTexture(resolved, report));
  // A format outside the sampled list makes the creation fail and leaves no record.
  EXPECT_FALSE(backend_->UploadTexture(Texture(5, 24, 4, 4, 1, 4, 1), report));
  EXPECT_EQ(Parse(report)["reason"], "native-upload-texture-create");
  EXPECT_EQ(Parse(backend_->TextureStats())["sampled"], 3);  // 1, 2 (created, data refused) and 3
}

TEST_F(D3D12Test, BuffersFillHeapBlocksAndCarryTheirRanges) {
  Initialized();
  std::string report;
  // 64 MiB is the largest size accepted and takes all 1024 blocks of 64 KiB in one heap.
  ASSERT_TRUE(backend_->UploadBuffer(Buffer(7, 64 * 1024 * 1024, 1, 0, std::vector<std::uint8_t>(64 << 20, 1)),
                                     report))
      << report;
  Json stats = Parse(backend_->TextureStats());
  EXPECT_EQ(stats["buffer_heaps"], 1);
  EXPECT_EQ(stats["buffer_blocks_used"], 1024);
  EXPECT_FALSE(backend_->UploadBuffer(Buffer(8, 64 * 1024 * 1024 + 1, 1, 0, {1}), report));
  EXPECT_EQ(Parse(report)["reason"], "native-upload-buffer-description");
  // The first upload of a key has to cover the whole buffer, since the bytes outside its ranges
  // would have no defined contents; 2 of 100 bytes do not.
  EXPECT_FALSE(backend_->UploadBuffer(Buffer(8, 100, 1, 50, {1, 2}), report));
  EXPECT_EQ(report,
            R"({"uploaded":false,"reason":"native-upload-buffer-partial-create","key":8,"hresult":2147500037})");
  // 99 + 2 = 101 runs past the end. This upload is partial too, so the reason shows that the range
  // check comes first.
  EXPECT_FALSE(backend_->UploadBuffer(Buffer(8, 100, 1, 99, {1, 2}), report));
  EXPECT_EQ(Parse(report)["reason"], "native-upload-buffer-range");
  EXPECT_EQ(Parse(backend_->TextureStats())["buffers"], 1);

  std::vector<std::uint8_t> whole(100, 0);
  ASSERT_TRUE(backend_->UploadBuffer(Buffer(8, 100, 1, 0, whole), report));
  EXPECT_EQ(Parse(report)["created"], true);
  // Buffer 7 still holds every block of the first heap, so even 100 bytes need a second one.
  EXPECT_EQ(Parse(backend_->TextureStats())["buffer_heaps"], 2);
  BufferUpload ranges = Buffer(8, 100, 2, 10, {5, 6, 7});
  // This range ends exactly at byte 100, the last position allowed; together the two ranges carry
  // 3 + 2 = 5 bytes.
  ranges.ranges.push_back(BufferRange{98, {9, 9}});
  ASSERT_TRUE(backend_->UploadBuffer(ranges, report)) << report;
  EXPECT_EQ(Parse(report)["range_bytes"], 5);
  ASSERT_TRUE(backend_->UploadBuffer(ranges, report));
  EXPECT_EQ(Parse(report)["skipped"], true);
  // The copies have to run on the device before its memory is inspected directly below.
  ASSERT_TRUE(backend_->WaitIdle(report));
  std::vector<std::uint8_t> expected = whole;
  expected[10] = 5, expected[11] = 6, expected[12] = 7, expected[98] = 9, expected[99] = 9;
  EXPECT_EQ(sw::SubresourceBytes(S().buffers.at(8).resource.Get(), 0), expected);

  // Released after its batch completed: freed at once; a missing key is not an error.
  ASSERT_TRUE(backend_->ReleaseBuffer(7, report));
  EXPECT_EQ(Parse(report)["deferred"], false);
  // The 1024 blocks of buffer 7 are back, leaving the one block of buffer 8.
  EXPECT_EQ(Parse(backend_->TextureStats())["buffer_blocks_used"], 1);
  ASSERT_TRUE(backend_->ReleaseBuffer(7, report));
  EXPECT_EQ(report, R"({"released":true,"key":7,"buffer":false})");
}

TEST_F(D3D12Test, ReleasesInTheOpenBatchAreDeferredUntilItsFenceCompletes) {
  Initialized();
  std::string report;
  ASSERT_TRUE(backend_->UploadTexture(Texture(1, 61, 8, 8, 1, 1, 1), report));
  ASSERT_TRUE(backend_->UploadBuffer(Buffer(2, 16, 1, 0, std::vector<std::uint8_t>(16, 3)), report));
  // Set by hand so that the release has a view index to give back.
  S().sampled.at(1).view = 5;
  // Nothing has waited since the uploads, so their batch is still open and may refer to both
  // resources.
  ASSERT_TRUE(backend_->ReleaseSampled(1, report));
  const Json sampled = Parse(report);
  EXPECT_EQ(sampled["deferred"], true);
  EXPECT_EQ(sampled["view"], 5);
  EXPECT_EQ(sampled["counts"]["retired_sampled"], 1);
  ASSERT_TRUE(backend_->ReleaseBuffer(2, report));
  EXPECT_EQ(Parse(report)["deferred"], true);
  // The view index must not be reused while the open batch can still read through it.
  EXPECT_TRUE(S().free_views.empty());
  // The record leaves the map at once although the resource is only retired, so a second release
  // finds nothing and still succeeds.
  ASSERT_TRUE(backend_->ReleaseSampled(1, report));
  EXPECT_EQ(report, R"({"released":true,"address":1,"sampled":false})");
  // Completing the fence frees the retired resources and returns the view index.
  ASSERT_TRUE(backend_->WaitIdle(report));
  EXPECT_EQ(S().free_views, std::vector<std::uint32_t>{5});
  const Json stats = Parse(backend_->TextureStats());
  EXPECT_EQ(stats["sampled_released"], 1);
  EXPECT_EQ(stats["buffers_released"], 1);
  EXPECT_EQ(stats["retired_buffers"], 0);
  ReleaseList remaining;
  ASSERT_TRUE(backend_->ReleaseRemaining(remaining, report));
  EXPECT_TRUE(remaining.sampled.empty());
}

TEST_F(D3D12Test, ASurfaceReadsBackAfterTheFenceOfItsLastUse) {
  RenderMode mode;
  // The surface is described as 1280 x 720 and is created, and read back, at 1920 x 1080.
  mode.scale_x = mode.scale_y = 1.5f;
  Initialized(mode);
  std::string report;
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{5, 1280, 720, 0, 1, 0}, report));
  ClearRequest clear;
  clear.color_keys = {5, 0, 0, 0};
  clear.clear_color = 1;
  clear.color = {1.0f, 0.0f, 0.0f, 1.0f};
  std::uint64_t fence = 0;
  ASSERT_TRUE(backend_->Clear(clear, fence, report));
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
  // This fence value has not been submitted yet, so the read is refused instead of waiting for it.
  EXPECT_FALSE(backend_->ReadSurface(5, fence + 1, bytes, width, height, report));
  EXPECT_EQ(Parse(report)["reason"], "native-read-surface-fence");
  ASSERT_TRUE(backend_->ReadSurface(5, fence, bytes, width, height, report)) << report;
  const Json read = Parse(report);
  EXPECT_EQ(read["size"], Json::parse("[1920,1080]"));
  // 1920 * 4 = 7680 is already a multiple of 256, so the rows have no padding.
  EXPECT_EQ(read["row_pitch"], 7680);
  // State 4 is the render target state, in which the clear left the surface.
  EXPECT_EQ(read["state_before"], 4);
  // The read submits work of its own and takes the next fence value.
  EXPECT_EQ(read["read_fence"], fence + 1);
  // Has to stop the test on a mismatch, because the loop reads four bytes at a time up to this
  // size.
  ASSERT_EQ(bytes.size(), 1920u * 1080u * 4u);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    if (bytes[i] != 0xFF || bytes[i + 1] != 0 || bytes[i + 2] != 0 || bytes[i + 3] != 0xFF) {
      FAIL() << "pixel " << i / 4 << " is not red";
    }
  }
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{6, 8, 8, 0, 1, 1}, report));
  EXPECT_FALSE(backend_->ReadSurface(6, fence, bytes, width, height, report));
  EXPECT_EQ(Parse(report)["reason"], "native-read-surface-format");
  ReleaseList remaining;
  ASSERT_TRUE(backend_->ReleaseRemaining(remaining, report));
  // Surfaces that were never released are listed here, including 6, whose read was refused.
  EXPECT_EQ(remaining.surfaces, (std::vector<std::uint32_t>{5, 6}));
}

// The diagnostics' front-buffer readback and the frame trace's sampled
// levels through an engine over this backend.
TEST_F(D3D12Test, DiagnosticReadbacksThroughTheEngine) {
  // The factory ignores its first argument and passes the failure channel on to each backend it
  // makes.
  gpu::testing::ExpectDiagnosticReadbacks(0, [](std::uint8_t, std::shared_ptr<FailureChannel> failures) {
    return std::make_unique<Backend>(std::move(failures));
  });
}

}  // namespace
}  // namespace gpu::d3d12::test
