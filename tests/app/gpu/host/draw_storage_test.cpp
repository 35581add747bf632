#include "gpu/host/draw_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "gpu/host/draw_request.h"

namespace gpu {
namespace {

using detail::DefaultDrawStoragePool;
using detail::DefaultDrawStorageUpstream;
using detail::DrawStorageClass;
using detail::ThreadDrawStorageCounts;

TEST(DrawStorageTest, SizeClasses) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 0}, {64, 0}, {65, 1}, {128, 1}, {129, 2}, {4096, 6}, {4097, 7}, {16384, 8}};
  for (const auto& [bytes, size_class] : cases) EXPECT_EQ(DrawStorageClass(bytes), size_class) << bytes;
}

TEST(DrawStorageTest, LargeBlocksGoToTheUpstreamAndSmallOnesToTheirClass) {
  auto& upstream = DefaultDrawStorageUpstream();
  const auto before = upstream.Allocations();
  void* large = AllocateDrawStorage(16385);
  EXPECT_EQ(upstream.Allocations(), before + 1);
  const auto outstanding = upstream.OutstandingBytes();
  FreeDrawStorage(large, 16385);
  EXPECT_EQ(upstream.OutstandingBytes(), outstanding - 16385);

  // The first small block of a class cuts a slab of 64 blocks in address order.
  void* first = AllocateDrawStorage(65);
  void* second = AllocateDrawStorage(100);
  EXPECT_EQ(static_cast<char*>(second) - static_cast<char*>(first), 128);
  EXPECT_EQ(ThreadDrawStorageCounts(1).current, 62);
  FreeDrawStorage(second, 100);
  FreeDrawStorage(first, 65);
  EXPECT_EQ(ThreadDrawStorageCounts(1).current, 64);
}

TEST(DrawStorageTest, TasksLiveInTheirSizeClass) {
  struct Base {
    virtual ~Base() = default;
  };
  struct Task final : Base, DrawStorageAllocated<Task> {
    char payload[200];  // with the vtable pointer: class 2 (256 bytes)
  };
  std::unique_ptr<Base> task(new Task);
  const auto held = ThreadDrawStorageCounts(2).current;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(task.get()) % 8, 0u);
  task.reset();
  EXPECT_EQ(ThreadDrawStorageCounts(2).current, held + 1);
}

TEST(DrawStorageTest, FullListsMoveToTheSpareAndThenToThePool) {
  constexpr std::size_t kClass = 5;  // 2048 bytes
  std::vector<void*> blocks;
  for (int i = 0; i < 129; ++i) blocks.push_back(AllocateDrawStorage(2000));
  // A fresh thread frees them all, so its own lists start empty.
  std::thread([&] {
    for (int i = 0; i < 64; ++i) FreeDrawStorage(blocks[static_cast<std::size_t>(i)], 2000);
    EXPECT_EQ(ThreadDrawStorageCounts(kClass).current, 64);
    EXPECT_EQ(ThreadDrawStorageCounts(kClass).spare, 0);
    FreeDrawStorage(blocks[64], 2000);  // the 65th: the 64 earlier blocks become the spare batch
    EXPECT_EQ(ThreadDrawStorageCounts(kClass).current, 1);
    EXPECT_EQ(ThreadDrawStorageCounts(kClass).spare, 64);
    for (int i = 65; i < 128; ++i) FreeDrawStorage(blocks[static_cast<std::size_t>(i)], 2000);
    const std::size_t pooled = DefaultDrawStoragePool().BatchCount(kClass);
    FreeDrawStorage(blocks[128], 2000);  // the 129th: the oldest batch goes to the pool
    EXPECT_EQ(DefaultDrawStoragePool().BatchCount(kClass), pooled + 1);
    EXPECT_EQ(ThreadDrawStorageCounts(kClass).current, 1);
    EXPECT_EQ(ThreadDrawStorageCounts(kClass).spare, 64);
  }).join();
  // At its exit the thread handed its current and spare lists to the pool too.
  const std::size_t pooled = DefaultDrawStoragePool().BatchCount(kClass);
  EXPECT_GE(pooled, 3u);
  // An empty list here refills from the pool's last batch before cutting a new slab.
  const auto allocations = DefaultDrawStorageUpstream().Allocations();
  std::thread([&] {
    void* block = AllocateDrawStorage(2000);
    EXPECT_EQ(DefaultDrawStoragePool().BatchCount(kClass), pooled - 1);
    FreeDrawStorage(block, 2000);
  }).join();
  EXPECT_EQ(DefaultDrawStorageUpstream().Allocations(), allocations);
}

TEST(DrawStorageTest, EachPoolKeepsItsOwnListsSlabsAndThreadCaches) {
  constexpr std::size_t kClass = 3;  // 512 bytes
  detail::DrawStorageUpstream upstream;
  const std::size_t default_pooled = DefaultDrawStoragePool().BatchCount(kClass);
  {
    detail::DrawStoragePool pool(&upstream);
    EXPECT_EQ(pool.BatchCount(0), 0u);
    std::vector<void*> blocks;
    for (int i = 0; i < 129; ++i) blocks.push_back(AllocateDrawStorage(pool, 500, 1));
    // Two 64-block slabs and one more from this pool's own upstream.
    EXPECT_EQ(upstream.Allocations(), 3u);
    EXPECT_EQ(upstream.OutstandingBytes(), 3u * 64 * 512);
    EXPECT_EQ(detail::ThreadDrawStorageCounts(pool, kClass).current, 63);
    // Freed on another thread through the pool they came from: they return to
    // that pool's lists, not to the process-wide pool.
    std::thread([&] {
      for (void* block : blocks) FreeDrawStorage(pool, block, 500, 1);
      EXPECT_EQ(detail::ThreadDrawStorageCounts(pool, kClass).current, 1);
      EXPECT_EQ(detail::ThreadDrawStorageCounts(pool, kClass).spare, 64);
      EXPECT_EQ(pool.BatchCount(kClass), 1u);
    }).join();
    EXPECT_EQ(pool.BatchCount(kClass), 3u);
    EXPECT_EQ(DefaultDrawStoragePool().BatchCount(kClass), default_pooled);
    // The process-wide pool's cache on this thread is untouched by the other pool.
    void* block = AllocateDrawStorage(500);
    FreeDrawStorage(block, 500);
    EXPECT_EQ(upstream.Allocations(), 3u);
  }
  // The destroyed pool gave its slabs back; this thread's cache for it was dropped.
  EXPECT_EQ(upstream.OutstandingBytes(), 0u);
  detail::DrawStoragePool second(&upstream);
  void* block = AllocateDrawStorage(second, 500, 1);
  EXPECT_EQ(detail::ThreadDrawStorageCounts(second, kClass).current, 63);
  FreeDrawStorage(second, block, 500, 1);
}

TEST(DrawStorageTest, RequestArraysTravelAcrossThreadsAndMoveWithTheRequest) {
  DrawRequest request;
  request.vertex_constants.assign(4096, 0xAB);
  request.pixel_constant_deltas.assign(20, 1);
  const auto* data = request.vertex_constants.data();
  DrawRequest moved(std::move(request));
  EXPECT_EQ(moved.vertex_constants.data(), data);
  EXPECT_TRUE(request.vertex_constants.empty());  // NOLINT(bugprone-use-after-move)
  std::thread([owned = std::move(moved)]() mutable { DrawRequest gone(std::move(owned)); }).join();
}

// The one copy a request has: its own constant arrays and textures, the same
// compiled shader modules; changing the copy leaves the original alone.
TEST(DrawStorageTest, CopyOwnsItsArraysAndSharesTheModules) {
  DrawRequest request;
  request.vertex_shader.module = std::make_shared<const std::vector<std::uint8_t>>(8, 1);
  request.pixel_shader.module = std::make_shared<const std::vector<std::uint8_t>>(8, 2);
  request.vertex_constants.assign(4096, 0xAB);
  request.textures.resize(1);
  request.textures[0].subresources = {{1, 2, 3}};
  request.index_count = 96;
  request.SetBlockWord(kBlockSwapMask, 7);
  DrawRequest copy = request.Copy();
  EXPECT_EQ(copy.vertex_shader.module, request.vertex_shader.module);
  EXPECT_EQ(copy.pixel_shader.module, request.pixel_shader.module);
  EXPECT_NE(copy.vertex_constants.data(), request.vertex_constants.data());
  EXPECT_EQ(copy.vertex_constants, request.vertex_constants);
  EXPECT_EQ(copy.index_count, 96u);
  EXPECT_EQ(copy.BlockWord(kBlockSwapMask), 7u);
  copy.vertex_constants[3] = 0;
  copy.textures[0].subresources[0][0] = 9;
  EXPECT_EQ(request.vertex_constants[3], 0xAB);
  EXPECT_EQ(request.textures[0].subresources[0][0], 1);
}

}  // namespace
}  // namespace gpu
