// The packages this build embeds: both read, every module decodes to the SPIR-V
// its row names, SMOL-V packs each module back to the same bytes, and packing
// the same inputs again gives the same containers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cstdio>

#include "digest/sha256.h"
#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/shader_package.h"
#include "smolv.h"

namespace gpu {
namespace {

// Splits the tab-separated index text into rows of fields. A row has one field more than it has
// tabs, so "a\t\tb" gives "a", "" and "b", and an empty line gives a single empty field. The
// callers rely on that: they read f[0] with no size check. The newline that ends the text adds no
// row.
std::vector<std::vector<std::string>> IndexLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    // The loop stores a field when it meets the tab after it, so the last field is still pending
    // here. It is stored even when empty, to keep the columns in place.
    fields.push_back(line.substr(start));
    lines.push_back(fields);
  }
  return lines;
}

// Binary mode keeps the bytes as they are on disk, which the container comparisons need. A file
// that cannot be opened comes back as an empty string rather than as an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hands out a reference, so a package that cannot be read needs something to refer to: the static
// empty one. ADD_FAILURE records the reason and carries on, since the fatal ASSERT macros cannot
// be used in a function that returns a value. The caller then runs into its own checks on an empty
// package.
const ShaderPackage& Package(std::uint8_t backend) {
  std::string reason;
  const ShaderPackage* package = EmbeddedShaderPackage(backend, reason);
  if (package == nullptr) ADD_FAILURE() << "embedded package " << int(backend) << ": " << reason;
  static ShaderPackage empty;
  return package ? *package : empty;
}

TEST(EmbeddedShaderPackages, VulkanPackageHoldsEveryPassAndTheContract) {
  const ShaderPackage& vulkan = Package(kShaderBackendVulkan);
  ASSERT_EQ(vulkan.backend_kind, kShaderBackendVulkan);
  std::map<std::string, int> counts;
  std::map<std::string, std::string> pass_digests;
  for (const auto& f : IndexLines(vulkan.index_text)) {
    ++counts[f[0]];
    if (f[0] == "pass") {
      // Must come before f[4] is read: a shorter row ends the test here instead of reading past
      // the vector.
      ASSERT_EQ(f.size(), 5u);
      pass_digests[f[1]] = f[4];
    }
  }
  // Indexing the map adds a missing row kind with a count of 0, so an absent row shows up as 0
  // against the expected number.
  EXPECT_EQ(counts["format"], 1);
  EXPECT_EQ(counts["spirv"], 1);
  EXPECT_EQ(counts["contract"], 1);
  EXPECT_EQ(counts["require"], 7);  // six capabilities, one extension
  EXPECT_EQ(counts["binding"], 14);
  EXPECT_EQ(counts["push"], 7);
  EXPECT_EQ(counts["pass"], 18);
  const std::vector<std::string> pass_names = {
      "depth_resolve_ms_ps", "depth_resolve_single_ps", "depth_resolve_vs", "fxaa_cs", "fxaa_extreme_cs",
      "guest_output_bilinear_ps", "guest_output_ffx_cas_resample_ps", "guest_output_ffx_cas_sharpen_ps",
      "guest_output_ffx_fsr_easu_ps", "guest_output_ffx_fsr_rcas_ps", "guest_output_triangle_strip_rect_vs",
      "present_gamma_luma_ps", "present_gamma_ps", "present_ps", "present_vs", "sample_resolve_ps", "ui_ps", "ui_vs"};
  // The equal sizes here and the lookup of each name below together rule out a pass that the list
  // does not know.
  ASSERT_EQ(vulkan.passes.size(), pass_names.size());
  for (const std::string& name : pass_names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(vulkan.passes.count(name), 1u);
    const std::vector<std::uint8_t> spirv = DecodeShaderModule(vulkan, vulkan.passes.at(name));
    ASSERT_FALSE(spirv.empty());
    // The digest in the pass row is that of the decoded SPIR-V, not of the packed blob. A pass
    // without a row would get an empty string from the map, which no hex digest equals.
    EXPECT_EQ(Sha256Hex(spirv.data(), spirv.size()), pass_digests[name]);
  }
  EXPECT_NE(vulkan.manifest_text.find("\"vertex_input_locations\""), std::string::npos);
  // Matches the manifest's line breaks and indentation too, so a change in how the JSON is laid
  // out fails here even if its values stay the same.
  EXPECT_NE(vulkan.manifest_text.find("\"POSITION0\": [\n      0\n    ]"), std::string::npos) << vulkan.manifest_text;
}

TEST(EmbeddedShaderPackages, EveryModuleDecodesToItsRowDigestAndPacksBackByteForByte) {
  const ShaderPackage& vulkan = Package(kShaderBackendVulkan);
  ShaderCache cache;
  LoadShaderCacheFrom(cache, kShaderBackendVulkan, &vulkan, "");
  ASSERT_TRUE(cache.loaded) << cache.failure_reason;
  ASSERT_EQ(cache.entry_count, 6u);
  for (auto& stage : cache.entries) {
    for (auto& [key, entry] : stage) {
      SCOPED_TRACE(entry.name);
      const ShaderModuleBytes module = FindShaderModule(cache, entry);
      ASSERT_TRUE(module);
      EXPECT_EQ(Sha256Hex(module->data(), module->size()), entry.module_digest);
      // A flipped digest makes the module unavailable.
      ShaderPackageEntry flipped = entry;
      // Works on a copy, so the cache's own entry stays intact. The copy drops the module it
      // holds, so the lookup cannot be answered from that and has to go by the digest.
      flipped.module.reset();
      // Swaps one hex digit for another: 'a' becomes 'b', anything else becomes 'a'. The digest
      // therefore differs whatever it was, and keeps its length and form.
      flipped.module_digest[5] = flipped.module_digest[5] == 'a' ? 'b' : 'a';
      EXPECT_FALSE(FindShaderModule(cache, flipped));
    }
  }
  // Points at the blobs inside the package's maps, which stay unchanged while the loop below runs.
  std::vector<const PackageBlob*> blobs;
  for (const auto& [name, blob] : vulkan.modules) blobs.push_back(&blob);
  for (const auto& [name, blob] : vulkan.passes) blobs.push_back(&blob);
  for (const PackageBlob* blob : blobs) {
    const std::vector<std::uint8_t> spirv = DecodeShaderModule(vulkan, *blob);
    ASSERT_FALSE(spirv.empty());
    smolv::ByteArray packed;
    ASSERT_TRUE(smolv::Encode(spirv.data(), spirv.size(), packed));
    // Compares with the packed bytes in the package. A round trip that kept the SPIR-V but packed
    // it differently would pass the digest checks above and fail here.
    EXPECT_EQ(packed, std::vector<std::uint8_t>(blob->data, blob->data + blob->size));
  }
}

TEST(EmbeddedShaderPackages, D3d12PackageMirrorsTheVulkanRows) {
  const ShaderPackage& d3d12 = Package(kShaderBackendD3d12);
  const ShaderPackage& vulkan = Package(kShaderBackendVulkan);
  ShaderCache cache;
  LoadShaderCacheFrom(cache, kShaderBackendD3d12, &d3d12, "");
  ASSERT_TRUE(cache.loaded) << cache.failure_reason;
  std::vector<std::vector<std::string>> d3d12_rows, vulkan_rows;
  for (const auto& f : IndexLines(d3d12.index_text)) if (f[0] == "ps" || f[0] == "vs") d3d12_rows.push_back(f);
  // Takes each row by value because the Vulkan rows lose their last field below. They carry one
  // field more than the D3D12 rows; without it both lists must agree in content and in order.
  for (auto f : IndexLines(vulkan.index_text)) {
    if (f[0] != "ps" && f[0] != "vs") continue;
    f.pop_back();
    vulkan_rows.push_back(f);
  }
  EXPECT_EQ(d3d12_rows, vulkan_rows);
  for (const auto& row : d3d12_rows) {
    SCOPED_TRACE(row[1]);
    const std::vector<std::uint8_t> dxbc = DecodeShaderModule(d3d12, d3d12.modules.at(row[1]));
    // The text is read from offset 44 on, so a shorter module has to stop the test before begin()
    // + 44 is formed.
    ASSERT_GE(dxbc.size(), 44u);
    EXPECT_EQ(std::string(dxbc.begin(), dxbc.begin() + 4), "DXBC");
    const std::string text(dxbc.begin() + 44, dxbc.end());
    // The module's text names its own stage and variant, so a "ps" row must lead to "stage=ps
    // variant=0". A module filed under the wrong row would show here.
    EXPECT_NE(text.find("stage=" + row[0] + " variant=0 spirv_sha256="), std::string::npos) << text;
    if (row[0] == "ps") {
      EXPECT_EQ(row[5], "10");
      std::string error;
      ShaderPackageEntry& entry = *cache.name_index.at(row[1]);
      // Asks for variant 8 of the same entry and looks for that number in the bytes, so getting
      // the base module back, which says variant=0, would not pass.
      const ShaderModuleBytes spec8 = FindShaderVariant(cache, entry, 8, error);
      ASSERT_TRUE(spec8) << error;
      EXPECT_NE(std::string(spec8->begin(), spec8->end()).find("variant=8"), std::string::npos);
    }
  }
  EXPECT_EQ(d3d12.variants.size(), 4u);
}

TEST(EmbeddedShaderPackages, PackingTheSameInputsAgainGivesTheSameBytes) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // output.
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("quenmark-shader-package-" + std::to_string(::getpid()));
  std::filesystem::create_directories(out);
  // Each path is quoted because the command goes through a shell, where a space would split it.
  // Standard output is dropped, while error output still reaches the test log.
  const std::string command = std::string("\"") + QUENMARK_SHADER_TOOL + "\" --source-dir \"" +
                              QUENMARK_SHADER_SOURCE_DIR + "\" --spirv-dir \"" + QUENMARK_SHADER_SPIRV_DIR +
                              "\" --out-d3d12 \"" + (out / "d3d12.qksc").string() + "\" --out-vulkan \"" +
                              (out / "vulkan.qksc").string() + "\" --out-source \"" + (out / "embed.cpp").string() +
                              "\" > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadFile(out / "d3d12.qksc"), ReadFile(QUENMARK_SHADER_PACKAGE_D3D12));
  EXPECT_EQ(ReadFile(out / "vulkan.qksc"), ReadFile(QUENMARK_SHADER_PACKAGE_VULKAN));
  const std::string built = ReadFile(QUENMARK_SHADER_PACKAGE_VULKAN);
  // Ties the package inside this binary to the file just compared: both must have the same length
  // in bytes.
  EXPECT_EQ(Package(kShaderBackendVulkan).container_bytes, built.size());
  std::filesystem::remove_all(out);
}

// Takes the running hash as its start, so hashing two pieces in turn gives the same result as
// hashing them joined. The product wraps at 64 bits, which is part of FNV-1a. No bytes at all give
// h back.
std::uint64_t Fnv1a64(std::uint64_t h, const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

TEST(EmbeddedShaderPackages, TitleRowsCarryTheIdentityKeysOfTheFixtures) {
  ASSERT_EQ(Fnv1a64(0xcbf29ce484222325ull, {'a'}), 0xaf63dc4c8601ec8cull);  // published test vector
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& f : IndexLines(Package(kShaderBackendVulkan).index_text)) {
    // Keyed by the third field, the identity key in hex. Two rows with one key would collapse into
    // one and fail the row count at the end.
    if (f[0] == "ps" || f[0] == "vs") rows[f[2]] = f;
  }
  int fixtures = 0;
  for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(QUENMARK_SHADER_SOURCE_DIR) / "title")) {
    if (file.path().extension() != ".fixture") continue;
    SCOPED_TRACE(file.path().filename().string());
    ++fixtures;
    std::istringstream in(ReadFile(file.path()));
    std::vector<std::uint8_t> container, microcode;
    std::string stage, textured, variants;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string tag, word;
      words >> tag;
      if (tag == "stage") words >> stage;
      if (tag == "textured") words >> textured;
      if (tag == "variants") words >> variants;
      // The tags above take one word each. The container and microcode lines hold a run of hex
      // words and may be spread over several lines, as the bytes are appended.
      if (tag != "container" && tag != "microcode") continue;
      while (words >> word) {
        const std::uint32_t w = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
        // Splits a word high byte first, the order in which the guest keeps it in memory:
        // 0x01020304 adds 01 02 03 04.
        for (int b = 3; b >= 0; --b) (tag == "container" ? container : microcode).push_back(static_cast<std::uint8_t>(w >> (8 * b)));
      }
    }
    const std::uint64_t key = Fnv1a64(Fnv1a64(0xcbf29ce484222325ull, container), microcode);
    // Sixteen digits and the terminator. The %016llx keeps leading zeros, without which a small
    // key would not match its row's text.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
    // Has to come before rows[hex], which would add an empty row for an unknown key and then read
    // fields that it lacks.
    ASSERT_EQ(rows.count(hex), 1u) << hex;
    const auto& row = rows[hex];
    EXPECT_EQ(row[0], stage);
    EXPECT_EQ(row[1].substr(0, 3), stage + "-");
    // The row gives the container's size in bytes, which is four for each hex word in the fixture.
    EXPECT_EQ(row[3], std::to_string(container.size()));
    EXPECT_EQ(row[4], textured);
    EXPECT_EQ(row[5], variants);
  }
  EXPECT_EQ(fixtures, 6);
  // Each fixture found its row above, so this count shows a row that has no fixture.
  EXPECT_EQ(rows.size(), 6u);
}

#ifdef QUENMARK_EXECUTABLE
TEST(EmbeddedShaderPackages, TheExecutableCarriesBothContainers) {
  const std::string executable = ReadFile(QUENMARK_EXECUTABLE);
  for (const char* container : {QUENMARK_SHADER_PACKAGE_D3D12, QUENMARK_SHADER_PACKAGE_VULKAN}) {
    SCOPED_TRACE(container);
    const std::string bytes = ReadFile(container);
    // An empty string is found in any text, so a container file that could not be read would pass
    // the search below without this check.
    ASSERT_GT(bytes.size(), 64u);
    // Looks for the container as one unbroken run of bytes, so it must be stored whole and
    // unchanged.
    EXPECT_NE(executable.find(bytes), std::string::npos);
  }
}
#endif

}  // namespace
}  // namespace gpu
