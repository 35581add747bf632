/*
 * Builds the guest structures of the start screen in fake memory pages and checks what is read and
 * derived from them. Most tests store the complete scene, change a word in the pages or in the
 * scene already read, and look at the route, the contract or the JSON. The inspection tests at the
 * end use the same pages for a search of descriptor pairs, and otherwise the resource registry and
 * a temporary folder. The pages are shared, so the tests that read them store or clear them first.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "gpu/diagnostics/start_inspection.h"
#include "gpu/diagnostics/start_scene.h"
#include "gpu/resources/resource_registry.h"
#include "guest_pages.h"

namespace {

using gpu::StartScene;
using gpu::testing::Pages;
using gpu::testing::ReadPages;

// The guest addresses below are kept apart so that the structures do not overlap. The smaller
// objects from 0x40020000 on share one 4 KiB page, so storing one of them makes unset words of its
// neighbours readable too.
constexpr std::uint32_t kDevice = 0x40001000;
constexpr std::uint32_t kState = 0x40010000;
constexpr std::uint32_t kTexture = 0x40020000;
constexpr std::uint32_t kIndex = 0x40020100;
constexpr std::uint32_t kContext = 0x40020200;
constexpr std::uint32_t kVertexObject = 0x40020400;
constexpr std::uint32_t kTarget = 0x40020800;
// The value has no meaning of its own; what matters is whether the shader's cached tag equals the
// one in the context.
constexpr std::uint32_t kTag = 0x5A17D3C2;

// The render cache words of the start draws' contract (index, word).
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kContract = {
    {64, 0x14000500},  {79, 0x20002000},  {82, 0x02D00500},  {87, 0xF},         {109, 0x00700264},
    {110, 0x07000706}, {111, 0xAA000004}, {112, 0x10},       {113, 0x00080000}, {114, 0x00018000},
    {115, 0x43F},      {117, 4},          {144, 4},          {145, 0x40000000}, {146, 0x3F800000},
    {147, 0x40000000}, {148, 0x3F800000}, {207, 0x2400}};

// A scene as the start screen leaves it: route "cached-base-fast-reuse"
// (the vertex shader's cached tag equals the context's), contract held.
void StoreStartScene() {
  auto& pages = Pages();
  pages.Clear();
  pages.StoreWord(gpu::kStartDeviceGlobal, kDevice);
  pages.StoreWord(kDevice + 0x10, kState);
  // Covers the four pages from +0 to +0x3FFF. Fields that are not stored then read as 0 instead of
  // failing the whole scene.
  for (std::uint32_t offset = 0; offset < 0x3500; offset += 0x1000) pages.Touch(kState + offset);
  // Word 5 of the dirty words, which begin at the start of the state: 4 * 5 = 0x14.
  pages.StoreWord(kState + 0x14, 0x001A0000);  // dirty word 5
  // An index counts words, so word 207 lies at 0x2780 + 0x33C = 0x2ABC.
  for (const auto& [index, word] : kContract) pages.StoreWord(kState + 0x2780 + 4 * index, word);
  pages.StoreWord(kState + 0x30F8, kTexture);
  pages.StoreWord(kState + 0x308C, kIndex);
  // The second binding is the vertex shader, the one whose cached words are read.
  pages.StoreWords(kState + 0x318C, {0x40020600, kVertexObject});
  pages.StoreWord(kState + 0x2E24, kContext);
  pages.StoreWord(kContext + 0x18, 7);
  pages.StoreWord(kContext + 0x30, kTag);
  // Equal to the context's first word at +0x30, which is what gives the scene its reuse route.
  pages.StoreWord(kVertexObject + 0x28, kTag);
  // The second of the five target words that begin at +0x3090; the other four stay 0.
  pages.StoreWord(kState + 0x3094, kTarget);
}

// A failed read is reported but does not stop the caller, which then continues with a scene that
// is not loaded.
StartScene Read() {
  StartScene scene;
  EXPECT_TRUE(gpu::ReadStartScene(scene, ReadPages));
  return scene;
}

TEST(StartScene, TheStartScreensSceneLoadsWithItsRouteAndContract) {
  StoreStartScene();
  Pages().StoreWords(kTarget + 0x18, {1, 2, 3, 4});
  const StartScene scene = Read();
  EXPECT_EQ(scene.device, kDevice);
  EXPECT_EQ(scene.state, kState);
  EXPECT_EQ(scene.shader_context_count, 7u);
  EXPECT_EQ(gpu::StartRecycleRoute(scene), "cached-base-fast-reuse");
  EXPECT_TRUE(gpu::CheckStartContract(scene));
  EXPECT_EQ(scene.recycle_base_observed, 0u);
  const std::string text = gpu::StartSceneJson(scene);
  // The beginning and end are compared as text because a parsed JSON object no longer shows the
  // order of its keys.
  EXPECT_EQ(text.rfind(R"({"device":1073745920,"state":1073807360,"texture_descriptor":)", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(R"("target_mode_3370":0,"shader_mode_34b0":0})")) << text;
  const auto json = nlohmann::json::parse(text);
  // With 208 words, the contract's word 207 is the last one in the cache.
  EXPECT_EQ(json["render_cache_2780"].size(), 208u);
  EXPECT_EQ(json["fetch_words"].size(), 192u);
  EXPECT_EQ(json["shader_bindings"][1], kVertexObject);
  EXPECT_EQ(json["vs_cache_words_28"][0], kTag);
  EXPECT_EQ(json["target_descriptor_words_18"],
            nlohmann::json::parse("[[0,0,0,0],[1,2,3,4],[0,0,0,0],[0,0,0,0],[0,0,0,0]]"));
}

TEST(StartScene, TargetDescriptorsAreReadOnlyForNonZeroDependencies) {
  StoreStartScene();
  // Targets at positions 1 and 4 show that the descriptors keep the position of their target word
  // and are not packed together.
  Pages().StoreWords(kState + 0x3090, {0, kTarget, 0, 0, kTarget + 0x100});
  Pages().StoreWords(kTarget + 0x18, {5, 6, 7, 8});
  Pages().StoreWords(kTarget + 0x118, {9, 10, 11, 12});
  const StartScene scene = Read();
  const std::array<std::uint32_t, 4> zero{};
  EXPECT_EQ(scene.target_descriptor_words[0], zero);
  EXPECT_EQ(scene.target_descriptor_words[1], (std::array<std::uint32_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(scene.target_descriptor_words[2], zero);
  EXPECT_EQ(scene.target_descriptor_words[3], zero);
  EXPECT_EQ(scene.target_descriptor_words[4], (std::array<std::uint32_t, 4>{9, 10, 11, 12}));
}

TEST(StartScene, AFailedReadKeepsWhatCameBeforeAndLeavesTheRestAlone) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The rows fail at different depths of the read. In the second, 0xFFFFFFF0 + 0x10 passes 32 bits
  // and would land on address 0, so the sum has to be checked before it is used.
  const std::vector<Case> cases = {
      {"no device object", [] { Pages().StoreWord(gpu::kStartDeviceGlobal, 0); }},
      {"device + 0x10 wraps", [] { Pages().StoreWord(gpu::kStartDeviceGlobal, 0xFFFFFFF0); }},
      {"zero texture descriptor", [] { Pages().StoreWord(kState + 0x30F8, 0); }},
      {"unreadable vertex-shader object", [] { Pages().StoreWords(kState + 0x318C, {0x40020600, 0x7FFFF000}); }},
      {"unreadable target descriptor", [] { Pages().StoreWord(kState + 0x3090, 0x7FFFF000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreStartScene();
    c.change();
    StartScene scene;
    // A marker that the read would overwrite if it went on after the failure.
    scene.index_descriptor = 0x1234;  // comes after the texture descriptor
    EXPECT_FALSE(gpu::ReadStartScene(scene, ReadPages));
    // All derived answers depend on this flag: an incomplete scene has no route, no JSON object
    // and no valid contract, whatever its fields hold.
    EXPECT_FALSE(scene.loaded);
    EXPECT_EQ(gpu::StartRecycleRoute(scene), "unread");
    EXPECT_EQ(gpu::StartSceneJson(scene), "null");
    EXPECT_FALSE(gpu::CheckStartContract(scene));
    // This row stops between two known fields, so it can show both sides: the state was already
    // stored and the index descriptor was not touched.
    if (std::string(c.what) == "zero texture descriptor") {
      EXPECT_EQ(scene.index_descriptor, 0x1234u);
      EXPECT_EQ(scene.state, kState);
    }
  }
}

TEST(StartScene, RecycleRoutes) {
  struct Case {
    const char* what;
    std::function<void(StartScene&)> change;
    const char* route;
  };
  // Bits outside the supported pattern win over the shader's own words: dirty word 5 as 0x00020000
  // is refused although the stored 0x001A0000 contains that bit. The rows with a different tag
  // then depend on whether there is a cached base and how far it lies from the end.
  const std::vector<Case> cases = {
      {"start screen", [](StartScene&) {}, "cached-base-fast-reuse"},
      {"dirty word 5 of 0x20000", [](StartScene& s) { s.dirty_words[5] = 0x00020000; }, "unsupported"},
      {"dirty word 5 of 0x10000", [](StartScene& s) { s.dirty_words[5] = 0x00010000; }, "inherited"},
      {"dirty word 4 set", [](StartScene& s) { s.dirty_words[4] = 1; }, "unsupported"},
      {"render cache 207", [](StartScene& s) { s.render_cache[207] = 0x2401; }, "unsupported"},
      {"shader mode", [](StartScene& s) { s.shader_mode = 1; }, "unsupported"},
      {"tag differs, no cached base", [](StartScene& s) { s.vs_cache_words[0] = 1; }, "in-place-fetch-patch"},
      {"masked reuse word differs",
       [](StartScene& s) {
         // The tag still matches, but bit 0x10 is set in the context and reuse words while the
         // cached word 2 is 0. That difference is enough to rule out the fast reuse. The two bases
         // are equal, so the fetches are patched in place.
         s.shader_context_words[2] = 0x10;
         s.shader_reuse[2] = 0x10;
         s.vs_cache_words[6] = 0x100;
         s.recycle_base = 0x100;
       },
       "in-place-fetch-patch"},
      {"cached base nearer the end",
       [](StartScene& s) {
         // With the end at 0x1000 the cached base is 0x700 away and the recycled one 0xF00, so the
         // copy is regenerated.
         s.vs_cache_words[0] = 1;
         s.vs_cache_words[6] = 0x900;
         s.recycle_base = 0x100;
         s.render_cache[199] = 0x1000;
       },
       "regenerated-copy"},
      {"recycled base nearer the end",
       [](StartScene& s) {
         // The distances are swapped: the cached base is now 0xF00 away and the recycled one
         // 0x700, so the shader is patched where it is.
         s.vs_cache_words[0] = 1;
         s.vs_cache_words[6] = 0x100;
         s.recycle_base = 0x900;
         s.render_cache[199] = 0x1000;
       },
       "in-place-fetch-patch"},
  };
  StoreStartScene();
  const StartScene start = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row changes its own copy, so the scene has to be read from the pages just once.
    StartScene scene = start;
    c.change(scene);
    EXPECT_EQ(gpu::StartRecycleRoute(scene), c.route);
  }
}

TEST(StartScene, TheRecycledBaseIsReadOnlyWhenTheShaderMustBeRecycled) {
  StoreStartScene();
  // Byte 24 is word 6 of the cached words, the base that the route compares. It must not be 0
  // here, since without a cached base there is nothing to recycle.
  Pages().StoreWord(kVertexObject + 0x28 + 24, 0x700);  // a cached base
  // This word holds an address, not the base: the base 0x300 is read from where it points.
  Pages().StoreWord(kState + 0x2A90, 0x40020A00);
  Pages().StoreWord(0x40020A00, 0x300);
  EXPECT_EQ(Read().recycle_base_observed, 0u);  // masked-equal: nothing to recycle
  // Changing the tag alone makes reuse impossible, and now the recycled base is needed.
  Pages().StoreWord(kVertexObject + 0x28, kTag + 1);
  const StartScene scene = Read();
  EXPECT_EQ(scene.recycle_base_observed, 1u);
  EXPECT_EQ(scene.recycle_base, 0x300u);
  // Once the base is needed, a pointer that cannot be read fails the whole scene and does not
  // count as a base of 0.
  Pages().StoreWord(kState + 0x2A90, 0x7FFFF000);
  StartScene unreadable;
  EXPECT_FALSE(gpu::ReadStartScene(unreadable, ReadPages));
}

TEST(StartScene, EveryContractWordAndTheTargetModeCount) {
  StoreStartScene();
  const StartScene start = Read();
  ASSERT_TRUE(gpu::CheckStartContract(start));
  for (const auto& [index, word] : kContract) {
    SCOPED_TRACE(index);
    StartScene scene = start;
    // Flipping the lowest bit shows that the word is compared in full, down to its last bit.
    scene.render_cache[index] = word ^ 1;
    EXPECT_FALSE(gpu::CheckStartContract(scene));
  }
  // These words are 0 in the stored scene and the contract requires that, so a 1 in any of them
  // must break it.
  for (std::uint32_t index : {65u, 78u, 80u, 81u, 97u}) {
    StartScene scene = start;
    scene.render_cache[index] = 1;
    EXPECT_FALSE(gpu::CheckStartContract(scene)) << index;
  }
  StartScene scene = start;
  scene.target_mode = 1;
  EXPECT_FALSE(gpu::CheckStartContract(scene));
  scene = start;
  // The contract also covers dirty word 11, which lies outside the render cache.
  scene.dirty_words[11] = 1;
  EXPECT_FALSE(gpu::CheckStartContract(scene));
}

// References: a tagged start word, then a length word, whose block ends at the end asked.
TEST(StartInspection, FindsDescriptorPairsEndingAtAnAddress) {
  constexpr std::uint32_t kPage = 0x40100000;
  constexpr std::uint32_t kEnd = 0x00200000;
  // The window spans four pages of 0x1000 bytes, but the test stores words in the first two only.
  const std::vector<gpu::GuestWindow> windows = {{0x40100000, 0x40104000}};
  const auto find = [&](std::uint32_t excluded) {
    // A pair counts if its start is at most 0x00180000 and start plus length gives 0x00200000.
    return nlohmann::json::parse(gpu::FindGuestReferencesIn(ReadPages, nullptr, windows, excluded, 0x00180000, kEnd));
  };
  auto& pages = Pages();
  pages.Clear();
  pages.StoreWords(kPage + 0x100, {0x00100003, 0x00100000});    // 0x100000 + 0x100000
  pages.StoreWords(kPage + 0x200, {0x00100001, 0x00100000});    // one tag bit only
  // 0x190000 + 0x70000 would also end at 0x200000, so the limit on the start is the one thing that
  // refuses this pair.
  pages.StoreWords(kPage + 0x300, {0x00190003, 0x00070000});    // start beyond the largest
  // The start 0x180000 is exactly the largest allowed. Without its top bits the length is 0x80000,
  // and the sum is the end asked.
  pages.StoreWords(kPage + 0x400, {0x00180003, 0xFC080000});    // length's top bits ignored
  // Together with the next word this would be a valid pair, but it crosses a page border. The
  // count of 2 below shows that such a pair is not found.
  pages.StoreWord(kPage + 0xFFC, 0x00100003);                   // last word of a page
  pages.StoreWord(kPage + 0x1000, 0x00100000);
  pages.Touch(kPage + 0x1000);                                  // page 3 missing
  auto found = find(0);
  EXPECT_EQ(found["pages_read"], 2);
  EXPECT_EQ(found["found"], 2);
  EXPECT_EQ(found["capped"], false);
  ASSERT_EQ(found["candidates"].size(), 2u);
  EXPECT_EQ(found["candidates"][0]["word"], kPage + 0x100);
  EXPECT_EQ(found["candidates"][0]["start"], 0x00100000);
  EXPECT_EQ(found["candidates"][0]["bytes"], 0x00100000);
  EXPECT_EQ(found["candidates"][1]["bytes"], 0x00080000);
  // The excluded address plus 0x57FC is the first pair's start word, which is thus still left out.
  // The pair at +0x400 remains.
  EXPECT_EQ(find(kPage + 0x100 - 0x57FC)["found"], 1);  // inside the excluded window
  // The window begins at the length word of the pair at +0x400. The pair still counts, because its
  // start word decides.
  EXPECT_EQ(find(kPage + 0x404)["found"], 2);           // the window starts after both
  // Twenty more pairs and the two from before make 22, above the limit of 16, so the search must
  // stop there and say so.
  for (std::uint32_t i = 0; i < 20; ++i) pages.StoreWords(kPage + 0x1000 + 8 * i, {0x00100003, 0x00100000});
  found = find(0);
  EXPECT_EQ(found["found"], 16);
  EXPECT_EQ(found["capped"], true);
  EXPECT_EQ(found["candidates"].size(), 16u);
}

// Without a guest thread the header's words read as 0 and its dump is empty;
// the registries still answer.
TEST(StartInspection, DescribesAResourceHeaderByItsRegistryEntry) {
  EXPECT_EQ(gpu::DescribeGuestResource(nullptr, 0, 16), "null");
  constexpr std::uint32_t kHeader = 0x4ABC0000;
  // The entry goes into the registry of the whole process, and the generation returned here is
  // needed to release it again.
  const std::uint64_t generation = gpu::Resources().Add(kHeader, 1, false, {});
  auto json = nlohmann::json::parse(gpu::DescribeGuestResource(nullptr, kHeader, 16));
  EXPECT_EQ(json["address"], kHeader);
  EXPECT_EQ(json["registered"], true);
  EXPECT_EQ(json["generation"], generation);
  EXPECT_EQ(json["refcount"], 0);
  EXPECT_EQ(json["hex"], "");
  // An address 0x100 beyond the header is not part of the registered resource: the lookup goes by
  // the exact header address.
  json = nlohmann::json::parse(gpu::DescribeGuestResource(nullptr, kHeader + 0x100, 16));
  EXPECT_EQ(json["registered"], false);
  EXPECT_EQ(json["generation"], 0);
  gpu::ResourceEntry entry;
  // Removes the entry so that it does not remain for other tests in the same process.
  gpu::Resources().Release(kHeader, generation, entry);
}

TEST(StartInspection, OccurrenceFilesGoIntoTheFrameFolderOnly) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("start-occurrence-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
  // Without the folder variable nothing is written and no name is returned. The same holds for a
  // buffer without bytes, even when the folder is set.
  EXPECT_EQ(gpu::WriteStartOccurrence("a.bin", bytes), "");
  ::setenv("VANTOR_NATIVE_FRAME_DIR", folder.c_str(), 1);
  EXPECT_EQ(gpu::WriteStartOccurrence("a.bin", {}), "");
  EXPECT_EQ(gpu::WriteStartOccurrence("a.bin", bytes), "start-occurrence-a.bin");
  EXPECT_EQ(std::filesystem::file_size(folder / "start-occurrence-a.bin"), 3u);
  // The name leads into a subfolder that does not exist, and the write must report this instead of
  // creating the folder.
  EXPECT_EQ(gpu::WriteStartOccurrence("missing/a.bin", bytes), "write-failed");
  ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
  // One file in total, so neither the skipped calls nor the failed one left anything behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
