// Guest vertex and index ranges: size limits, probation to hosted or dynamic,
// ring overlaps, idle eviction, page parts, refresh uploads and demotion.
#include "gpu/resources/guest_buffers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"
#include "gpu/resources/write_tracking.h"

namespace gpu {
namespace {

class GuestBuffers : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(memory_.LookupHeap(0xA0000000)->Alloc(0x100000, 0x10000, 3, 4, false, &guest_));
    // Clears the top three address bits to get the physical address the keys use: 0xA0010000
    // becomes 0x00010000. The offsets used by the tests stay inside the 1 MiB block.
    physical_ = guest_ & 0x1FFFFFFF;
    SweepBuffers(std::uint64_t{1} << 40);  // the registry is the process's: start empty
  }
  // Fills the range with a pattern seeded by `seed`.
  void Fill(std::uint32_t offset, std::uint32_t length, std::uint8_t seed) {
    std::uint8_t* at = memory_.TranslatePhysical(physical_ + offset);
    for (std::uint32_t i = 0; i < length; ++i) at[i] = static_cast<std::uint8_t>(seed + i * 31);
  }
  BufferKey Vertex(std::uint32_t offset, std::uint32_t size) { return {physical_ + offset, size, 0, 0, 0}; }
  bool Bind(const BufferKey& key, std::uint32_t needed, std::uint64_t swap) {
    binding_ = {};
    reason_.clear();
    return BindGuestBuffer(base(), key, needed, swap, binding_, reason_);
  }
  std::uint32_t guest_ = 0, physical_ = 0;
  BufferBinding binding_;
  std::string reason_;
};

TEST_F(GuestBuffers, RangeSizes) {
  struct Case {
    std::uint32_t size, needed;
    bool bound;
  };
  // 64 MiB is the largest size accepted and one byte more is refused. A need of 65 bytes from a
  // 64-byte range and an empty range fail with the same reason.
  const Case cases[] = {{0x4000000, 16, true}, {0x4000001, 16, false}, {64, 65, false}, {0, 0, false}};
  for (const Case& c : cases) {
    const BufferKey key{0x100000, c.size, 0, 0, 0};
    EXPECT_EQ(Bind(key, c.needed, 1), c.bound) << c.size << " " << reason_;
    EXPECT_EQ(reason_, c.bound ? "" : "buffer-range-size");
  }
}

TEST_F(GuestBuffers, ProbationHostsSameContentAndMarksChangingContentDynamic) {
  Fill(0, 0x2000, 1);
  const BufferKey steady = Vertex(0, 0x2000);
  // On probation only the 0x1800 bytes needed are bound, as an inline copy. Once the second swap
  // finds the same content, the whole 0x2000 range is hosted, so the bound size grows.
  ASSERT_TRUE(Bind(steady, 0x1800, 1));
  EXPECT_FALSE(binding_.hosted);
  EXPECT_EQ(binding_.size, 0x1800u);
  ASSERT_TRUE(Bind(steady, 0x1800, 2));  // same hash on another swap
  EXPECT_TRUE(binding_.hosted);
  EXPECT_EQ(binding_.size, 0x2000u);

  const BufferKey changing = Vertex(0x10000, 0x100);
  // A new seed each swap gives three different contents, which is enough to mark the entry
  // dynamic.
  for (std::uint64_t swap = 1; swap <= 3; ++swap) {
    Fill(0x10000, 0x100, static_cast<std::uint8_t>(swap));
    ASSERT_TRUE(Bind(changing, 0x100, swap));
    EXPECT_FALSE(binding_.hosted);
  }
  EXPECT_TRUE(AcquireBufferEntry(changing)->dynamic);
  // The same bytes as at swap 3, which would host a range still on probation.
  Fill(0x10000, 0x100, 3);
  ASSERT_TRUE(Bind(changing, 0x100, 4));
  EXPECT_FALSE(binding_.hosted);  // dynamic for good

  // A small index range is answered from the hashed bytes.
  const std::uint16_t indices[] = {0, 1, 2, 0, 2, 9};
  std::memcpy(memory_.TranslatePhysical(physical_ + 0x20000), indices, sizeof(indices));
  ASSERT_TRUE(Bind({physical_ + 0x20000, 12, 0, 1, 0}, 12, 1));
  EXPECT_EQ(binding_.max_index, 9u);
  EXPECT_EQ(binding_.bytes.size(), 12u);
}

TEST_F(GuestBuffers, FirstSightHostsOutsideTheRings) {
  // The title's ring pointers and the two ring objects they name.
  std::uint32_t page = 0x82C21000;
  ASSERT_TRUE(memory_.LookupHeap(page)->AllocFixed(page, 0x1000, 0x1000, 3, 4));
  // Two 32-byte ring objects share the block: the word at 24 holds a ring's start as a guest
  // address, the one at 28 its length.
  const std::uint32_t objects = memory_.SystemHeapAlloc(64, 32);
  const auto store = [&](std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  };
  store(0x82C218C8, objects);
  store(objects + 24, guest_ + 0x40000);
  store(objects + 28, 0x1000);
  store(0x82C21904, objects + 32);
  store(objects + 32 + 24, guest_ + 0x50000);
  store(objects + 32 + 28, 0x1000);
  Fill(0x3F000, 0x1000, 5);
  Fill(0x40800, 0x100, 5);
  // The rings are read once per swap: a swap no other run of this test used.
  static std::uint64_t swap = 1000;
  ++swap;
  // 0x3F000 + 0x1000 is 0x40000, the ring's first byte, so the end is exclusive and the two do not
  // overlap. With the rings known, the first bind already hosts.
  ASSERT_TRUE(Bind(Vertex(0x3F000, 0x1000), 0x1000, swap));  // ends where a ring starts
  EXPECT_TRUE(binding_.hosted);
  ASSERT_TRUE(Bind(Vertex(0x40800, 0x100), 0x100, swap));  // inside a ring
  EXPECT_FALSE(binding_.hosted);
  EXPECT_TRUE(AcquireBufferEntry(Vertex(0x40800, 0x100))->dynamic);
  EXPECT_NE(BufferCounts().find(fmt::format("\"rings\":[[{},4096]", physical_ + 0x40000)), std::string::npos)
      << BufferCounts();
}

TEST_F(GuestBuffers, IdleEntriesLeaveAtTheFourthSwapSweep) {
  const BufferKey key = Vertex(0x30000, 64);
  Fill(0x30000, 64, 1);
  ASSERT_TRUE(Bind(key, 64, 4));
  ASSERT_TRUE(Bind(key, 64, 5));
  ASSERT_TRUE(binding_.hosted);
  const std::uint64_t host_key = binding_.host_key;
  // Holding the entry keeps its address from being reused after eviction, so a different pointer
  // from Acquire proves a new entry.
  const std::shared_ptr<BufferEntry> held = AcquireBufferEntry(key);
  // Counted from swap 4, the entry is 16 swaps idle at 20 and 19 at 23, and stays both times; at
  // 24 it is 20 swaps idle and goes.
  held->last_use = 4;
  // The registry is the process's, so the entry itself tells whether it stayed.
  SweepBuffers(20);
  EXPECT_EQ(Buffers().Acquire(key).get(), held.get());
  SweepBuffers(23);
  EXPECT_EQ(Buffers().Acquire(key).get(), held.get());
  SweepBuffers(24);
  EXPECT_NE(Buffers().Acquire(key).get(), held.get());
  // The release travels through the dispatcher, so it is drained before the backend's calls are
  // counted.
  Drain();
  EXPECT_EQ(script_->Count("ReleaseBuffer:" + std::to_string(host_key)), 1u);
}

TEST_F(GuestBuffers, PagePartsAndByteOrders) {
  BufferEntry entry;
  entry.key = {0x1000, 4097, 0, 0, 0};
  std::vector<std::uint64_t> hashes;
  // Hashes follow the 4 KiB pages of the address: 4097 bytes from 0x1000 reach one byte into a
  // second page, while the single byte at 0x1FFF stays in one.
  HashPages(entry, 4097, std::vector<std::uint8_t>(4097), hashes);
  EXPECT_EQ(hashes.size(), 2u);
  entry.key = {0x1FFF, 1, 0, 0, 0};
  HashPages(entry, 1, std::vector<std::uint8_t>(1), hashes);
  EXPECT_EQ(hashes.size(), 1u);

  Fill(0, 6, 0);
  std::vector<std::uint8_t> bytes;
  // Byte order 2 reverses each whole 4-byte word; the two bytes left over are copied as they are.
  ASSERT_TRUE(ReadGuestRange(base(), {physical_, 6, 2, 0, 0}, 0, 6, bytes));
  const std::uint8_t* raw = memory_.TranslatePhysical(physical_);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{raw[3], raw[2], raw[1], raw[0], raw[4], raw[5]}));
  // Byte order 4 is refused. Next, offset 2 plus 5 bytes exceeds the range of 6, and 0x1FFFFFFC +
  // 8 ends past the 0x20000000 bytes of physical memory.
  EXPECT_FALSE(ReadGuestRange(base(), {physical_, 6, 4, 0, 0}, 0, 6, bytes));
  EXPECT_FALSE(ReadGuestRange(base(), {physical_, 6, 0, 0, 0}, 2, 5, bytes));
  EXPECT_FALSE(ReadGuestRange(base(), {0x1FFFFFFC, 8, 0, 0, 0}, 0, 8, bytes));
}

TEST_F(GuestBuffers, RefreshUploadsChangedPagesThenDemotes) {
  const BufferKey key = Vertex(0x60000, 0x3000);
  Fill(0x60000, 0x3000, 1);
  ASSERT_TRUE(Bind(key, 0x3000, 1));
  ASSERT_TRUE(Bind(key, 0x3000, 2));
  ASSERT_TRUE(binding_.hosted);
  const std::uint64_t refreshes = BufferStatistics().refreshes;
  const std::uint64_t unchanged = BufferStatistics().unchanged_refreshes;

  NoteGuestWrites(physical_ + 0x61000, 4);  // written, same bytes
  ASSERT_TRUE(Bind(key, 0x3000, 3));
  EXPECT_EQ(BufferStatistics().refreshes, refreshes + 1);
  EXPECT_EQ(BufferStatistics().unchanged_refreshes, unchanged + 1);

  // Four changed bytes at range offset 0x1000 send that whole page. The earlier notice with equal
  // bytes sent nothing, which leaves two uploads: the full one at hosting and this one.
  Fill(0x61000, 4, 9);
  NoteGuestWrites(physical_ + 0x61000, 4);
  ASSERT_TRUE(Bind(key, 0x3000, 4));
  EXPECT_TRUE(binding_.hosted);
  Drain();
  {
    std::lock_guard lock(script_->mutex);
    ASSERT_EQ(script_->buffer_uploads.size(), 2u);
    const BufferUpload& partial = script_->buffer_uploads[1];
    ASSERT_EQ(partial.ranges.size(), 1u);
    EXPECT_EQ(partial.ranges[0].offset, 0x1000u);
    EXPECT_EQ(partial.ranges[0].bytes.size(), 0x1000u);
    EXPECT_EQ(partial.size, 0x3000u);
    EXPECT_GT(partial.version, script_->buffer_uploads[0].version);
  }
  // A second refresh with changed content demotes the entry, although it touches another page.
  Fill(0x62000, 4, 11);
  NoteGuestWrites(physical_ + 0x62000, 4);
  ASSERT_TRUE(Bind(key, 0x3000, 5));
  EXPECT_FALSE(binding_.hosted);  // demoted: copied inline
  EXPECT_TRUE(AcquireBufferEntry(key)->dynamic);
}

TEST_F(GuestBuffers, WithoutDispatcherHostingIsUnproved) {
  Unpublish();
  Fill(0x70000, 64, 1);
  const BufferKey key = Vertex(0x70000, 64);
  ASSERT_TRUE(Bind(key, 64, 1));
  // The first bind copies inline and needs no dispatcher. This one would host the unchanged range,
  // and with nowhere to send the upload it fails instead of falling back to a copy.
  EXPECT_FALSE(Bind(key, 64, 2));
  EXPECT_EQ(reason_, "buffer-upload-unproved");
}

TEST_F(GuestBuffers, DestroyingABufferForgetsRangesStartingAtItsBase) {
  Fill(0x80000, 0x100, 1);
  // Two sizes share the base 0x80000 and are forgotten together; the range at 0x80040 lies inside
  // the buffer but starts elsewhere, so the count is 2.
  ASSERT_TRUE(Bind(Vertex(0x80000, 0x100), 16, 1));
  ASSERT_TRUE(Bind(Vertex(0x80000, 0x80), 16, 1));
  ASSERT_TRUE(Bind(Vertex(0x80040, 0x40), 16, 1));
  const std::uint32_t header = memory_.SystemHeapAlloc(64, 32);
  vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(header), 1);
  vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(header + 24), guest_ + 0x80000);
  EXPECT_EQ(ForgetBufferHeader(base(), header), 2u);
  vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(header), 3);  // a texture
  EXPECT_EQ(ForgetBufferHeader(base(), header), 0u);
}

}  // namespace
}  // namespace gpu
