// The Vulkan backend's pure rules: constant staging, the shader contract's
// parser and device check, the texture format table and level layout, clear
// rectangles, sampled-view keys and the refusal shape.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gpu/vulkan/barriers.h"
#include "gpu/vulkan/clear_rect.h"
#include "gpu/backend/constant_shadow.h"
#include "gpu/vulkan/formats.h"
#include "gpu/vulkan/graphics_pipeline.h"
#include "gpu/vulkan/holders.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/shader_contract.h"
#include "gpu/vulkan/vertex_locations.h"

namespace gpu::vulkan {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One delta run: {first, count} and count registers, each filled with `fill`.
Bytes DeltaRun(std::uint16_t first, std::uint16_t count, std::uint8_t fill) {
  // A run is a 4-byte header followed by 16 bytes per register, so DeltaRun(255, 1, 9) is 20
  // bytes. The whole buffer is filled first and the header written over it, in host byte order. A
  // count of 0 yields a bare header.
  Bytes bytes(4 + std::size_t{count} * 16, fill);
  std::memcpy(bytes.data(), &first, 2);
  std::memcpy(bytes.data() + 2, &count, 2);
  return bytes;
}

// Drops the last byte so that the header promises more data than follows. The input must not be
// empty.
Bytes Shortened(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

// Concatenates without separators, as a payload holds its runs back to back.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Checks that a merge is all or nothing: every run has to be valid before the shadow changes.
TEST(MergeConstants, AcceptsFullBlocksAndWellFormedRunsAndChangesNothingWhenRefused) {
  struct Case {
    const char* what;
    Bytes full, delta;
    bool accepted;
    int register_255;  // the first byte of register 255 afterwards (the shadow starts at 0xEE)
  };
  // 256 registers of 16 bytes, the size a full block must have exactly.
  const Bytes block(4096, 0x11);
  // Register 255 is the last one, so a run of two starting there would reach 256 and is refused.
  // In "later run wins" the second run covers 254 and 255 and replaces the 4 with 5. A full block
  // and deltas exclude each other, and an empty payload is a valid draw that changes nothing.
  const Case cases[] = {
      {"empty payload", {}, {}, true, 0xEE},
      {"full block", block, {}, true, 0x11},
      {"full block with deltas", block, DeltaRun(0, 1, 7), false, 0xEE},
      {"block of the wrong size", Bytes(4095, 1), {}, false, 0xEE},
      {"last register", {}, DeltaRun(255, 1, 9), true, 9},
      {"past the last register", {}, DeltaRun(255, 2, 9), false, 0xEE},
      {"zero count", {}, DeltaRun(3, 0, 9), false, 0xEE},
      {"two bytes", {}, Bytes{1, 2}, false, 0xEE},
      {"trailing bytes", {}, Join({DeltaRun(255, 1, 9), Bytes{0, 0}}), false, 0xEE},
      {"run cut short", {}, Shortened(DeltaRun(255, 1, 9)), false, 0xEE},
      {"later run wins", {}, Join({DeltaRun(255, 1, 4), DeltaRun(254, 2, 5)}), true, 5},
      {"a good run before a bad one", {}, Join({DeltaRun(255, 1, 4), DeltaRun(0, 0, 5)}), false, 0xEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t shadow[kConstantShadowBytes];
    // 0xEE is not used as a fill by any case, so a byte that still holds it was not written.
    std::memset(shadow, 0xEE, sizeof shadow);
    EXPECT_EQ(MergeConstants(c.full, c.delta, shadow), c.accepted);
    EXPECT_EQ(shadow[255 * 16], c.register_255);
    if (!c.accepted) {
      // Looks at the whole shadow, because a good run before a bad one could have been written to
      // a register other than 255.
      for (std::uint8_t byte : shadow) ASSERT_EQ(byte, 0xEE);
    }
  }
}

TEST(MergeConstants, ADrawChangesBothShadowsOrNeither) {
  std::uint8_t vertex[kConstantShadowBytes] = {};
  std::uint8_t pixel[kConstantShadowBytes] = {};
  // The vertex run is valid but the pixel run starts at 256, past the last register. The vertex
  // shadow must stay untouched even though its own payload would merge.
  EXPECT_FALSE(MergeDrawConstants({}, DeltaRun(0, 1, 3), {}, DeltaRun(256, 1, 4), vertex, pixel));
  EXPECT_EQ(vertex[0], 0);
  EXPECT_TRUE(MergeDrawConstants({}, DeltaRun(0, 1, 3), {}, DeltaRun(1, 1, 4), vertex, pixel));
  EXPECT_EQ(vertex[0], 3);
  // Register 1 starts at byte 16.
  EXPECT_EQ(pixel[16], 4);
}

// 64 hexadecimal characters; kDigest + 1 below skips the first to give a digest of 63.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Ends every line with a newline, the last one included; the CR LF case builds its text by hand to
// cover a final line without one.
std::string Text(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A contract needs a digest line, at least one require line and at least one binding line,
// otherwise it counts as absent. Once those are there, a malformed line is refused with a reason
// that names its kind.
TEST(ParseShaderContract, ReadsTheContractLinesAndNamesTheFirstMalformedOne) {
  const std::string contract = std::string("contract\t") + kDigest;
  const std::string require = "require\tcapability\tShader";
  const std::string binding = "binding\tui\t0\t1\tsampler\t-";
  struct Case {
    const char* what;
    std::string text;
    const char* reason;  // null: parses
  };
  // A digest line that is too short or has an extra field counts as no digest line at all, so it
  // gives contract-absent and not a line error. Numbers are plain decimal digits: 4294967296 is
  // one more than 32 bits hold and a sign is refused, but leading zeros pass. A push range may be
  // empty, 0 to 0, but may not end before it starts, as 16 to 8 does.
  const Case cases[] = {
      {"minimal", Text({contract, require, binding}), nullptr},
      {"with other lines and CR LF", "format\t4\r\n" + contract + "\r\n" + require + "\r\n" + binding, nullptr},
      {"no require line", Text({contract, binding}), "contract-absent"},
      {"no binding", Text({contract, require}), "contract-absent"},
      {"empty text", "", "contract-absent"},
      {"digest of 63 characters", Text({std::string("contract\t") + (kDigest + 1), require, binding}),
       "contract-absent"},
      {"contract line of three fields", Text({contract + "\tmore", require, binding}), "contract-absent"},
      {"require with a trailing tab", Text({contract, require + "\t", binding}), "contract-require-line"},
      {"require of a plural kind", Text({contract, "require\tcapabilities\tShader", binding}), "contract-require-line"},
      {"push that ends before it starts", Text({contract, require, binding, "push\tui\tvs\t16\t8"}),
       "contract-push-line"},
      {"push of nothing", Text({contract, require, binding, "push\tui\tvs\t0\t0"}), nullptr},
      {"number above 32 bits", Text({contract, require, "binding\tui\t4294967296\t0\tsampler\t-"}),
       "contract-binding-line"},
      {"signed number", Text({contract, require, "binding\tui\t+1\t0\tsampler\t-"}), "contract-binding-line"},
      {"leading zeros", Text({contract, require, "binding\tui\t007\t0\tsampler\t-"}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShaderContract parsed;
    std::string reason;
    // The parser must leave a reason on failure; it is streamed here so that an unexpected refusal
    // explains itself.
    EXPECT_EQ(ParseShaderContract(c.text, parsed, reason), c.reason == nullptr) << reason;
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason);
    }
  }
  ShaderContract parsed;
  std::string reason;
  ASSERT_TRUE(ParseShaderContract(Text({contract, require, "binding\tui\t007\t2\tsampler\t-",
                                        "push\tdraw\tvs+ps\t0\t24", "require\textension\tSPV_X"}),
                                  parsed, reason));
  EXPECT_EQ(parsed.contract, kDigest);
  // 007 is read as decimal 7, in the field before the binding number.
  EXPECT_EQ(parsed.bindings[0].set, 7u);
  EXPECT_EQ(parsed.bindings[0].binding, 2u);
  // The stage field is kept as the text "vs+ps" and not split into stages.
  EXPECT_EQ(parsed.push_ranges[0].label, "vs+ps");
  EXPECT_EQ(parsed.push_ranges[0].end, 24u);
  EXPECT_EQ(parsed.extensions, std::vector<std::string>{"SPV_X"});
}

// A device whose limits sit right at the edge of the cases: 65536 bytes of uniform range, 8
// descriptor sets and 128 bytes of push constants. Descriptor indexing is not switched on, so the
// cases that need it report it missing.
ContractDevice Lavapipe() {
  ContractDevice device;
  device.features.shaderInt64 = VK_TRUE;
  device.features.shaderClipDistance = VK_TRUE;
  device.features.shaderStorageImageExtendedFormats = VK_TRUE;
  device.limits.maxUniformBufferRange = 65536;
  device.limits.maxBoundDescriptorSets = 8;
  device.limits.maxPushConstantsSize = 128;
  device.buffer_device_address = true;
  device.storage_rgb10a2 = true;
  return device;
}

// An unmet requirement yields a tag and the check goes on, so a single call lists all that is
// missing. Names the check has no rule for end in "unmapped", which keeps them apart from features
// the device lacks.
TEST(CheckShaderContract, TagsEveryUnmetRequirementInContractOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> missing;
  };
  const std::string base = std::string("contract\t") + kDigest;
  // An array kind, marked by a trailing [], is judged by descriptor indexing before its type, so
  // "[]" alone gives that tag while "]" is an unknown type. A uniform range of 65537 or an empty
  // one fails, and 65536 passes. Sets count by highest index plus one: layout z uses 0 and 8,
  // which needs 9 of 8, while a with set 7 needs exactly 8. The layout tags come sorted, b before
  // z, although z is declared first. A push range may end at 128 but not at 129.
  const Case cases[] = {
      {"met", {"require\tcapability\tShader", "require\tcapability\tInt64", "binding\tui\t0\t0\tsampled-image\t32"}, {}},
      {"unknown capability",
       {"require\tcapability\tGeometry", "binding\tui\t0\t0\tsampler\t-"},
       {"capability:Geometry:unmapped"}},
      {"descriptor indexing missing",
       {"require\tcapability\tRuntimeDescriptorArray", "require\textension\tSPV_EXT_descriptor_indexing",
        "require\textension\tSPV_KHR_other", "binding\tdraw\t3\t0\tsampler[]\t-"},
       {"capability:RuntimeDescriptorArray", "extension:SPV_EXT_descriptor_indexing",
        "extension:SPV_KHR_other:unmapped", "binding:draw:3:0:descriptor-indexing"}},
      {"storage formats",
       {"require\tcapability\tShader", "binding\tfxaa\t0\t0\tstorage-image\tRgba8",
        "binding\tfxaa\t0\t1\tstorage-image\tRgb10A2"},
       {"binding:fxaa:0:0:storage-format-unmapped"}},
      {"uniform ranges",
       {"require\tcapability\tShader", "binding\tp\t0\t1\tuniform-buffer\t65537", "binding\tp\t0\t2\tuniform-buffer\t",
        "binding\tp\t0\t3\tuniform-buffer\t65536"},
       {"binding:p:0:1:uniform-range", "binding:p:0:2:uniform-range"}},
      {"kinds the check does not know",
       {"require\tcapability\tShader", "binding\tp\t0\t0\tstorage-buffer\t16", "binding\tp\t0\t1\t]\t-",
        "binding\tp\t0\t2\t[]\t-"},
       {"binding:p:0:0:type-unmapped", "binding:p:0:1:type-unmapped", "binding:p:0:2:descriptor-indexing"}},
      {"set counts per layout, by name",
       {"require\tcapability\tShader", "binding\tz\t0\t0\tsampler\t-", "binding\tz\t8\t0\tsampler\t-",
        "binding\ta\t7\t0\tsampler\t-", "binding\tb\t0\t0\tsampler\t-", "binding\tb\t8\t0\tsampler\t-"},
       {"layout:b:descriptor-sets", "layout:z:descriptor-sets"}},
      {"push ranges",
       {"require\tcapability\tShader", "binding\tp\t0\t0\tsampler\t-", "push\tdraw\tvs+ps\t0\t129",
        "push\tui\tvs\t0\t128"},
       {"push:draw:vs+ps"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = base + "\n";
    // The lines follow the digest in the order given, which is the order the tags are expected in.
    for (const std::string& line : c.lines) text += line + "\n";
    ShaderContract contract;
    std::string reason;
    ASSERT_TRUE(ParseShaderContract(text, contract, reason)) << reason;
    EXPECT_EQ(CheckShaderContract(contract, Lavapipe()), c.missing);
  }
  // The same contract is checked against two devices that differ in three capabilities, so the
  // three tags can come from nothing else.
  ContractDevice no_storage = Lavapipe();
  no_storage.storage_rgb10a2 = false;
  no_storage.features.shaderInt64 = VK_FALSE;
  no_storage.buffer_device_address = false;
  ShaderContract contract;
  std::string reason;
  ASSERT_TRUE(ParseShaderContract(base + "\nrequire\tcapability\tInt64\nrequire\textension\tSPV_KHR_physical_storage_buffer\n"
                                         "binding\tfxaa\t0\t0\tstorage-image\tRgb10A2\n",
                                  contract, reason));
  EXPECT_TRUE(CheckShaderContract(contract, Lavapipe()).empty());
  // Rgb10A2 is a format the check knows, so the tag ends in storage-format and not in
  // storage-format-unmapped as for Rgba8 above.
  EXPECT_EQ(CheckShaderContract(contract, no_storage),
            (std::vector<std::string>{"capability:Int64", "extension:SPV_KHR_physical_storage_buffer",
                                      "binding:fxaa:0:0:storage-format"}));
}

TEST(TextureFormats, MapTheElevenHostFormatsAndSizeTheirLevels) {
  struct Case {
    std::uint32_t dxgi;
    VkFormat vk;
    std::uint32_t bytes;
  };
  // Block-compressed formats give the bytes of a 4x4 block, the others those of one texel. The
  // last entry, 87, stands for a format outside the table: it maps to VK_FORMAT_UNDEFINED and 0
  // bytes.
  for (const Case c : {Case{2, VK_FORMAT_R32G32B32A32_SFLOAT, 16}, Case{10, VK_FORMAT_R16G16B16A16_SFLOAT, 8},
                       Case{16, VK_FORMAT_R32G32_SFLOAT, 8}, Case{28, VK_FORMAT_R8G8B8A8_UNORM, 4},
                       Case{41, VK_FORMAT_R32_SFLOAT, 4}, Case{49, VK_FORMAT_R8G8_UNORM, 2},
                       Case{61, VK_FORMAT_R8_UNORM, 1}, Case{71, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8},
                       Case{77, VK_FORMAT_BC3_UNORM_BLOCK, 16}, Case{83, VK_FORMAT_BC5_UNORM_BLOCK, 16},
                       Case{85, VK_FORMAT_R5G6B5_UNORM_PACK16, 2}, Case{87, VK_FORMAT_UNDEFINED, 0}}) {
    EXPECT_EQ(ToVkFormat(c.dxgi), c.vk) << c.dxgi;
    EXPECT_EQ(TexelBlockBytes(c.dxgi), c.bytes) << c.dxgi;
  }
  // LevelLayout returns two numbers in one: the row count in the low 32 bits and the bytes per row
  // in the high 32.
  const auto rows = [](std::uint64_t layout) { return static_cast<std::uint32_t>(layout); };
  const auto row_bytes = [](std::uint64_t layout) { return static_cast<std::uint32_t>(layout >> 32); };
  EXPECT_EQ(rows(LevelLayout(77, 1, 1, 0)), 1u);
  EXPECT_EQ(row_bytes(LevelLayout(77, 1, 1, 0)), 16u);
  // 5x3 texels in 4x4 blocks are one row of two blocks, at 8 bytes each 16 bytes.
  EXPECT_EQ(rows(LevelLayout(71, 5, 3, 0)), 1u);
  EXPECT_EQ(row_bytes(LevelLayout(71, 5, 3, 0)), 16u);
  // Level 2 of 64x32 is 16x8, which makes 8 rows of 16 texels at 4 bytes.
  EXPECT_EQ(rows(LevelLayout(28, 64, 32, 2)), 8u);
  EXPECT_EQ(row_bytes(LevelLayout(28, 64, 32, 2)), 64u);
  // Shifting a 32-bit size by 40 is undefined in C++, so the answer must not rest on such a shift.
  EXPECT_EQ(rows(LevelLayout(28, 64, 32, 40)), 1u);  // never below one texel
}

TEST(ScaleClearRect, ScalesClampsAndTakesTheWholeTargetForAnEmptyRectangle) {
  struct Case {
    float scale;
    std::array<std::int32_t, 4> rect, out;
    bool any;
  };
  // Rectangles are left, top, right and bottom edges. An all-zero one becomes the full 64x32
  // target. For {-5, 10, 100, 40} the left edge rises to 0, the right drops to 64 and the bottom
  // to 32. A left edge of 70 is kept while the right is cut to 64, so the rectangle is empty and
  // the result is false. At scale 1.5 the edge 1 becomes 1.5 and then 2, which rules out
  // truncation.
  for (const Case& c : {Case{2.0f, {1, 1, 3, 3}, {2, 2, 6, 6}, true}, Case{1.0f, {0, 0, 0, 0}, {0, 0, 64, 32}, true},
                        Case{1.0f, {-5, 10, 100, 40}, {0, 10, 64, 32}, true},
                        Case{1.0f, {70, 0, 80, 10}, {70, 0, 64, 10}, false}, Case{1.5f, {1, 1, 2, 2}, {2, 2, 3, 3}, true}}) {
    ClearRequest request;
    request.rect = c.rect;
    const float scale[2] = {c.scale, c.scale};
    std::int32_t out[4];
    EXPECT_EQ(ScaleClearRect(scale, request, 64, 32, out), c.any);
    EXPECT_EQ((std::array<std::int32_t, 4>{out[0], out[1], out[2], out[3]}), c.out);
  }
}

TEST(SampledViewKey, PacksFormatLevelsCubeAndSelectors) {
  const std::uint8_t swizzle[4] = {3, 2, 1, 0};
  // The level count 0x105 has bit 8 set on purpose: shifted without a mask it would land on bit
  // 40, which belongs to the cube flag.
  const std::uint64_t key = SampledViewKey(VK_FORMAT_R8G8B8A8_UNORM, 0x105, true, swizzle);
  // 37 is the value of VK_FORMAT_R8G8B8A8_UNORM.
  EXPECT_EQ(key & 0xFFFFFFFF, 37u);
  EXPECT_EQ((key >> 32) & 0xFF, 5u);  // the low 8 bits of the level count
  EXPECT_EQ((key >> 40) & 1, 1u);
  // The four selectors take 3 bits each from bit 41 on, so the first, 3, is at 41 and the last, 0,
  // at 50.
  EXPECT_EQ((key >> 41) & 7, 3u);
  EXPECT_EQ((key >> 50) & 7, 0u);
}

// The state remembers the last write and which stages and accesses have already been made to see
// it; a barrier is needed when the next use is not among them.
TEST(BarrierNeeds, AReadWaitsOnlyForAWriteItHasNotSeen) {
  SyncState fresh;
  EXPECT_FALSE(BufferBarrierNeeded(fresh, kVertexInput));  // never written
  EXPECT_TRUE(BufferBarrierNeeded(fresh, kBufferTransferDestination));  // a write always waits
  SyncState written;  // after a transfer write
  written.write_stages = kBufferTransferDestination.stages;
  written.write_access = kBufferTransferDestination.access;
  EXPECT_TRUE(BufferBarrierNeeded(written, kVertexInput));
  // Records that vertex input has seen the write, as a barrier would, so the same read needs no
  // second one.
  written.visible_stages = kVertexInput.stages;
  written.visible_accesses = kVertexInput.access;
  EXPECT_FALSE(BufferBarrierNeeded(written, kVertexInput));
  // No write is recorded here, so the layout and the discard flag alone decide the image results
  // below.
  SyncState readable;
  readable.layout = kShaderRead.layout;
  EXPECT_FALSE(ImageBarrierNeeded(readable, kShaderRead, false));
  EXPECT_TRUE(ImageBarrierNeeded(readable, kShaderRead, true));  // a discard always transitions
  EXPECT_TRUE(ImageBarrierNeeded(readable, kTransferSource, false));  // another layout
}

TEST(AppendDescriptorWrite, WritesElementZeroOfOneBinding) {
  std::vector<VkWriteDescriptorSet> writes;
  const VkDescriptorImageInfo image{VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  // The write must point at the caller's image info and not at a copy, so that struct has to
  // outlive the call to vkUpdateDescriptorSets.
  AppendDescriptorWrite(VK_NULL_HANDLE, writes, 3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &image, nullptr);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].sType, VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
  EXPECT_EQ(writes[0].dstBinding, 3u);
  EXPECT_EQ(writes[0].dstArrayElement, 0u);
  EXPECT_EQ(writes[0].descriptorCount, 1u);
  EXPECT_EQ(writes[0].pImageInfo, &image);
  EXPECT_EQ(writes[0].pBufferInfo, nullptr);
}

// Both writers replace the old report text and return false, which lets a caller refuse and return
// in one statement.
TEST(WriteRefusal, WritesReasonAndSignedResult) {
  std::string report = "old";
  // kVkUnknown appears as -13, so the result has to be printed as a signed number.
  EXPECT_FALSE(WriteRefusal(report, "native-output-view", kVkUnknown));
  EXPECT_EQ(report, R"({"reason":"native-output-view","vk_result":-13})");
  // The outcome form puts the named outcome first, set to false, ahead of the reason; -4 is
  // VK_ERROR_DEVICE_LOST.
  EXPECT_FALSE(WriteOutcomeRefusal(report, "idle", "native-batch-submit", -4));
  EXPECT_EQ(report, R"({"idle":false,"reason":"native-batch-submit","vk_result":-4})");
}

TEST(VertexLocationManifest, NamesAndLocationsComeFromTheLocationObject) {
  struct Case {
    std::string manifest;
    const char* reason;  // null: read
    std::map<std::string, std::uint32_t> locations;
  };
  // In the second case the later COLOR0 replaces the earlier one, and names in lower case or
  // without a trailing digit are skipped without failing the read. A location that is not in an
  // array leaves nothing to read and gives the "empty" reason, while an empty or absent location
  // object gives the manifest reason.
  const Case cases[] = {
      {R"({"schema":1,"vertex_input_locations": {"POSITION0": [0], "TEXCOORD1" : [ 3 ]}})", nullptr,
       {{"POSITION0", 0}, {"TEXCOORD1", 3}}},
      {R"({"vertex_input_locations":{"COLOR0":[1],"COLOR0":[4],"lower0":[2],"NODIGITS":[5]}})", nullptr, {{"COLOR0", 4}}},
      {R"({"vertex_input_locations":{"POSITION0":0}})", "native-vulkan-vertex-locations-empty", {}},
      {R"({"vertex_input_locations":{}})", "native-vulkan-vertex-location-manifest", {}},
      {R"({"locations":{"POSITION0":[0]}})", "native-vulkan-vertex-location-manifest", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    // The stale entry must be gone after each case, refused ones included, so the reader has to
    // clear the map before it can fail.
    std::map<std::string, std::uint32_t> locations{{"STALE0", 9}};
    const char* reason = nullptr;
    EXPECT_EQ(ReadVertexLocations(c.manifest, locations, reason), c.reason == nullptr);
    if (c.reason != nullptr) {
      EXPECT_STREQ(reason, c.reason);
    }
    EXPECT_EQ(locations, c.locations);
  }
}

TEST(VertexLocationManifest, ALongManifestParses) {
  std::string body;
  // Grows by size and not by count: an entry is under 30 bytes, so 64 KiB holds more than 2000 of
  // them. The uneven spaces around the colon and brackets are part of the test.
  for (int i = 0; body.size() < 64 * 1024; ++i) body += "\"TEXCOORD" + std::to_string(i) + "\" :   [ " + std::to_string(i) + " ],\n";
  // Every generated entry ends in a comma, so a last one without it is needed to keep the JSON
  // valid.
  body += "\"POSITION0\":[0]";
  const std::string manifest = "{\"vertex_input_locations\":{" + body + "}}";
  ASSERT_GE(manifest.size(), 64u * 1024u);
  std::map<std::string, std::uint32_t> locations;
  const char* reason = nullptr;
  ASSERT_TRUE(ReadVertexLocations(manifest, locations, reason));
  EXPECT_GT(locations.size(), 2000u);
  EXPECT_EQ(locations.at("POSITION0"), 0u);
  EXPECT_EQ(locations.at("TEXCOORD1000"), 1000u);
}

TEST(VertexInputScan, LocationsOfInputVariablesOnly) {
  // The five-word SPIR-V header: magic number, version 1.5, generator, id bound and a reserved
  // zero.
  constexpr std::uint32_t kHeader[5] = {0x07230203, 0x00010500, 0, 100, 0};
  const auto module = [&](std::initializer_list<std::uint32_t> body) {
    std::vector<std::uint32_t> words(kHeader, kHeader + 5);
    words.insert(words.end(), body);
    return words;
  };
  // The first word of a SPIR-V instruction holds its length in words in the high half, itself
  // included, and the opcode in the low half.
  const auto op = [](std::uint32_t count, std::uint32_t opcode) { return count << 16 | opcode; };
  std::set<std::uint32_t> locations;
  EXPECT_TRUE(ScanInputLocations(module({}), locations));  // header only
  EXPECT_TRUE(locations.empty());
  // %10 Input at location 2, %11 Output at location 0, %12 Input without a location (a built-in).
  const std::vector<std::uint32_t> decorated = module({op(4, 71), 10, 30, 2, op(4, 71), 11, 30, 0, op(4, 59), 1, 10, 1,
                                                       op(4, 59), 1, 11, 3, op(4, 59), 1, 12, 1});
  EXPECT_TRUE(ScanInputLocations(decorated, locations));
  EXPECT_EQ(locations, (std::set<std::uint32_t>{2}));
  // A scan that steps by the length word would stay on this instruction forever, so a length of
  // zero has to be refused.
  EXPECT_FALSE(ScanInputLocations(module({op(0, 71), 10, 30, 2}), locations));  // zero length
  // The instruction claims five words but four remain; accepting it would read beyond the module.
  EXPECT_FALSE(ScanInputLocations(module({op(5, 71), 10, 30, 2}), locations));  // runs past the end
}

}  // namespace
}  // namespace gpu::vulkan
