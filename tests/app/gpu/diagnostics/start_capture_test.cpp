/*
 * Checks what the start capture takes out of guest memory: a plain range, the 256 KiB atlas region
 * and the two bound shaders. Two models of guest memory work side by side. Physical addresses
 * resolve in a sparse mapping whose base is handed to the capture calls, while guest objects such
 * as the shader bindings are stored in Pages and reached through the ReadPages callback. The
 * capture tests clear Pages before they rely on its contents.
 */
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>

#include "digest/sha256.h"
#include "gpu/diagnostics/start_capture.h"
#include "gpu/diagnostics/start_probe.h"
#include "guest_pages.h"

namespace {

using gpu::testing::Pages;
using gpu::testing::ReadPages;

// The guest base with the physical view 4 GiB above it: reserved untouched,
// only its last 512 KiB mapped.
class PhysicalView {
 public:
  // The whole span is reserved without access, so a read below the mapped tail faults instead of
  // quietly returning zeros. The tail is 0x20000000 - 0x1FF80000 = 0x80000 bytes and ends exactly
  // at the 512 MiB limit. If either system call fails, ok() stays false.
  PhysicalView() {
    reserved_ = mmap(nullptr, kSpan, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved_ == MAP_FAILED) return;
    tail_ = base() + 0x100000000ull + kTailStart;
    ok_ = mprotect(tail_, 0x20000000 - kTailStart, PROT_READ | PROT_WRITE) == 0;
  }
  ~PhysicalView() {
    if (reserved_ != MAP_FAILED) munmap(reserved_, kSpan);
  }
  bool ok() const { return ok_; }
  std::uint8_t* base() const { return static_cast<std::uint8_t*>(reserved_); }
  // Takes a physical address from 0x1FF80000 to 0x1FFFFFFF. Nothing checks this: a lower one wraps
  // the unsigned subtraction and lands far outside the tail.
  std::uint8_t& At(std::uint32_t physical) { return tail_[physical - kTailStart]; }

 private:
  static constexpr std::size_t kSpan = 0x120000000ull;
  static constexpr std::uint32_t kTailStart = 0x1FF80000;
  void* reserved_ = MAP_FAILED;
  std::uint8_t* tail_ = nullptr;
  bool ok_ = false;
};

TEST(StartCapture, CopiesOfGuestPhysicalMemoryStayInsideIt) {
  PhysicalView view;
  ASSERT_TRUE(view.ok());
  for (std::uint32_t i = 0; i < 16; ++i) view.At(0x1FFFFFF0 + i) = static_cast<std::uint8_t>(i + 1);
  // 0x1FFFFFF0 + 0x10 is exactly 0x20000000, so the last byte still fits. One byte more must give
  // an empty result, not a shortened copy.
  const std::vector<std::uint8_t> copy = gpu::CopyGuestRange(view.base(), 0x1FFFFFF0, 0x10);
  ASSERT_EQ(copy.size(), 16u);
  EXPECT_EQ(copy[0], 1);
  EXPECT_EQ(copy[15], 16);
  EXPECT_TRUE(gpu::CopyGuestRange(view.base(), 0x1FFFFFF0, 0x11).empty());
}

// The atlas region follows fetch constant 0 word 1: its page, 256 KiB, only
// while that fits below 512 MiB.
TEST(StartCapture, TheAtlasRegionIsCopiedBeforeAndComparedAfter) {
  PhysicalView view;
  ASSERT_TRUE(view.ok());
  Pages().Clear();
  for (std::uint32_t i = 0; i < gpu::kStartStagingBytes; ++i) view.At(0x1FFC0000 + i) = static_cast<std::uint8_t>(i * 7);
  struct Case {
    std::uint32_t word1;
    std::uint32_t address;
    bool whole;
  };
  // The low bits of word 1 do not count: 0x1FFC0002 gives 0x1FFC0000, and 0x40000 bytes from there
  // end at 0x20000000. One page higher they would end at 0x20001000, so nothing is copied, yet the
  // address is still recorded.
  for (const Case& c : {Case{0x1FFC0002, 0x1FFC0000, true}, Case{0x1FFC1002, 0x1FFC1000, false},
                        Case{0x3FFC0002, 0x3FFC0000, false}}) {
    SCOPED_TRACE(c.word1);
    gpu::StartScene scene;
    scene.loaded = true;
    scene.fetch_words[1] = c.word1;
    gpu::StartCapture capture;
    gpu::CaptureStartDraw(view.base(), scene, capture, ReadPages);
    EXPECT_EQ(capture.staging_address, c.address);
    EXPECT_EQ(capture.staging_ok, c.whole);
    EXPECT_EQ(capture.staging_stable, c.whole);
    EXPECT_EQ(capture.staging_sha256,
              c.whole ? gpu::Sha256Hex(&view.At(0x1FFC0000), gpu::kStartStagingBytes) : std::string());
    EXPECT_FALSE(capture.scene_before.loaded);  // no device object in this guest
    gpu::CaptureStartOccurrence(view.base(), capture, ReadPages);
    EXPECT_EQ(capture.staging_unchanged, c.whole);
    if (c.whole) {
      // A single flipped bit must show up as a change; flipping it back restores the pattern for
      // the next case.
      view.At(0x1FFC0000 + 100) ^= 1;
      gpu::CaptureStartOccurrence(view.base(), capture, ReadPages);
      EXPECT_FALSE(capture.staging_unchanged);
      view.At(0x1FFC0000 + 100) ^= 1;
    }
  }
  // A scene that did not load leaves the capture as it was.
  gpu::StartCapture capture;
  gpu::CaptureStartDraw(view.base(), gpu::StartScene{}, capture, ReadPages);
  EXPECT_EQ(capture.staging_address, 0u);
  EXPECT_FALSE(capture.staging_ok);
}

// The bound shaders are read twice from the scene's two bindings, pixel first.
TEST(StartCapture, ReadsTheBoundShadersTwiceBeforeTheDraw) {
  PhysicalView view;
  ASSERT_TRUE(view.ok());
  constexpr std::uint32_t kPixel = 0x40030000, kVertex = 0x40031000;
  Pages().Clear();
  // Pixel object: code base at +0x18, container at +0x28, metadata 0x40 into it.
  Pages().StoreWord(kPixel + 0x18, 0x1FFF0000);
  // 0x40 is 0x28 + 0x18, so this word lies within the container and holds the metadata offset. The
  // metadata words 0x10 and 8 then place eight code bytes at 0x1FFF0000 + 0x10.
  Pages().StoreWord(kPixel + 0x40, 0x40);
  Pages().StoreWords(kPixel + 0x28, {0x102A1100, 0x80, 0x100});
  Pages().StoreWords(kPixel + 0x28 + 0x40, {0x10, 8});
  for (std::uint32_t i = 0; i < 8; ++i) view.At(0x1FFF0010 + i) = static_cast<std::uint8_t>(0xA0 + i);
  Pages().Touch(kVertex);  // an empty vertex object: not read
  gpu::StartScene scene;
  scene.loaded = true;
  scene.shader_bindings = {kPixel, kVertex};
  scene.fetch_words[1] = 0x1FFC0002;
  gpu::StartCapture capture;
  gpu::CaptureStartDraw(view.base(), scene, capture, ReadPages);
  for (const auto* shaders : {&capture.shaders_before, &capture.shaders_before_again}) {
    EXPECT_TRUE((*shaders)[0].read);
    EXPECT_EQ((*shaders)[0].physical, 0x1FFF0010u);
    EXPECT_FALSE((*shaders)[1].read);
    // A shader that was not read still reports its binding.
    EXPECT_EQ((*shaders)[1].binding, kVertex);
  }
  const auto json = nlohmann::json::parse(gpu::StartShaderReadJson(capture.shaders_before[0], false));
  EXPECT_EQ(json["stage"], "ps");
  EXPECT_EQ(json["read"], true);
  EXPECT_EQ(json["metadata_address"], kPixel + 0x28 + 0x40);
  EXPECT_EQ(json["container_header_words"][0], 0x102A1100);
  EXPECT_EQ(json["metadata_words"].size(), 8u);
  EXPECT_EQ(json["bytes_hex"], "a0a1a2a3a4a5a6a7");
  EXPECT_EQ(nlohmann::json::parse(gpu::StartShaderReadJson(capture.shaders_before[1], true))["bytes_hex"], "");
}

}  // namespace
