// Texture fetch constants, layouts and bindings on a recording backend: the
// stand-in title's 64x64 texture registered from its header, bound through
// fetch constant 0, uploaded once, reused, uploaded again after a reported
// write; a resolved base binds the host copy; the fetch shadow's and the
// layout's edge cases as tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/resources/texture_binding.h"
#include "gpu/resources/texture_layout.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/resources/texture_untiling.h"
#include "gpu/resources/texture_upload.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/write_tracking.h"
#include "scene_data.h"

namespace gpu {
namespace {

namespace scene = scene_data;

// Drives texture binding from the fetch constants in device memory to the uploads a scripted
// backend records. A constant is written to the device, captured, committed to a shadow and
// translated into a binding, which posts an upload when the contents are new or were written
// since. The texture and lock tables outlive a single test, so tests forget what they register and
// compare counters by difference. The remaining tests check capture masks, layout refusals and
// registry entries without uploading. The base here is a physical address.
constexpr std::uint32_t kTexels = 0x00110000;

// FNV-1a 64 of the layout key's 24 bytes, written here from its definition.
std::uint64_t ExpectedLayoutKey(const FetchConstant& f) {
  // The masks decide what makes two layouts different. Word 0 keeps the pitch and the top bit but
  // drops type, signs and clamp modes; word 3 keeps the twelve swizzle bits and drops the filters;
  // word 4 keeps bits 2 to 9, where the mip limits lie. Words 1 and 2 enter whole, so base, format
  // and size all count. A change to TextureLayoutKey has to be repeated here.
  const std::uint32_t words[6] = {f[0] & 0xFFC00000u, f[1], f[2], (f[3] >> 1) & 0xFFFu, f[4] & 0x3FCu,
                                  f[5] & 0xFFFFFE00u};
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const std::uint32_t word : words) {
    // Bytes are taken lowest first by shifting, so the result does not depend on the host's byte
    // order. The xor comes before the multiplication, as FNV-1a requires.
    for (int i = 0; i < 4; ++i) h = (h ^ ((word >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
  }
  return h;
}

// Places one 64x64 texture in guest memory, with its header in the system heap and its tiled
// texels at kTexels, and offers the steps of a draw: SetConstant, then Bind, then Uploads. A
// constant must be set before it is bound, since SetConstant is what commits it to the shadow.
class StandInTextureUpload : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    header_ = memory_.SystemHeapAlloc(64, 64);
    ASSERT_NE(header_, 0u);
    const auto words = scene::TextureHeaderWords(scene::kTextureFetch);
    for (std::uint32_t i = 0; i < words.size(); ++i) Word(header_ + 4 * i, words[i]);
    for (std::uint32_t y = 0; y < 64; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        // The outer offset depends on the row and the inner one adds the column; 2 is the base-two
        // logarithm of the four bytes per texel. Clearing the low two bits keeps each store on a
        // word boundary, and the swap writes it in the guest's byte order.
        const std::uint32_t at = TiledOffset2DInner(x, y, 2, TiledOffset2DOuter(y, 64, 2)) & ~3u;
        vantor::store_and_swap<std::uint32_t>(Physical(kTexels + at), scene::TexelWord(x, y));
      }
    }
    // Reported writes reach the tracking code through this callback. Without it the write test
    // would find the texture unchanged and see no second upload.
    memory_.RegisterPhysicalMemoryInvalidationCallback(&TrackPhysicalWrites, nullptr);
  }
  void TearDown() override {
    // Both tables are reached through free functions, not fixture members, so this base and header
    // would otherwise still be registered when the next test starts.
    Textures().ForgetBase(kTexels);
    TextureLocks().Forget(header_);
    EngineFixture::TearDown();
  }
  std::uint8_t* Physical(std::uint32_t address) { return memory_.physical_membase() + address; }
  void Word(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(base() + address, value);
  }
  // Fetch constant k of the device as the title's device holds it, captured
  // and committed as a draw would.
  void SetConstant(const FetchConstant& fetch, std::uint32_t k = 0) {
    for (std::uint32_t i = 0; i < 6; ++i) Set(kFetchConstantsOffset + 24 * k + 4 * i, fetch[i]);
    FetchConstantSnapshot snapshot;
    // Dirty bits run from the top: constant 0 is bit 31 and constant 16 is 0x00008000. A mask
    // numbered from the low end would name the wrong constant.
    CaptureFetchConstants(base(), device_, 0x80000000u >> k, false, snapshot);
    // Capturing leaves the shadow as it was; the new words become visible there with the commit.
    snapshot.Commit();
  }
  bool Bind(TextureBinding& out, std::string& reason, std::uint32_t k = 0, bool vertex = false) {
    const bool ok = TranslateTextureBinding(base(), k, vertex, false, out, reason);
    // Draining before returning lets Uploads see whatever this translation posted, whether it
    // succeeded or not.
    Drain();
    return ok;
  }
  // Returns a copy made under the script's lock, so a list a test already holds does not grow with
  // later binds.
  std::vector<TextureUpload> Uploads() {
    std::lock_guard lock(script_->mutex);
    return script_->texture_uploads;
  }
  std::uint32_t header_ = 0;
};

TEST_F(StandInTextureUpload, BindsUploadsReusesAndUploadsAgainAfterAWrite) {
  NoteTextureHeader(base(), header_);
  FetchConstant fetch = scene::kTextureFetch;
  // The upper 20 bits hold the base, 0x00110000, and the low six bits the guest format, 6. The
  // same base is the upload's key below.
  fetch[1] = 0x00110086;
  SetConstant(fetch);
  // Totals cover the whole process, so the test keeps the value from before and expects it to rise
  // by one.
  const std::uint64_t header_hits = TextureTotals().header_hits.load();
  TextureBinding bound;
  std::string reason;
  ASSERT_TRUE(Bind(bound, reason)) << reason;
  std::vector<TextureUpload> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const TextureUpload& upload = uploads[0];
  EXPECT_EQ(upload.key, kTexels);
  EXPECT_EQ(upload.format, 28u);
  EXPECT_EQ(upload.width, 64u);
  EXPECT_EQ(upload.height, 64u);
  EXPECT_EQ(upload.levels, 1u);
  EXPECT_EQ(upload.layout_fingerprint, ExpectedLayoutKey(fetch));
  EXPECT_NE(upload.version, 0u);
  EXPECT_EQ(bound.version, upload.version);
  ASSERT_EQ(upload.subresources.size(), 1u);
  std::vector<std::uint8_t> linear;
  for (std::uint32_t y = 0; y < 64; ++y) {
    // The expected image is row by row with four bytes per texel: the texel at x 1, y 2 is 4, 8,
    // 128, 255. The largest product is 4 x 63 = 252, which fits a byte. Equality covers both the
    // untiling and the byte order.
    for (std::uint32_t x = 0; x < 64; ++x) linear.insert(linear.end(), {std::uint8_t(4 * x), std::uint8_t(4 * y), 128, 255});
  }
  EXPECT_EQ(upload.subresources[0], linear);
  EXPECT_EQ(bound.swizzle, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(std::tie(bound.min_filter, bound.mag_filter, bound.mip_filter, bound.anisotropic),
            std::make_tuple(std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}));
  EXPECT_EQ(bound.address, (std::array<std::uint8_t, 3>{0, 0, 2}));
  EXPECT_EQ(TextureTotals().header_hits.load(), header_hits + 1);

  const std::uint64_t reuses = TextureTotals().binding_reuses.load();
  ASSERT_TRUE(Bind(bound, reason)) << reason;
  EXPECT_EQ(Uploads().size(), 1u) << "an unchanged texture posts nothing";
  EXPECT_EQ(TextureTotals().binding_reuses.load(), reuses + 1);

  // A reported write of four bytes is enough to make the whole texture upload again, under the
  // next version.
  ASSERT_TRUE(memory_.TriggerPhysicalMemoryCallbacks(kTexels, 4));
  ASSERT_TRUE(Bind(bound, reason)) << reason;
  // Assigning here replaces the elements that the reference named upload points into, so the
  // checks below index the new list.
  uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].version, uploads[0].version + 1);
  EXPECT_EQ(bound.version, uploads[1].version);
}

TEST_F(StandInTextureUpload, AResolvedBaseBindsTheHostCopy) {
  const std::uint32_t front = memory_.SystemHeapAlloc(64, 64);
  const auto words = scene::TextureHeaderWords(scene::kFrontFetch);
  for (std::uint32_t i = 0; i < words.size(); ++i) Word(front + 4 * i, words[i]);
  // Recording the resolve is what selects the host copy. The binding then carries the header
  // address as its key instead of the base, has version 0, and posts no upload.
  TextureLocks().NoteResolved(front, 0x00200000);
  FetchConstant fetch = scene::kFrontFetch;
  fetch[1] = 0x00200086;
  SetConstant(fetch);
  TextureBinding bound;
  std::string reason;
  ASSERT_TRUE(Bind(bound, reason)) << reason;
  EXPECT_EQ(bound.resolved, 1);
  EXPECT_EQ(bound.format, 28u);
  EXPECT_EQ(bound.key, front);
  EXPECT_EQ(bound.version, 0u);
  EXPECT_TRUE(Uploads().empty());
  // TearDown forgets the fixture's own header, not this one, so the test has to do it.
  TextureLocks().Forget(front);
}

// A one-dimensional vertex texture has no pitch of its own: its row is its
// width, so its one level covers all of its texels and it can be bound.
TEST_F(StandInTextureUpload, AOneDimensionalVertexTextureWithoutPitchIsBound) {
  // Word 0 holds type 2 and a zero pitch, and the dimension bits of word 5 are zero for one
  // dimension. Word 2 stores the width minus one, so 8191 means 8192 texels, and at four bytes
  // each the row and the guest range are 32768 bytes. The two-dimensional constant with pitch 0 in
  // the refusal table is turned down instead.
  const FetchConstant fetch = {0x00000002, 0x00110006, 8191, 0x01000D10, 0, 0};
  TextureBinding layout;
  TextureRanges ranges;
  std::string reason, text;
  ASSERT_TRUE(DescribeTextureLayout(nullptr, fetch, 16, true, layout, ranges, reason, text, false)) << reason;
  EXPECT_EQ(std::tie(layout.width, layout.height), std::make_tuple(8192u, 1u));
  ASSERT_EQ(ranges.levels.size(), 1u);
  EXPECT_EQ(ranges.levels[0].row_pitch, 8192u * 4);
  EXPECT_EQ(ranges.levels[0].size, 8192u * 4);
  ASSERT_EQ(ranges.guest_ranges.size(), 1u);
  EXPECT_EQ(ranges.guest_ranges[0].start, kTexels);
  EXPECT_EQ(ranges.guest_ranges[0].length, 8192u * 4);

  // Constant 16 is used with the vertex flag set, since the same dimension is refused at the pixel
  // stage.
  SetConstant(fetch, 16);
  TextureBinding bound;
  ASSERT_TRUE(Bind(bound, reason, 16, true)) << reason;
  const std::vector<TextureUpload> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(std::tie(uploads[0].width, uploads[0].height), std::make_tuple(8192u, 1u));
  ASSERT_EQ(uploads[0].subresources.size(), 1u);
  EXPECT_EQ(uploads[0].subresources[0].size(), 8192u * 4);
}

TEST(TextureFetchConstants, PhysicalAddressesAndTheVerificationSwitch) {
  // Addresses from 0xE0000000 up lose their top three bits and gain 0x1000, giving 0x00001006 here
  // with the low format bits kept. 0xA0300200 just loses the top bits and becomes 0x00300200, and
  // a small address such as 0x200 stays as it is.
  FetchConstant fetch{2, 0xE0000006, 0, 0, 0, 0x200};
  FetchConstant physical = PhysicalFetchConstant(fetch);
  EXPECT_EQ(physical[1], 0x00001006u);
  EXPECT_EQ(physical[5], 0x200u);
  fetch[5] = 0xA0300200;
  EXPECT_EQ(PhysicalFetchConstant(fetch)[5], 0x00300200u);
  // 32 is one past the last constant and yields an all-zero one.
  EXPECT_EQ(FetchConstantShadow(32), FetchConstant{});
  struct Case {
    bool diagnostics;
    std::int32_t swaps;
    const char* setting;
    bool on;
  };
  // Without diagnostics the setting has no effect. With them and no setting, checking is on at 0
  // or -1 swaps and off at 100; a setting of "1" turns it on there too. "10" does not, so the
  // whole string counts, not its first character.
  for (const Case& c : {Case{false, 0, "1", false}, Case{true, 0, nullptr, true}, Case{true, -1, nullptr, true},
                        Case{true, 100, nullptr, false}, Case{true, 100, "1", true}, Case{true, 100, "10", false}}) {
    EXPECT_EQ(TextureVerifyFor(c.diagnostics, c.swaps, c.setting), c.on)
        << c.diagnostics << " " << c.swaps << " " << (c.setting ? c.setting : "unset");
  }
}

class FetchShadow : public testing::DeviceFixture {};

// The process's first capture carries all 32 constants; run alone in a child.
TEST_F(FetchShadow, CapturesCarryWhatChangedUnderConsecutiveVersions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dirty mask names constants 3, 5 and 6, but 6 still holds its old words and drops out of
  // the changed mask. Constant 3 reads 5 from the shadow until the commit and 77 after it.
  // Versions go up by one per changed constant, so 5 follows 3 directly and 4 keeps its own.
  // ChangedFetchConstants numbers from the low end, unlike the dirty mask: constant 7 is bit 7.
  EXPECT_EXIT(
      {
        for (std::uint32_t k = 0; k < 32; ++k) Set(kFetchConstantsOffset + 24 * k, 2 + k);
        FetchConstantSnapshot first;
        CaptureFetchConstants(base(), device_, 0, false, first);
        bool ok = first.captured == 1 && first.changed == 0xFFFFFFFFu;
        first.Commit();
        FetchConstantSnapshot idle;
        CaptureFetchConstants(base(), device_, 0, false, idle);
        ok = ok && idle.captured == 0;
        Set(kFetchConstantsOffset + 24 * 3, 77);
        Set(kFetchConstantsOffset + 24 * 5, 78);
        FetchConstantSnapshot later;
        CaptureFetchConstants(base(), device_, (1u << 28) | (1u << 26) | (1u << 25), false, later);
        ok = ok && later.changed == ((1u << 28) | (1u << 26)) && FetchConstantShadow(3)[0] == 5;
        const std::uint64_t before = FetchConstantVersion(4);
        later.Commit();
        ok = ok && FetchConstantShadow(3)[0] == 77 && FetchConstantVersion(5) == FetchConstantVersion(3) + 1 &&
             FetchConstantVersion(4) == before;
        Set(kFetchConstantsOffset + 24 * 7 + 4, 9);
        ok = ok && ChangedFetchConstants(base(), device_) == (1u << 7);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The changed fetch mask a verified capture hands the bindings: what the
// capture did not take. The process's first capture and a full one take every
// constant, so a constant changed without its dirty bit is not a missed write
// there; a partial capture leaves it missed. Run alone in a child.
TEST_F(FetchShadow, TheMissedMaskIsWhatTheCaptureDidNotTake) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the partial step constants 5 and 6 both change while the dirty mask names 6 alone, at bit
  // 25. The result is 1 << 5, numbered from the low end. In the last step constant 7 changes
  // unannounced, yet the mask is 0 because verification is off.
  EXPECT_EXIT(
      {
        std::string failures;
        const auto expect = [&failures](std::uint32_t mask, std::uint32_t expected, const char* what) {
          // Mismatches are gathered as text because a failed expectation inside the child would
          // not fail the parent. The parent judges by the exit status, and the text goes to
          // stderr.
          if (mask != expected) failures += fmt::format("{}: {:#x} instead of {:#x}\n", what, mask, expected);
        };
        for (std::uint32_t k = 0; k < 32; ++k) Set(kFetchConstantsOffset + 24 * k, 2 + k);
        FetchConstantSnapshot snapshot;
        expect(CaptureFetchConstantsChecked(base(), device_, 0, false, true, snapshot), 0, "first capture");
        Set(kFetchConstantsOffset + 24 * 3, 77);
        expect(CaptureFetchConstantsChecked(base(), device_, 0, true, true, snapshot), 0, "full capture");
        Set(kFetchConstantsOffset + 24 * 5, 78);
        Set(kFetchConstantsOffset + 24 * 6, 79);
        expect(CaptureFetchConstantsChecked(base(), device_, 1u << (31 - 6), false, true, snapshot), 1u << 5,
               "partial capture");
        Set(kFetchConstantsOffset + 24 * 7, 80);
        expect(CaptureFetchConstantsChecked(base(), device_, 0, false, false, snapshot), 0, "verification off");
        std::fputs(failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TextureLayout, RefusalsAndAcceptedShapes) {
  // An accepted 64x64 two-dimensional texture: type 2, pitch field 2, width and height stored as
  // 63 each in word 2, and a swizzle of 0, 1, 2, 3 in bits 1 to 12 of word 3.
  const FetchConstant plain = {0x80800002, 0x00110086, 0x0007E03F, 0x01000D10, 0, 0x200};
  struct Case {
    const char* name;
    std::uint32_t word, mask, value;
    bool vertex;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, false, ""},
      {"type", 0, 3, 1, false, "texture-fetch-type"},
      {"1D at the pixel stage", 5, 0x600, 0, false, "texture-dimension-uncovered"},
      {"cube at the vertex stage", 5, 0x600, 0x600, true, "texture-dimension-uncovered"},
      {"3D", 5, 0x600, 0x400, false, "texture-dimension-uncovered"},
      {"stacked", 1, 0x400, 0x400, false, "texture-dimension-uncovered"},
      {"swizzle 6 in w", 3, 7u << 10, 6u << 10, false, "texture-swizzle-uncovered"},
      {"selected sign 2", 0, 3u << 2, 2u << 2, false, "texture-sign-uncovered"},
      {"mip filter 3", 3, 3u << 23, 3u << 23, false, "texture-filter-uncovered"},
      {"anisotropy 6", 3, 7u << 25, 6u << 25, false, "texture-filter-uncovered"},
      {"magnification 2", 3, 3u << 19, 2u << 19, false, "texture-filter-uncovered"},
      {"mip max 13", 4, 0xFu << 6, 13u << 6, false, "texture-size-uncovered"},
      {"pitch 0", 0, 0x1FFu << 22, 0, false, "texture-pitch-uncovered"},
      {"format 63", 1, 0x3F, 63, false, "texture-format-uncovered"},
  };
  for (const Case& c : cases) {
    FetchConstant fetch = plain;
    // Replaces one field and keeps the rest of the word. For "pitch 0" the mask is 0x7FC00000, so
    // 0x80800002 becomes 0x80000002. A zero mask with a zero value leaves the constant unchanged.
    fetch[c.word] = (fetch[c.word] & ~c.mask) | c.value;
    TextureBinding binding;
    TextureRanges ranges;
    std::string reason, text;
    const bool ok = DescribeTextureLayout(nullptr, fetch, 0, c.vertex, binding, ranges, reason, text, false);
    EXPECT_EQ(ok, *c.reason == '\0') << c.name << ": " << reason;
    if (!ok) {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
  // Filters and signs stay out of the layout key; the base enters it.
  FetchConstant filtered = plain;
  filtered[3] |= 1u << 19;
  EXPECT_EQ(TextureLayoutKey(filtered), TextureLayoutKey(plain));
  FetchConstant moved = plain;
  moved[1] += 0x1000;
  EXPECT_NE(TextureLayoutKey(moved), TextureLayoutKey(plain));
  EXPECT_EQ(TextureLayoutKey(plain), ExpectedLayoutKey(plain));
}

TEST(TextureLayout, ClampModesAndAddressRanges) {
  // Two three-bit clamp modes are set in word 0, 6 at bit 10 and 3 at bit 13, and they come out as
  // 3 and 4. The third axis has no bits set and is reported as 2.
  FetchConstant fetch = {0x80800002 | (6u << 10) | (3u << 13), 0x00110086, 0x0007E03F, 0x01000D10, 0, 0x200};
  TextureBinding binding;
  TextureRanges ranges;
  std::string reason, text;
  ASSERT_TRUE(DescribeTextureLayout(nullptr, fetch, 0, false, binding, ranges, reason, text, true)) << reason;
  EXPECT_EQ(binding.address, (std::array<std::uint8_t, 3>{3, 4, 2})) << "border, mirror-once, clamp";
  ASSERT_EQ(ranges.guest_ranges.size(), 1u);
  EXPECT_EQ(ranges.guest_ranges[0].start, kTexels);
  EXPECT_NE(text.find("\"layout\":"), std::string::npos);
  // The base is now 0x1FFFF000, with 0x1000 bytes left below the 512 MiB limit. The texture needs
  // 64 x 64 x 4 = 0x4000 bytes, so its range would run past the end.
  fetch[1] = 0x1FFFF086;
  // Clearing both outputs keeps the accepted call's levels and ranges out of the refused one.
  binding = {};
  ranges = {};
  EXPECT_FALSE(DescribeTextureLayout(nullptr, fetch, 0, false, binding, ranges, reason, text, false));
  EXPECT_EQ(reason, "texture-address-range");
}

TEST(TextureRegistryTable, TwoLayoutsShareASlotAndForgettingRemovesBoth) {
  TextureBinding a;
  a.key = 0x00777000;
  a.layout_fingerprint = 1;
  TextureBinding b = a;
  b.layout_fingerprint = 2;
  const auto first = Textures().FindOrCreate(a, {}, false);
  // The existing entry is returned and the flag passed this time is ignored, so from_header stays
  // 0 below.
  EXPECT_EQ(Textures().FindOrCreate(a, {}, true), first) << "the same pair is one entry";
  EXPECT_EQ(first->from_header, 0);
  const auto second = Textures().FindOrCreate(b, {}, false);
  // An entry belongs to a base and fingerprint together, while the slot belongs to the base, so
  // both layouts share one.
  EXPECT_EQ(first->slot, second->slot);
  const std::uint64_t generation = Textures().Generation();
  std::string why;
  EXPECT_TRUE(ReleaseTextureBase(a.key, why)) << "a slot without contents needs no engine";
  // Removing two entries of one base is a single change of generation.
  EXPECT_EQ(Textures().Generation(), generation + 1);
  EXPECT_EQ(Textures().FindEntry(a.key, 1), nullptr);
  EXPECT_EQ(Textures().FindEntry(a.key, 2), nullptr);
  // An unknown base still counts as released, but the generation stays put because nothing was
  // removed.
  EXPECT_TRUE(ReleaseTextureBase(a.key, why));
  EXPECT_EQ(Textures().Generation(), generation + 1) << "forgetting it again changes nothing";
  std::uint64_t key = 0, version = 0;
  EXPECT_FALSE(FindTextureBase(a.key, key, version));
}

}  // namespace
}  // namespace gpu
