/*
 * Builds small packages in memory, changes them in a chosen way and checks whether the reader
 * accepts them or which reason it gives. A Spec starts out valid, a case's function alters it, and
 * Build turns it into a payload and the container around it for Read. Changes to the payload are
 * made before the container is built, so its sizes and digest still fit and the reader gets as far
 * as the altered part. Further tests decode blobs from accepted packages and check the SHA-256
 * function the digests rest on.
 */
#include <gtest/gtest.h>

#include <functional>

#include "digest/sha256.h"
#include "gpu/shaders/shader_package.h"
#include "package_test_support.h"

namespace gpu {
namespace {

using namespace gpu::testing;
using quenmark::shaderpack::BuildContainer;
using quenmark::shaderpack::BuildPayload;
using quenmark::shaderpack::ContainerOverrides;
using quenmark::shaderpack::PayloadOverrides;

// Describes a package to build, with an override for each part a test may want to spoil. Left
// alone, it gives a Vulkan package with no files. Build applies the fields in a fixed order: empty
// beats everything else, raw_payload replaces the index and files, and truncate cuts the finished
// container.
struct Spec {
  std::uint8_t backend = kShaderBackendVulkan;
  std::uint32_t payload_kind = kPayloadKindVulkan;
  std::string index = "format\t4\nspirv\tembedded\n";
  std::vector<PackageFile> files;
  PayloadOverrides payload;
  ContainerOverrides container;
  bool raw_payload = false;
  Bytes payload_bytes;
  bool empty = false;
  // Zero means no cut, so an empty container has to be asked for with `empty`.
  std::size_t truncate = 0;
};

// Bytes that hardly compress, so a zstd frame holding them stays about as long as they are. The
// fixed start value gives the same bytes on each run.
Bytes Noise(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    // The state wraps at 32 bits as intended; the top byte is used because the low bits of such a
    // generator repeat quickly.
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// The order of the files matters to the cases below: files[0] is the module and files.back() the
// pass. They change these by position.
Spec ValidVulkan() {
  Spec spec;
  spec.files.push_back({kFileKindSmolvModule, "ps-00000001", Smolv(TestSpirv(1)), {}, {}, {}});
  spec.files.push_back({kFileKindManifest, "manifest.json", Bytes{'{', '}'}, {}, {}, {}});
  spec.files.push_back({kFileKindSmolvPass, "present_ps", Smolv(TestSpirv(2)), {}, {}, {}});
  return spec;
}

Bytes Build(const Spec& spec) {
  if (spec.empty) return {};
  // Raw bytes are still wrapped in a container that fits them, so a payload too short for its
  // header is refused as a payload and not for its digest.
  const Bytes payload = spec.raw_payload ? spec.payload_bytes
                                         : BuildPayload(spec.payload_kind, spec.index, spec.files, spec.payload);
  Bytes container = BuildContainer(payload, spec.container);
  if (spec.truncate) container.resize(spec.truncate);
  return container;
}

// One way to damage a valid package, and the reason that the reader must give for it.
struct RefusalCase {
  const char* what;
  std::function<void(Spec&)> change;
  const char* reason;
};

TEST(ShaderPackageReader, RefusesEachKindOfDamageWithItsReason) {
  // Each case spoils one thing, so the reason can be traced to it. The reason names the check that
  // failed and not the exact fault: a bad container magic and a container of 63 bytes, one short
  // of its header, both give "embedded-container".
  const std::vector<RefusalCase> cases = {
      {"no package", [](Spec& s) { s.empty = true; }, "embedded-format-absent"},
      {"shorter than the header", [](Spec& s) { s.truncate = 63; }, "embedded-container"},
      {"container magic", [](Spec& s) { s.container.magic = {'Q', 'K', 'S', 'X'}; }, "embedded-container"},
      {"container version", [](Spec& s) { s.container.version = 3; }, "embedded-container-version"},
      {"algorithm", [](Spec& s) { s.container.algorithm = 2; }, "embedded-container-algorithm"},
      {"reserved word", [](Spec& s) { s.container.reserved = 1; }, "embedded-container-algorithm"},
      {"payload over 1 GiB", [](Spec& s) { s.container.payload_size = kMaxPayloadBytes + 1; }, "embedded-sizes"},
      {"compressed size one short",
       [](Spec& s) {
         // Builds the undamaged package to learn how long its frame is, then claims one byte less.
         // The frame itself is unchanged, so the sizes no longer add up.
         const Bytes frame = Build(ValidVulkan());
         s.container.compressed_size = frame.size() - kContainerHeaderBytes - 1;
       },
       "embedded-sizes"},
      {"bytes after the frame", [](Spec& s) { s.container.trailing = {0, 0, 0, 0}; }, "embedded-zstd-frame"},
      {"frame without content size", [](Spec& s) { s.container.omit_content_size = true; }, "embedded-zstd-frame"},
      {"content size differs from payload size",
       [](Spec& s) {
         // Claims four bytes more than the frame says it holds. The frame is sound, but the two
         // sizes must agree.
         const Spec valid = ValidVulkan();
         s.container.payload_size = BuildPayload(valid.payload_kind, valid.index, valid.files).size() + 4;
       },
       "embedded-zstd-frame"},
      {"frame that is not zstd", [](Spec& s) { s.container.frame = Bytes(40, 0x5A); }, "embedded-zstd-frame"},
      {"damaged frame content",
       [](Spec& s) {
         // The noise gives the frame a long body, so the byte flipped 100 from its end is content
         // and not header. The frame header still reads well, and the checksum makes sure that
         // decompression notices the change.
         s.files.push_back({kFileKindSmolvModule, "vs-00000002", Noise(4096), {}, {}, {}});
         s.container.frame_checksum = true;
         s.container.flip_frame_byte_from_end = 100;
       },
       "embedded-decompress"},
      {"payload digest", [](Spec& s) { s.container.digest = std::array<std::uint8_t, 32>{}; },
       "embedded-payload-sha256"},
      {"payload magic", [](Spec& s) { s.payload.magic = {'Q', 'K', 'S', 'X'}; }, "embedded-payload"},
      {"D3D12 payload kind in the Vulkan container", [](Spec& s) { s.payload_kind = kPayloadKindD3d12; },
       "embedded-payload"},
      {"payload shorter than its header",
       [](Spec& s) {
         // Just the magic and one more word, so the fields that follow are missing.
         s.raw_payload = true;
         s.payload_bytes = {'Q', 'K', 'S', 'P', 5, 0, 0, 0};
       },
       "embedded-payload"},
      {"index runs past the payload", [](Spec& s) { s.payload.index_length = 100000; }, "embedded-index"},
      {"more records than the payload holds", [](Spec& s) { s.payload.file_count = 1000; }, "embedded-files"},
      {"name of 65 bytes", [](Spec& s) { s.files[0].name = std::string(65, 'n'); }, "embedded-files"},
      {"name runs past the payload", [](Spec& s) { s.files.back().name_length = 64; s.files.back().bytes.clear(); },
       "embedded-files"},
      {"D3D12 kind in the Vulkan package", [](Spec& s) { s.files[0].kind = kFileKindDxilVariant; },
       "embedded-files"},
      {"blob offset past the region", [](Spec& s) { s.files[0].offset = 1u << 20; }, "embedded-blob"},
      {"blob size past the region", [](Spec& s) { s.files[0].size = 1u << 20; }, "embedded-blob"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    Spec spec = ValidVulkan();
    c.change(spec);
    ShaderPackage package;
    // A value that the reader never gives, so a refusal that forgets to set its reason fails the
    // comparison.
    std::string reason = "untouched";
    EXPECT_FALSE(Read(spec.backend, Build(spec), package, reason));
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(ShaderPackageReader, FilesVulkanPackageByKind) {
  const Spec spec = ValidVulkan();
  const Bytes container = Build(spec);
  ShaderPackage package;
  std::string reason = "untouched";
  ASSERT_TRUE(Read(kShaderBackendVulkan, container, package, reason)) << reason;
  // Success leaves the caller's reason as it was, so it means something only after a refusal.
  EXPECT_EQ(reason, "untouched");
  EXPECT_EQ(package.backend_kind, kShaderBackendVulkan);
  EXPECT_EQ(package.container_bytes, container.size());
  EXPECT_EQ(package.index_text, spec.index);
  EXPECT_EQ(package.manifest_text, "{}");
  ASSERT_EQ(package.modules.size(), 1u);
  ASSERT_EQ(package.passes.size(), 1u);
  EXPECT_TRUE(package.variants.empty());
  // The digest covers the decompressed payload as a whole, not the container around it.
  EXPECT_EQ(package.payload_digest, Sha256Hex(package.payload.data(), package.payload.size()));
  EXPECT_EQ(DecodeShaderModule(package, package.modules.at("ps-00000001")), SpirvBytes(TestSpirv(1)));
  EXPECT_EQ(DecodeShaderModule(package, package.passes.at("present_ps")), SpirvBytes(TestSpirv(2)));
  for (const auto& [name, blob] : package.modules) {
    // Compares addresses modulo 4 with the start of the payload, which shows that each module lies
    // at an offset divisible by 4 within it.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blob.data) % 4, reinterpret_cast<std::uintptr_t>(package.payload.data()) % 4);
  }
}

TEST(ShaderPackageReader, AcceptsTheEdgesOfTheFormat) {
  struct Edge {
    const char* what;
    std::function<void(Spec&)> change;
    std::function<void(const ShaderPackage&)> check;
  };
  // Packages at a limit that must still be accepted, each with a check on how the odd part was
  // filed.
  const std::vector<Edge> edges = {
      {"name of exactly 64 bytes", [](Spec& s) { s.files[0].name = std::string(64, 'n'); },
       [](const ShaderPackage& p) { EXPECT_EQ(p.modules.count(std::string(64, 'n')), 1u); }},
      {"empty blob at the end of the region",
       [](Spec& s) {
         // File "a" makes the blob region four bytes long. File "b" starts at 4 with size 0, so it
         // ends at 4 as well, exactly on the region's end.
         s.files = {{kFileKindSmolvModule, "a", Bytes{1, 2, 3, 4}, {}, {}, {}},
                    {kFileKindSmolvModule, "b", Bytes{}, {}, 4u, 0u}};
       },
       [](const ShaderPackage& p) { EXPECT_EQ(p.modules.at("b").size, 0u); }},
      {"no files", [](Spec& s) { s.files.clear(); },
       [](const ShaderPackage& p) {
         EXPECT_TRUE(p.modules.empty());
         EXPECT_TRUE(p.passes.empty());
         EXPECT_TRUE(p.manifest_text.empty());
       }},
      {"the later file of a name wins",
       [](Spec& s) {
         // Both records are valid and share a name. The two modules differ, so the decoded bytes
         // tell which one was kept.
         s.files = {{kFileKindSmolvModule, "m", Smolv(TestSpirv(1)), {}, {}, {}},
                    {kFileKindSmolvModule, "m", Smolv(TestSpirv(7)), {}, {}, {}}};
       },
       [](const ShaderPackage& p) { EXPECT_EQ(DecodeShaderModule(p, p.modules.at("m")), SpirvBytes(TestSpirv(7))); }},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.what);
    Spec spec = ValidVulkan();
    e.change(spec);
    ShaderPackage package;
    std::string reason;
    ASSERT_TRUE(Read(spec.backend, Build(spec), package, reason)) << reason;
    e.check(package);
  }

  // One byte more at the end of the region is past it.
  Spec spec = ValidVulkan();
  // The same layout with size 1: the blob would end at 5 in a region of 4 bytes.
  spec.files = {{kFileKindSmolvModule, "a", Bytes{1, 2, 3, 4}, {}, {}, {}},
                {kFileKindSmolvModule, "b", Bytes{}, {}, 4u, 1u}};
  ShaderPackage package;
  std::string reason;
  EXPECT_FALSE(Read(spec.backend, Build(spec), package, reason));
  EXPECT_EQ(reason, "embedded-blob");
}

TEST(ShaderPackageReader, D3d12PackageCopiesModulesAndFilesVariants) {
  Spec spec;
  spec.backend = kShaderBackendD3d12;
  spec.payload_kind = kPayloadKindD3d12;
  spec.index = "format\t4\ndxil\tembedded\n";
  spec.files = {{kFileKindDxilModule, "ps-00000001", Bytes{'D', 'X', 'B', 'C', 1}, {}, {}, {}},
                {kFileKindDxilVariant, "ps-00000001+spec2", Bytes{'D', 'X', 'B', 'C', 2}, {}, {}, {}}};
  ShaderPackage package;
  std::string reason;
  ASSERT_TRUE(Read(spec.backend, Build(spec), package, reason)) << reason;
  EXPECT_EQ(package.backend_kind, kShaderBackendD3d12);
  // A D3D12 module is handed out as it is, whatever its bytes.
  EXPECT_EQ(DecodeShaderModule(package, package.modules.at("ps-00000001")), (Bytes{'D', 'X', 'B', 'C', 1}));
  // A variant is filed under its full name, suffix included, and apart from the modules.
  EXPECT_EQ(package.variants.count("ps-00000001+spec2"), 1u);

  // Vulkan kinds do not belong in a D3D12 package.
  spec.files[0].kind = kFileKindSmolvModule;
  // Backend and payload kind still agree, so the refusal can come from nothing but the kind of
  // this one file.
  EXPECT_FALSE(Read(spec.backend, Build(spec), package, reason));
  EXPECT_EQ(reason, "embedded-files");
}

TEST(ShaderPackageReader, DecodingABlobThatIsNotSmolvGivesNothing) {
  ShaderPackage package;
  package.backend_kind = kShaderBackendVulkan;
  // SMOL-V has a magic number of its own, so plain SPIR-V is turned away at the header. The blob
  // just points at these bytes, so the vector has to outlive the call.
  const Bytes spirv = SpirvBytes(TestSpirv(1));  // plain SPIR-V, not packed
  EXPECT_TRUE(DecodeShaderModule(package, PackageBlob{spirv.data(), spirv.size()}).empty());
  // A header claiming a module far larger than the blob could hold.
  Bytes huge = Smolv(TestSpirv(1));
  // Byte 23 is the top byte of the sixth header word, the decoded size in little-endian order. At
  // 0x7F it claims at least 0x7F000000 bytes, about 2 GB, from a blob of a few words.
  huge[23] = 0x7F;
  EXPECT_TRUE(DecodeShaderModule(package, PackageBlob{huge.data(), huge.size()}).empty());
}

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // At 56 characters, the padding byte and the 8-byte length no longer fit: 56 + 1 + 8 = 65, one
  // over a block of 64, so a second block is needed.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha256Hex(two_blocks.data(), two_blocks.size()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, so the padding takes up a block of its own.
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(million.data(), million.size()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace gpu
