/*
 * Builds small shader packages in memory, loads them into local caches and checks the parsed rows,
 * the failure reasons, the journal text and the modules handed out. Each test goes through the
 * fixture, which installs recording services first and clears them afterwards, because those
 * services are process-wide. A load packs an index and its files into a container, reads that back
 * into a package the fixture owns, and fills the cache from it. Lookups then take entries from the
 * cache's stage maps, and the tests compare the returned bytes and handles as well as what the
 * services recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "digest/sha256.h"
#include "gpu/shaders/shader_cache.h"
#include "package_test_support.h"

namespace gpu {
namespace {

using namespace gpu::testing;
using quenmark::shaderpack::BuildContainer;
using quenmark::shaderpack::BuildPayload;

// What the installed services record, together with the two switches they report back. A test may
// change the switches after SetUp, since the callbacks read them at the time of the call.
struct Journal {
  std::vector<std::pair<std::string, std::string>> records;
  std::vector<std::string> errors;
  std::uint64_t variant_counts = 0;
  bool diagnostics = false;
  bool transparency = false;
};

class ShaderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callbacks capture this copy of the shared pointer rather than the fixture, so the
    // journal stays alive for as long as any of them does.
    auto journal = journal_;
    SetShaderCacheServices(ShaderCacheServices{
        [journal](std::string_view kind, std::string_view body) { journal->records.emplace_back(kind, body); },
        [journal](const std::string& line) { journal->errors.push_back(line); },
        [journal] { return journal->diagnostics; },
        [journal](std::uint64_t value) { journal->variant_counts += value; },
        [journal] { return journal->transparency; }});
  }
  // Replaces the recording callbacks with empty services, so that a later test does not write into
  // this test's journal.
  void TearDown() override { SetShaderCacheServices({}); }

  // Reads a package into `package_` and loads `cache` from it.
  void Load(ShaderCache& cache, std::uint8_t backend, const std::string& index, std::vector<PackageFile> files = {}) {
    // The payload kind has to agree with the backend passed to Read, so both are derived from the
    // same argument.
    const std::uint32_t kind = backend == kShaderBackendVulkan ? kPayloadKindVulkan : kPayloadKindD3d12;
    const Bytes container = BuildContainer(BuildPayload(kind, index, files));
    std::string reason;
    // The cache is given a raw pointer to the package, so the fixture keeps each one until the
    // test ends. Holding them through unique_ptr keeps their addresses fixed when a second Load
    // makes the vector grow.
    packages_.push_back(std::make_unique<ShaderPackage>());
    // A failed assertion here returns from Load alone; the calling test carries on with a cache
    // that was never filled.
    ASSERT_TRUE(Read(backend, container, *packages_.back(), reason)) << reason;
    LoadShaderCacheFrom(cache, backend, packages_.back().get(), "");
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::vector<std::unique_ptr<ShaderPackage>> packages_;
};

// The header lines a usable D3D12 index needs before its rows: the format line first, then the
// line for the backend's module kind. The failure cases below leave out or reorder these lines one
// at a time.
const std::string kD3d12Head = "format\t4\ndxil\tembedded\nvariants\tembedded\n";

TEST_F(ShaderCacheTest, ParsesRowsIntoStageMapsAndJournalsTheLoad) {
  ShaderCache cache;
  Load(cache, kShaderBackendD3d12,
       kD3d12Head +
           "ps\tps-002C60A9\t00000000002c60a9\t176\t1\t10\r\n"
           "vs\tvs-00000010\tabcdef0123456789\t124\t0\t0\n"
           "ps\tps-DUPLICATE\t00000000002c60a9\t200\t0\t0\n"  // same stage and key: first stays
           "vs\tps-002C60A9\t0000000000000001\t300\t0\t0\n"   // a vertex row with a pixel row's name
           "xs\tbad-stage\t0000000000000002\t1\t0\t0\n"
           "ps\ttoo\tfew\tfields\n",
       {{kFileKindDxilModule, "ps-002C60A9", Bytes{'D', 'X', 'B', 'C'}, {}, {}, {}}});
  EXPECT_TRUE(cache.loaded);
  // Six rows go in and three stay: the first pixel row and two vertex rows. The repeated pixel
  // key, the unknown stage "xs" and the row with four fields are skipped without failing the load.
  EXPECT_EQ(cache.entry_count, 3u);
  const ShaderPackageEntry& ps = cache.entries[kShaderStagePixel].at(0x2c60a9);
  EXPECT_EQ(ps.name, "ps-002C60A9");
  EXPECT_EQ(ps.container_size, 176u);
  EXPECT_TRUE(ps.textured);
  // The mask column is decimal: 10 is 8 + 2, so this entry has variants for bits 2 and 8. The key
  // column, by contrast, is hexadecimal.
  EXPECT_EQ(ps.variant_mask, 10u);
  EXPECT_EQ(cache.entries[kShaderStageVertex].at(0xabcdef0123456789ull).container_size, 124u);
  // Two entries in different stages carry this name. The name index keeps the pixel one, which
  // came first, and points at the entry inside the stage map rather than at a copy.
  EXPECT_EQ(cache.name_index.at("ps-002C60A9"), &cache.entries[kShaderStagePixel].at(0x2c60a9));

  ASSERT_EQ(journal_->records.size(), 1u);
  EXPECT_EQ(journal_->records[0].first, "native-d3d-shader-cache");
  const std::string& body = journal_->records[0].second;
  // The sizes and the digest are taken from the package itself, so the expected text holds
  // whatever the writer produces. The module count is 1 because one file was packed, although
  // three rows were kept.
  const std::string prefix = "\"embedded\":true,\"container_bytes\":" + std::to_string(packages_[0]->container_bytes) +
                             ",\"payload_bytes\":" + std::to_string(packages_[0]->payload.size()) +
                             ",\"payload_sha256\":\"" + packages_[0]->payload_digest + "\",\"dxil\":1,\"variants\":0";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The load time varies from run to run, so the check below stops just before its value.
  EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
  EXPECT_NE(body.find(",\"entries\":3,\"loaded\":true,\"load_ms\":"), std::string::npos) << body;
  // The index has no contract line, and the field is then left out rather than written empty.
  EXPECT_EQ(body.find("contract"), std::string::npos);
}

// Each bad index must leave the cache unloaded with a short reason, and log one line that carries
// the same reason.
TEST_F(ShaderCacheTest, IndexFailuresAreReasonsNotExceptions) {
  struct Case {
    const char* what;
    std::string index;
    const char* reason;
  };
  const std::string row = "ps\tps-00000001\t0000000000000001\t176\t1\t10\n";
  // A wrong or missing format line gives "index-format", no usable row gives "index-empty", and a
  // row with a bad number gives "index-row" for the whole index. Rows count only after both the
  // format line and the running backend's line, so a row placed too early is passed over.
  // 4294967296 is 2^32, one more than a 32-bit size can hold.
  const std::vector<Case> cases = {
      {"no format line", "dxil\tembedded\n" + row, "index-format"},
      {"format with a trailing blank", "format\t4 \ndxil\tembedded\n" + row, "index-format"},
      {"row before the format line", "dxil\tembedded\n" + row + "format\t4\n", "index-empty"},
      {"no backend line", "format\t4\n" + row, "index-empty"},
      {"the other backend's line", "format\t4\nspirv\tembedded\n" + row, "index-empty"},
      {"container size not a number", kD3d12Head + "ps\tps-1\t0000000000000001\t17x\t1\t10\n", "index-row"},
      {"container size out of range", kD3d12Head + "ps\tps-1\t0000000000000001\t4294967296\t1\t10\n", "index-row"},
      {"key not hexadecimal", kD3d12Head + "ps\tps-1\t00000000000000g1\t176\t1\t10\n", "index-row"},
      {"empty variant mask", kD3d12Head + "ps\tps-1\t0000000000000001\t176\t1\t\n", "index-row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The journal is shared by all the cases, so its errors are cleared to let the size check
    // below see this case alone.
    journal_->errors.clear();
    ShaderCache cache;
    Load(cache, kShaderBackendD3d12, c.index);
    EXPECT_FALSE(cache.loaded);
    EXPECT_EQ(cache.failure_reason, c.reason);
    ASSERT_EQ(journal_->errors.size(), 1u);
    EXPECT_EQ(journal_->errors[0], std::string("[quenmark] Native shader package unavailable: ") + c.reason);
  }
}

TEST_F(ShaderCacheTest, UnavailablePackageIsLoggedAndNotJournalled) {
  ShaderCache cache;
  // With no package there is nothing to parse: the reason passed in becomes the cache's failure
  // reason, and the backend is still recorded.
  LoadShaderCacheFrom(cache, kShaderBackendVulkan, nullptr, "embedded-format-absent");
  EXPECT_FALSE(cache.loaded);
  EXPECT_EQ(cache.failure_reason, "embedded-format-absent");
  EXPECT_EQ(cache.backend_kind, kShaderBackendVulkan);
  EXPECT_TRUE(journal_->records.empty());
  EXPECT_EQ(journal_->errors, (std::vector<std::string>{"[quenmark] Native shader package unavailable: embedded-format-absent"}));
}

// A non-empty index variable adds a note to the journal, while the rows still come from the
// package. An empty value counts as not set.
TEST_F(ShaderCacheTest, IndexVariableIsOnlyNoted) {
  const std::string index = kD3d12Head + "ps\tps-1\t0000000000000001\t176\t1\t10\n";
  ::setenv("VANTOR_NATIVE_SHADER_INDEX", "", 1);
  ShaderCache quiet;
  Load(quiet, kShaderBackendD3d12, index);
  ::setenv("VANTOR_NATIVE_SHADER_INDEX", "/some/index.txt", 1);
  ShaderCache noted;
  Load(noted, kShaderBackendD3d12, index);
  ::unsetenv("VANTOR_NATIVE_SHADER_INDEX");
  ASSERT_EQ(journal_->records.size(), 2u);
  EXPECT_EQ(journal_->records[0].second.find("index_variable_ignored"), std::string::npos);
  EXPECT_NE(journal_->records[1].second.find(",\"index_variable_ignored\":true"), std::string::npos);
  EXPECT_TRUE(noted.loaded);
}

TEST_F(ShaderCacheTest, VulkanModulesAreCheckedAgainstTheRowDigest) {
  // The row digest covers the unpacked SPIR-V bytes, not the SMOL-V form stored in the package, so
  // it can be checked only after decoding.
  const Bytes spirv = SpirvBytes(TestSpirv(3));
  const std::string digest = Sha256Hex(spirv.data(), spirv.size());
  std::string wrong = digest;
  // Changing one digit keeps the digest at 64 hexadecimal characters, so the row still parses and
  // the mismatch shows up at lookup.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  ShaderCache cache;
  Load(cache, kShaderBackendVulkan,
       "format\t4\nspirv\tembedded\ncontract\t" + std::string(64, 'c') + "\n" +
           "ps\tps-00000001\t0000000000000001\t176\t1\t10\t" + digest + "\n" +
           "vs\tvs-00000002\t0000000000000002\t124\t0\t0\t" + wrong + "\n" +
           "vs\tvs-00000003\t0000000000000003\t124\t0\t0\t" + digest + "\n",
       {{kFileKindSmolvModule, "ps-00000001", Smolv(TestSpirv(3)), {}, {}, {}},
        {kFileKindSmolvModule, "vs-00000002", Smolv(TestSpirv(3)), {}, {}, {}},
        {kFileKindSmolvModule, "vs-00000003", Bytes{1, 2, 3, 4}, {}, {}, {}}});
  ASSERT_TRUE(cache.loaded);
  EXPECT_EQ(cache.contract_text, std::string(64, 'c'));
  EXPECT_NE(journal_->records.at(0).second.find(",\"spirv\":3,\"variants\":0,\"contract\":\"" + std::string(64, 'c') + "\""),
            std::string::npos);

  ShaderPackageEntry& ps = cache.entries[kShaderStagePixel].at(1);
  const ShaderModuleBytes module = FindShaderModule(cache, ps);
  ASSERT_TRUE(module);
  EXPECT_EQ(*module, spirv);
  EXPECT_EQ(FindShaderModule(cache, ps), module);  // decoded once, then shared

  // A flipped row digest: refused every time, never remembered.
  ShaderPackageEntry& flipped = cache.entries[kShaderStageVertex].at(2);
  EXPECT_FALSE(FindShaderModule(cache, flipped));
  EXPECT_FALSE(FindShaderModule(cache, flipped));
  EXPECT_FALSE(flipped.module);
  // Undecodable module, and a variant request on Vulkan falls back to the base module.
  std::string error;
  // Four arbitrary bytes do not decode as SMOL-V. The load succeeded all the same, since modules
  // are decoded on request.
  EXPECT_FALSE(FindShaderVariant(cache, cache.entries[kShaderStageVertex].at(3), 2, error));
  EXPECT_EQ(error, "module-unreadable");
  error.clear();
  // The row's mask of 10 includes bit 8, yet the result is the very handle of the base module and
  // no error is set.
  EXPECT_EQ(FindShaderVariant(cache, ps, 8, error), module);
  EXPECT_TRUE(error.empty());
}

// The last byte of each file (0, 2, 8 or 9) tells which one a lookup returned.
TEST_F(ShaderCacheTest, D3d12VariantsAreLookedUpByNameAndKept) {
  journal_->diagnostics = true;
  ShaderCache cache;
  Load(cache, kShaderBackendD3d12,
       kD3d12Head + "ps\tps-00000001\t0000000000000001\t176\t1\t10\n" +
           "ps\tps-00000002\t0000000000000002\t176\t1\t0\n",
       {{kFileKindDxilModule, "ps-00000001", Bytes{'D', 'X', 'B', 'C', 0}, {}, {}, {}},
        {kFileKindDxilVariant, "ps-00000001+spec2", Bytes{'D', 'X', 'B', 'C', 2}, {}, {}, {}},
        {kFileKindDxilVariant, "ps-00000001+spec8", Bytes{'D', 'X', 'B', 'C', 8}, {}, {}, {}},
        {kFileKindDxilModule, "ps-00000002", Bytes{'D', 'X', 'B', 'C', 9}, {}, {}, {}}});
  ShaderPackageEntry& entry = cache.entries[kShaderStagePixel].at(1);
  std::string error;
  const ShaderModuleBytes spec2 = FindShaderVariant(cache, entry, 2, error);
  ASSERT_TRUE(spec2);
  EXPECT_EQ(*spec2, (Bytes{'D', 'X', 'B', 'C', 2}));
  // The repeated request returns the same handle, and the load count checked next stays at 1.
  EXPECT_EQ(FindShaderVariant(cache, entry, 2, error), spec2);
  EXPECT_EQ(cache.variant_load_count.load(), 1u);
  EXPECT_EQ(journal_->variant_counts, 1u);
  // The request is reduced by the entry's mask before the name is formed: 9 & 10 is 8, which
  // selects "+spec8".
  EXPECT_EQ(*FindShaderVariant(cache, entry, 8 | 1, error), (Bytes{'D', 'X', 'B', 'C', 8}));
  // Variant 0 is the base module under the plain name, and it does not add to the variant load
  // count.
  EXPECT_EQ(*FindShaderVariant(cache, entry, 0, error), (Bytes{'D', 'X', 'B', 'C', 0}));

  // 10 & 10 stays 10, and a variant missing from the package is an error, not a reason to fall
  // back to the base module.
  EXPECT_FALSE(FindShaderVariant(cache, entry, 10, error));  // "+spec10" does not exist
  EXPECT_EQ(error, "variant-missing");
  // The two loads are spec2 and spec8; the repeat, the base module and the failed lookup add
  // nothing.
  EXPECT_EQ(cache.variant_load_count.load(), 2u);

  // Mask 0: every variant is the base module.
  error.clear();
  ShaderPackageEntry& plain = cache.entries[kShaderStagePixel].at(2);
  // 2 & 0 is 0, so the base module is returned without looking for a "+spec2" file.
  EXPECT_EQ(*FindShaderVariant(cache, plain, 2, error), (Bytes{'D', 'X', 'B', 'C', 9}));
  EXPECT_TRUE(error.empty());
}

TEST_F(ShaderCacheTest, TransparencyAntialiasingTurnsAlphaTestIntoCoverage) {
  struct Case {
    std::uint32_t variant, mask, samples, blend;
    bool setting;
    std::uint32_t expected;
  };
  // Bit 2 is swapped for bit 8 when the setting is on, there is more than one sample, the mask
  // offers 8 and the low half of the blend word is 1. The first row so turns 2 into 8. The last
  // turns 10 into 8, dropping bit 2 and keeping the 8 already there.
  const std::vector<Case> cases = {
      {2, 10, 4, 0x00010001, true, 8},    // alpha factors may be set
      {2, 10, 1, 0x00010001, true, 2},    // single sample
      {2, 10, 4, 0x00010001, false, 2},   // setting off
      {2, 2, 4, 0x00010001, true, 2},     // no coverage variant
      {2, 10, 4, 0x00000005, true, 2},    // colour blending on
      {8, 10, 4, 0x00010001, true, 8},    // not alpha tested
      {10, 10, 2, 0x00000001, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.variant << " " << c.mask << " " << c.samples << " " << c.blend);
    // The callback reads this switch at the call, so it has to be set before the function under
    // test runs.
    journal_->transparency = c.setting;
    EXPECT_EQ(ApplyTransparencyAntialiasing(c.variant, c.mask, c.samples, c.blend), c.expected);
  }
}

}  // namespace
}  // namespace gpu
