#include "gpu/d3d/constant_shadow.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vantor/byte_order.h"

namespace gpu {
namespace {

// The title's 256 float4 constants of one stage, big-endian as in the device.
struct GuestConstants {
  std::array<std::uint8_t, kConstantImageBytes> bytes{};
  void Set(std::size_t constant, float value) {
    for (std::size_t lane = 0; lane < 4; ++lane)
      vantor::store_and_swap<float>(bytes.data() + 16 * constant + 4 * lane, value + static_cast<float>(lane));
  }
};

float HostFloat(const std::uint8_t* at) {
  float value;
  std::memcpy(&value, at, 4);
  return value;
}

// The (first constant, count) headers of a delta.
std::vector<std::pair<std::uint16_t, std::uint16_t>> Records(const StorageBytes& delta) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> records;
  for (std::size_t at = 0; at + 4 <= delta.size();) {
    std::uint16_t first, count;
    std::memcpy(&first, delta.data() + at, 2);
    std::memcpy(&count, delta.data() + at + 2, 2);
    records.emplace_back(first, count);
    at += 4 + 16u * count;
  }
  return records;
}

std::uint32_t High(std::initializer_list<int> groups) {
  std::uint32_t word = 0;
  for (int g : groups) word |= 0x80000000u >> g;
  return word;
}

class ConstantShadowTest : public ::testing::Test {
 protected:
  ConstantShadowCounters counters;
  ConstantShadow shadow{&counters};
  GuestConstants guest;
  StorageBytes whole, delta;

  void Prime() {
    shadow.Update(guest.bytes.data(), 0, 0, false);
    shadow.TakeRequest(false, whole, delta);
  }
};

TEST_F(ConstantShadowTest, FirstUpdateCopiesEverythingAndGivesAWholeImage) {
  guest.Set(7, 2.0f);
  shadow.Update(guest.bytes.data(), 0, 0, false);
  EXPECT_EQ(shadow.version(), 1u);
  EXPECT_EQ(counters.full_refreshes.load(), 1u);
  shadow.TakeRequest(false, whole, delta);
  ASSERT_EQ(whole.size(), kConstantImageBytes);
  EXPECT_TRUE(delta.empty());
  EXPECT_EQ(HostFloat(whole.data() + 16 * 7 + 4), 3.0f);
  EXPECT_EQ(shadow.pending(), 0u);
  EXPECT_EQ(counters.whole_requests.load(), 1u);
}

TEST_F(ConstantShadowTest, DirtyGroupsBecomeRunsOfRecords) {
  struct Case {
    const char* name;
    std::vector<std::size_t> changed_constants;
    std::uint32_t first_word;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> records;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"group 0", {0}, High({0}), {{0, 4}}, 68},
      // Group 3 is dirty but unchanged: it splits the run.
      {"groups 1, 2, 5", {4, 8, 20}, High({1, 2, 3, 5}), {{4, 8}, {20, 4}}, 4 + 128 + 4 + 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstantShadow fresh(&counters);
    GuestConstants data;
    fresh.Update(data.bytes.data(), 0, 0, false);
    fresh.TakeRequest(false, whole, delta);
    for (std::size_t constant : c.changed_constants) data.Set(constant, 9.0f);
    const std::uint64_t version = fresh.version();
    fresh.Update(data.bytes.data(), c.first_word, 0, false);
    EXPECT_EQ(fresh.version(), version + 1);
    fresh.TakeRequest(false, whole, delta);
    EXPECT_TRUE(whole.empty());
    EXPECT_EQ(delta.size(), c.bytes);
    EXPECT_EQ(Records(delta), c.records);
    EXPECT_EQ(HostFloat(delta.data() + 4), 9.0f);
  }
}

TEST_F(ConstantShadowTest, EveryGroupPendingIsAWholeImageAndEqualDataIsNoChange) {
  Prime();
  shadow.Update(guest.bytes.data(), 0xFFFFFFFFu, 0xFFFFFFFFu, false);  // same data
  EXPECT_EQ(shadow.version(), 1u);
  EXPECT_EQ(shadow.pending(), 0u);
  shadow.TakeRequest(false, whole, delta);
  EXPECT_TRUE(whole.empty());
  EXPECT_TRUE(delta.empty());

  for (std::size_t constant = 0; constant < 256; constant += 4) guest.Set(constant, 5.0f);
  shadow.Update(guest.bytes.data(), 0xFFFFFFFFu, 0xFFFFFFFFu, false);
  EXPECT_EQ(shadow.pending(), ~std::uint64_t{0});
  shadow.TakeRequest(false, whole, delta);
  EXPECT_EQ(whole.size(), kConstantImageBytes);
  EXPECT_TRUE(delta.empty());
}

TEST_F(ConstantShadowTest, RestoreGivesASkippedRequestToTheNextDraw) {
  Prime();
  guest.Set(0, 4.0f);
  shadow.Update(guest.bytes.data(), High({0}), 0, false);
  const std::uint64_t before = shadow.pending();
  shadow.TakeRequest(false, whole, delta);
  const std::uint64_t delta_requests = counters.delta_requests.load();
  shadow.Restore(before, false, delta.size());
  EXPECT_EQ(counters.delta_requests.load(), delta_requests - 1);
  StorageBytes next_whole, next_delta;
  shadow.TakeRequest(false, next_whole, next_delta);
  EXPECT_EQ(next_delta, delta);
}

TEST(ConstantCarryTest, MergeFoldsCarriedRequestsIntoTheNextDraw) {
  const auto delta_of = [](std::uint16_t first, float value) {
    StorageBytes bytes(4 + 64);
    const std::uint16_t count = 4;
    std::memcpy(bytes.data(), &first, 2);
    std::memcpy(bytes.data() + 2, &count, 2);
    for (std::size_t i = 0; i < 16; ++i) std::memcpy(bytes.data() + 4 + 4 * i, &value, 4);
    return bytes;
  };
  StorageBytes image(kConstantImageBytes, 0);

  // A skipped draw's delta rides on a draw that changed nothing.
  ConstantCarry carry;
  StorageBytes whole, delta = delta_of(8, 1.0f);
  carry.Keep(whole, delta);
  StorageBytes next_whole, next_delta;
  carry.Merge(next_whole, next_delta);
  EXPECT_EQ(next_delta, delta_of(8, 1.0f));
  EXPECT_TRUE(carry.empty());

  // Carried deltas come before the draw's own.
  delta = delta_of(8, 1.0f);
  carry.Keep(whole, delta);
  next_delta = delta_of(0, 2.0f);
  carry.Merge(next_whole, next_delta);
  EXPECT_EQ(Records(next_delta), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{8, 4}, {0, 4}}));

  // The draw's own whole image supersedes a carried delta.
  delta = delta_of(8, 1.0f);
  carry.Keep(whole, delta);
  next_whole = image;
  next_delta.clear();
  carry.Merge(next_whole, next_delta);
  EXPECT_EQ(next_whole, image);
  EXPECT_TRUE(carry.empty());

  // A carried whole image takes the draw's delta and becomes the draw's.
  whole = image;
  delta.clear();
  carry.Keep(whole, delta);
  next_whole.clear();
  next_delta = delta_of(4, 3.0f);
  carry.Merge(next_whole, next_delta);
  ASSERT_EQ(next_whole.size(), kConstantImageBytes);
  EXPECT_TRUE(next_delta.empty());
  EXPECT_EQ(HostFloat(next_whole.data() + 16 * 4), 3.0f);
  EXPECT_EQ(HostFloat(next_whole.data()), 0.0f);
}

TEST(ConstantCarryTest, BadRecordsStopTheApplication) {
  struct Case {
    const char* name;
    std::uint16_t first, count;
    std::size_t data_bytes;
  };
  for (const Case& c : {Case{"count 0", 0, 0, 64}, Case{"past constant 256", 254, 4, 64},
                        Case{"data past the end", 0, 8, 64}}) {
    SCOPED_TRACE(c.name);
    StorageBytes delta(4 + c.data_bytes, 0xAB);
    std::memcpy(delta.data(), &c.first, 2);
    std::memcpy(delta.data() + 2, &c.count, 2);
    StorageBytes image(kConstantImageBytes, 0);
    ApplyConstantDelta(delta, image.data());
    EXPECT_EQ(image, StorageBytes(kConstantImageBytes, 0));
  }
}

}  // namespace
}  // namespace gpu

namespace gpu {
namespace {

TEST(StateShadowCountsTest, TheStopRecordCountsBothShadowsAndTheRenderStateCache) {
  const std::string body = StateShadowCounts();
  for (const char* member : {"\"constant_refreshes\":", "\"constant_versions\":[", "\"state_refreshes\":",
                             "\"state_reuses\":", "\"constant_delta_bytes\":"})
    EXPECT_NE(body.find(member), std::string::npos) << member << " in " << body;
}

}  // namespace
}  // namespace gpu
