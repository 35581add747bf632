// The guest resource registry and the texture lock registry.
#include "gpu/resources/resource_registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

// Exercises the two tables that track guest resources: one keyed by header address with a
// generation per incarnation, and one that records texture locks and resolve targets under a
// version number. Most tests build their own table, so the expected generations and counts start
// from zero. The counts of the whole process are read in a child process instead, and the last
// test checks which guest format fields are reported as uncovered.
constexpr std::array<std::uint32_t, 8> kArgs = {1280, 256, 0, 2, 0, 0, 0, 0};

TEST(ResourceRegistry, GenerationsAndReleases) {
  gpu::ResourceRegistry registry;
  const std::uint64_t first = registry.Add(0x1000, 0, true, kArgs);
  EXPECT_EQ(first, 1u);
  // The refused call still uses up generation 2, which is why 0x2000 gets 3 below. It leaves the
  // live entry's kind at 0 and is not counted in textures_created.
  EXPECT_EQ(registry.Add(0x1000, 1, false, {}), 0u);  // live key: refused, generation used
  gpu::ResourceEntry entry;
  ASSERT_TRUE(registry.Find(0x1000, entry));
  EXPECT_EQ(entry.kind, 0u);
  EXPECT_EQ(registry.Add(0x2000, 1, false, {}), first + 2);
  EXPECT_EQ(registry.SampleCount(0x1000), 4u);
  EXPECT_EQ(registry.SampleCount(0x2000), 1u);
  EXPECT_EQ(registry.SampleCount(0x3000), 0u);

  ASSERT_TRUE(registry.Release(0x1000, first, entry));
  const std::uint64_t again = registry.Add(0x1000, 0, false, {});
  // Release needs the current generation as well as the header. A holder of generation 1 therefore
  // cannot remove the entry that was registered later at the same address.
  EXPECT_FALSE(registry.Release(0x1000, first, entry));  // an old incarnation
  EXPECT_TRUE(registry.Find(0x1000, entry));
  EXPECT_EQ(entry.generation, again);
  EXPECT_EQ(registry.HeadersOfKind(1), std::vector<std::uint32_t>{0x2000});
  EXPECT_EQ(registry.HeadersOfKind(0), std::vector<std::uint32_t>{0x1000});
  EXPECT_EQ(registry.Stats(),
            "\"live\":2,\"textures_created\":1,\"surfaces_created\":2,\"textures_released\":0,"
            "\"surfaces_released\":1,\"live_host_surfaces\":0");
}

TEST(ResourceRegistry, HeadersKeepCreationOrder) {
  gpu::ResourceRegistry registry;
  for (const std::uint32_t header : {0x9000u, 0x1000u, 0x5000u, 0x3000u}) {
    registry.Add(header, 1, false, {});
  }
  gpu::ResourceEntry entry;
  ASSERT_TRUE(registry.Find(0x1000, entry));
  registry.Release(0x1000, entry.generation, entry);
  // Adding a released header again puts it last. It neither returns to its old second place nor
  // sorts by address.
  registry.Add(0x1000, 1, false, {});
  EXPECT_EQ(registry.HeadersOfKind(1), (std::vector<std::uint32_t>{0x9000, 0x5000, 0x3000, 0x1000}));
}

TEST(ResourceRegistry, ConcurrentAddsOfOneHeaderRegisterOnce) {
  gpu::ResourceRegistry registry;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Comparing with 0 turns each result into 0 or 1, so the sum counts the threads whose
    // registration was accepted. The seven refused calls must not raise the host surface count
    // either.
    threads.emplace_back([&] { added += registry.Add(0x4000, 0, true, {}) != 0; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_NE(registry.Stats().find("\"live_host_surfaces\":1"), std::string::npos);
}

TEST(TextureLockRegistry, VersionsLocksAndForgets) {
  gpu::TextureLockRegistry locks;
  // Forgetting an unknown header is counted, but it leaves the version at 0 because no resolve was
  // dropped.
  locks.Forget(0x1000);
  EXPECT_EQ(locks.ForgetCount(0x1000), 1u);
  EXPECT_EQ(locks.Version(), 0u);

  EXPECT_EQ(locks.NoteLock(0x1000), 1u);
  EXPECT_EQ(locks.NoteLock(0x1000), 2u);
  locks.NoteResolved(0x1000, 0x00110000);
  // Repeating the same header and base is no change, so the version stays at 1. Locks do not move
  // it either.
  locks.NoteResolved(0x1000, 0x00110000);
  EXPECT_EQ(locks.Version(), 1u);
  EXPECT_TRUE(locks.IsResolved(0x1000));
  EXPECT_EQ(locks.ResolvedHeaderAt(0x00110000), 0x1000u);
  locks.NoteResolved(0x2000, 0x00110000);  // another header at the base
  EXPECT_EQ(locks.Version(), 2u);
  locks.NoteResolved(0x1000, 0x00220000);  // a new base for a resolved header
  EXPECT_EQ(locks.Version(), 3u);
  EXPECT_EQ(locks.Stats(), "\"texture_locks\":2,\"locked_headers\":1,\"resolved_headers\":2");

  // This drops a resolved header, so the version goes from 3 to 4. The other header keeps its
  // base, and the total of locks stays at 2 while the locked headers fall to 0.
  locks.Forget(0x1000);
  EXPECT_EQ(locks.Version(), 4u);
  EXPECT_EQ(locks.ForgetCount(0x1000), 2u);
  EXPECT_EQ(locks.ResolvedHeaderAt(0x00220000), 0u);
  EXPECT_EQ(locks.ResolvedHeaderAt(0x00110000), 0x2000u);
  EXPECT_EQ(locks.Stats(), "\"texture_locks\":2,\"locked_headers\":0,\"resolved_headers\":1");
}

// Other tests register headers, so the empty process is a fresh one.
TEST(ResourceRegistry, CountsOnAnEmptyProcess) {
  // The threadsafe style starts the test binary again for the child, so registrations made earlier
  // in the parent are absent there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fputs(gpu::ResourceCounts().c_str(), stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\"live\":0,\"textures_created\":0,\"surfaces_created\":0,\"textures_released\":0,"
      "\"surfaces_released\":0,\"live_host_surfaces\":0,\"texture_locks\":0,"
      "\"locked_headers\":0,\"resolved_headers\":0$");
}

TEST(ResourceRegistry, FormatFields) {
  struct Case {
    std::uint32_t format, color_info;
    const char* field;  // empty: covered
  };
  // Each row after the first changes one field of an accepted pair, so the name returned can come
  // from that field alone.
  const Case cases[] = {
      {6, 0, ""},
      {7, 0, "D3DFORMAT.texture_format"},
      {6 | (3u << 13), 0, "D3DFORMAT.sign_gamma"},
      {6 | (1u << 9), 0, "D3DFORMAT.sign"},
      {6 | (1u << 17), 0, "D3DFORMAT.num_format"},
      {6, 1u << 16, "RB_COLOR_INFO.color_format_gamma"},
      {6, 2u << 16, "RB_COLOR_INFO.color_format"},
      {6, 1u << 20, "RB_COLOR_INFO.color_exp_bias"},
  };
  for (const Case& c : cases) {
    const auto field = gpu::GuestFormatField(c.format, c.color_info);
    // An empty optional means covered and becomes the empty string. Building a std::string makes
    // the comparison one of contents, not of pointers.
    EXPECT_EQ(std::string(field.value_or("")), c.field) << c.format << " " << c.color_info;
  }
  EXPECT_TRUE(gpu::IsDepthFormat(22));
  EXPECT_TRUE(gpu::IsDepthFormat(23 | 0x100));
  EXPECT_FALSE(gpu::IsDepthFormat(6));
}

}  // namespace
