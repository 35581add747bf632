/*
 * Checks ReadableRange against memory whose layout the test controls: a readable page, one without
 * access and another readable page. The fixture maps and unmaps the block, and the tests compare
 * the reported bounds with the page borders.
 */
#include "platform/memory_query.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quenmark::platform {
namespace {

class PlatformReadableRange : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Three pages: readable, guard (no access), readable.
    void* block = ::mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    base_ = reinterpret_cast<std::uintptr_t>(block);
    ASSERT_EQ(::mprotect(reinterpret_cast<void*>(base_ + page_), page_, PROT_NONE), 0);
  }
  void TearDown() override {
    // Zero means there is nothing to unmap, either because mapping failed or because the test did
    // it.
    if (base_) ::munmap(reinterpret_cast<void*>(base_), 3 * page_);
  }
  std::size_t page_ = 0;
  std::uintptr_t base_ = 0;
};

TEST_F(PlatformReadableRange, AccessibleRegionsAndTheirBounds) {
  std::uintptr_t first = 0;
  std::uintptr_t end = 0;
  ASSERT_TRUE(ReadableRange(base_ + 16, first, end));
  // Not an exact match, since a readable mapping directly below may count as the same region.
  EXPECT_LE(first, base_);
  EXPECT_EQ(end, base_ + page_);  // the guard page splits the region

  // The last byte of the third page; its region must start right after the guard page.
  ASSERT_TRUE(ReadableRange(base_ + 2 * page_ + page_ - 1, first, end));
  EXPECT_EQ(first, base_ + 2 * page_);

  int on_stack = 0;
  const auto stack_address = reinterpret_cast<std::uintptr_t>(&on_stack);
  ASSERT_TRUE(ReadableRange(stack_address, first, end));
  EXPECT_LE(first, stack_address);
  EXPECT_GT(end, stack_address);

  // Code of this program (execute access) qualifies as well.
  const auto code = reinterpret_cast<std::uintptr_t>(&ReadableRange);
  EXPECT_TRUE(ReadableRange(code, first, end));
}

TEST_F(PlatformReadableRange, GuardUnmappedAndNullAddressesAreRefused) {
  // Distinct starting values reveal any write to the outputs by a refused call.
  std::uintptr_t first = 1;
  std::uintptr_t end = 2;
  EXPECT_FALSE(ReadableRange(base_ + page_ + 8, first, end));
  EXPECT_FALSE(ReadableRange(0, first, end));
  ASSERT_EQ(::munmap(reinterpret_cast<void*>(base_ + 2 * page_), page_), 0);
  EXPECT_FALSE(ReadableRange(base_ + 2 * page_, first, end));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(end, 2u);
  ::munmap(reinterpret_cast<void*>(base_), 2 * page_);
  // Keeps TearDown from unmapping addresses that may have been reused.
  base_ = 0;
}

}  // namespace
}  // namespace quenmark::platform
