// Guest shader objects as the title's creation routines leave them: reading
// and hashing, the registry and its per-thread lookups, the sampler table and
// the microcode walk.
#include "gpu/shaders/guest_shaders.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "gpu/shaders/microcode.h"
#include "title_shaders.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

// The test's own FNV-1a 64 over big-endian words.
std::uint64_t Fnv(std::uint64_t h, const std::vector<std::uint32_t>& words) {
  // Feeds each word high byte first, so 0x01020304 goes in as 01, 02, 03, 04. That equals a
  // byte-wise hash of guest memory, where words are big-endian. The start value h allows one hash
  // to continue another.
  for (std::uint32_t w : words) {
    for (int b = 3; b >= 0; --b) h = (h ^ ((w >> (8 * b)) & 0xFF)) * 0x100000001b3ull;
  }
  return h;
}

// Gives each test its own guest memory with room for shader objects, and helpers that write an
// object the way the reader expects to find it. Make fills in a container and its microcode,
// ReadReason tells how reading went. The thread state is bound for as long as the fixture lives.
class GuestShaders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    // 1 MiB, which Object() divides into 16 slots of 64 KiB, so the index may run from 0 to 15. A
    // slot has room for the largest container accepted, 32768 bytes.
    area_ = memory_.SystemHeapAlloc(0x100000, 4096);
    ASSERT_NE(area_, 0u);
  }
  std::uint8_t* base() const { return memory_.virtual_membase(); }
  std::uint32_t Object(std::uint32_t index) const { return area_ + 0x10000 * index; }
  // Swaps on the way in, since guest words are big-endian; the value passed is in host order.
  void Store(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  }
  void StoreWords(std::uint32_t address, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) Store(address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
  // An object whose container has `size` bytes (its size word says `size`),
  // the descriptor at +28 naming `code_size` bytes at code base + 0.
  std::vector<std::uint32_t> Make(std::uint32_t object, std::uint8_t vertex, std::uint32_t size,
                                   std::uint32_t code_size, std::uint32_t code_base) {
    const std::uint32_t container = object + ContainerOffset(vertex);
    // At least nine words, so that words[8] exists even when the size is 35: the buffer then has
    // 36 bytes while the size word still says 35. That lets a test claim a size below the minimum.
    std::vector<std::uint32_t> words(std::max<std::uint32_t>(size, 36) / 4, 0);
    words[1] = size;
    // Word 6 holds the byte offset of the descriptor. Offset 28 is word 7, left at zero as the
    // offset of the code, and word 8 after it is the code size.
    words[6] = 28;
    words[8] = code_size;
    StoreWords(container, words);
    // The code base is a field of the object and not of the container, so changing it leaves the
    // container's bytes as they are.
    Store(object + CodeBaseOffset(vertex), code_base);
    std::vector<std::uint32_t> code(code_size / 4);
    const std::uint32_t physical = PhysicalAddress(code_base);
    // Stops before a word would cross the end of physical memory; 4ull makes the sum 64 bits wide
    // so that it cannot wrap. With 256 bytes at 0xC0000000 - 255, the physical start is 0x1FFFFF01
    // and the last word would end at 0x20000001, so it is not written.
    for (std::uint32_t i = 0; i < code.size() && physical + 4ull * i + 4 <= kPhysicalLimit; ++i) {
      code[i] = 0x01020304u * (i + 1);
      // Microcode goes through the view of physical memory, while containers go through virtual
      // addresses.
      vantor::store_and_swap<std::uint32_t>(base() + kPhysicalViewOffset + physical + 4 * i, code[i]);
    }
    return code;
  }
  // Folds success and refusal into one string, so a table of cases can hold "read" next to the
  // reasons.
  std::string ReadReason(std::uint32_t object, std::uint8_t vertex) {
    ShaderMicrocode m;
    std::string reason;
    return ReadShaderMicrocode(base(), object, vertex, m, &reason) ? "read" : reason;
  }

  // The order of these members matters: the thread state points at the memory and the scope at the
  // thread state. They are destroyed in reverse, so the scope ends first and the memory goes last.
  vantor::memory::Memory memory_;
  vantor::runtime::ThreadState thread_{&memory_, 1};
  vantor::runtime::ThreadState::Scope bound_{&thread_};
  std::uint32_t area_ = 0;
};

TEST_F(GuestShaders, ContainerAndMicrocodeSizesAtTheirBounds) {
  struct Case {
    std::uint32_t container, code, code_base;
    const char* expected;
  };
  // Each limit is tried on both sides: containers from 36 to 32768 bytes, microcode up to 65536. A
  // code size of 0 is refused, and so is 6, which is not a whole number of words. The code base
  // decides the last two cases, where one byte makes the difference.
  const Case cases[] = {
      {35, 8, 0xA0200000, "container-size"},
      {36, 8, 0xA0200000, "read"},
      {32768, 8, 0xA0200000, "read"},
      {32769, 8, 0xA0200000, "container-size"},
      {64, 6, 0xA0200000, "microcode-size"},
      {64, 0, 0xA0200000, "microcode-size"},
      {64, 65536, 0xA0200000, "read"},
      {64, 65540, 0xA0200000, "microcode-size"},
      {64, 256, 0xC0000000u - 256, "read"},  // ends exactly at 512 MiB
      {64, 256, 0xC0000000u - 255, "microcode-unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.container) + "/" + std::to_string(c.code));
    // The same object is written again for each case, so the reason depends on this case's sizes
    // and code base.
    Make(Object(0), 1, c.container, c.code, c.code_base);
    EXPECT_EQ(ReadReason(Object(0), 1), c.expected);
  }
  EXPECT_EQ(ReadReason(0, 1), "null-object");
}

TEST_F(GuestShaders, TheIdentityKeyContinuesTheContainerHashOverTheMicrocode) {
  const std::vector<std::uint32_t> code = Make(Object(1), 0, 64, 16, 0xE0300000);
  ShaderMicrocode m;
  ASSERT_TRUE(ReadShaderMicrocode(base(), Object(1), 0, m, nullptr));
  std::vector<std::uint32_t> container(16);
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Stage 0 keeps its container at +40. Loading swaps the words back to host order, which is
    // what Fnv above takes.
    container[i] = vantor::load_and_swap<std::uint32_t>(memory_.TranslateVirtual(Object(1) + 40 + 4 * i));
  }
  EXPECT_EQ(m.container_hash, Fnv(0xcbf29ce484222325ull, container));
  // Started from the container's hash, so the key is that of the container and the microcode as
  // one run of bytes.
  EXPECT_EQ(m.identity_key, Fnv(m.container_hash, code));
  EXPECT_EQ(m.microcode_address, 0x00301000u) << "0xE0000000 and above: 4 KiB further";
  EXPECT_EQ(m.words, code);
}

TEST_F(GuestShaders, BindsOfAChangedMissingOrForgottenObjectFindNothing) {
  // The counters are shared by the whole process and other tests add to them, so the checks below
  // compare with a value taken just before.
  auto& totals = ShaderRegistryTotals();
  Make(Object(2), 1, 64, 16, 0xA0400000);
  Make(Object(3), 0, 64, 16, 0xA0500000);
  NoteShaderBirth(base(), Object(2), 1, 0x82000100);
  NoteShaderBirth(base(), Object(3), 0, 0x82000200);
  const auto entry = FindShaderEntry(base(), Object(2), 1);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->creating_lr, 0x82000100u);
  EXPECT_EQ(FindShaderEntry(base(), Object(2), 1), entry) << "the thread's slot answers again";

  const std::uint64_t missed = totals.binds_missed, stale = totals.binds_stale;
  // The stage is part of the lookup: object 2 was noted with stage 1, so asking for stage 0 is a
  // miss.
  EXPECT_EQ(FindShaderEntry(base(), Object(2), 0), nullptr) << "other stage";
  EXPECT_EQ(FindShaderEntry(base(), Object(9), 1), nullptr) << "never noted";
  EXPECT_EQ(totals.binds_missed, missed + 2);
  // Moves the code base after the birth was noted. The entry no longer describes the object, so
  // the lookup returns nothing and counts as stale, not as missed.
  Store(Object(3) + CodeBaseOffset(0), 0xA0500100);
  EXPECT_EQ(FindShaderEntry(base(), Object(3), 0), nullptr);
  EXPECT_EQ(totals.binds_stale, stale + 1);

  // Another thread has the entry in its slot; forgetting reaches it too.
  std::shared_ptr<ShaderEntry> seen_before, seen_after;
  std::atomic<int> step{0};
  std::thread other([&] {
    // The new thread has to bind a thread state of its own accord; the fixture's scope was opened
    // on the main thread.
    vantor::runtime::ThreadState::Scope scope(&thread_);
    seen_before = FindShaderEntry(base(), Object(2), 1);
    // The step counter fixes the order: 1 says the other thread has looked the object up, 2 says
    // the main thread has forgotten it. Without it the second lookup could run before the
    // forgetting.
    step = 1;
    while (step != 2) std::this_thread::yield();
    seen_after = FindShaderEntry(base(), Object(2), 1);
  });
  while (step != 1) std::this_thread::yield();
  EXPECT_TRUE(ForgetShaderObject(Object(2)));
  // A second call finds nothing left to forget and says so.
  EXPECT_FALSE(ForgetShaderObject(Object(2)));
  step = 2;
  // The results are read after the join, so the thread has finished writing them.
  other.join();
  EXPECT_EQ(seen_before, entry);
  EXPECT_EQ(seen_after, nullptr);
  EXPECT_EQ(FindShaderEntry(base(), Object(2), 1), nullptr);
  EXPECT_EQ(entry->creating_lr, 0x82000100u) << "a holder keeps using its entry";
}

TEST_F(GuestShaders, ASecondBirthAtAnAddressReplacesTheEntry) {
  auto& totals = ShaderRegistryTotals();
  Make(Object(4), 1, 64, 16, 0xA0600000);
  NoteShaderBirth(base(), Object(4), 1, 1);
  const auto first = FindShaderEntry(base(), Object(4), 1);
  const std::uint64_t replaced = totals.replaced;
  // The same address with the same contents still counts as a new shader: it gets a new entry with
  // a higher generation.
  NoteShaderBirth(base(), Object(4), 1, 2);
  const auto second = FindShaderEntry(base(), Object(4), 1);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_GT(second->generation, first->generation);
  EXPECT_EQ(totals.replaced, replaced + 1);
  const std::uint64_t unreadable = totals.births_unreadable;
  // A size of 35 is below the container's minimum, so this birth cannot be read.
  Make(Object(4), 1, 35, 16, 0xA0600000);
  NoteShaderBirth(base(), Object(4), 1, 3);
  EXPECT_EQ(totals.births_unreadable, unreadable + 1);
  // Puts the object back as it was at the second birth, so the lookup tests which entry was kept
  // and not whether the object has changed.
  Make(Object(4), 1, 64, 16, 0xA0600000);
  EXPECT_EQ(FindShaderEntry(base(), Object(4), 1), second) << "an unreadable birth keeps the older entry";
}

// Sampler tests need a container with a constant table, which Make does not write. PixelShader
// stores one at object 5 and fills in just the object, the container's address and its size,
// without reading or hashing any microcode.
class Samplers : public GuestShaders {
 protected:
  // The stand-in title's pixel shader object, with one word changed.
  ShaderMicrocode PixelShader(std::uint32_t word = 0, std::uint32_t value = 0, std::size_t extra = 0) {
    std::vector<std::uint32_t> container(title_shaders::kPixelContainer.begin(), title_shaders::kPixelContainer.end());
    container.resize(container.size() + extra, 0);
    // Keeps the size word in step with the added words: extra = 20 makes the container 80 bytes
    // longer.
    container[1] = static_cast<std::uint32_t>(4 * container.size());
    // Applied after the size is set, so a case can spoil any word but word 0, which here means
    // "change nothing".
    if (word != 0) container[word] = value;
    StoreWords(Object(5) + 40, container);
    ShaderMicrocode m;
    m.object = Object(5);
    m.container = Object(5) + 40;
    m.container_size = container[1];
    return m;
  }
  bool Read(const ShaderMicrocode& m, std::vector<ShaderSampler>& out) { return ReadShaderSamplers(base(), m, out); }
};

TEST_F(Samplers, TheStandInPixelShaderHasOneTwoDimensionalSampler) {
  std::vector<ShaderSampler> samplers;
  ASSERT_TRUE(Read(PixelShader(), samplers));
  ASSERT_EQ(samplers.size(), 1u);
  EXPECT_EQ(samplers[0].name, "s0");
  EXPECT_EQ(samplers[0].register_index, 0u);
  EXPECT_EQ(samplers[0].parameter_type, 12u);
}

TEST_F(Samplers, TablesAndOffsetsOutsideTheContainerAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t word, value;
    bool ok;
  };
  // The second column is a word index, so word 18 is the name offset at +72. Offsets inside the
  // table count from +44. A name offset of 0xFFFFFFF0 would wrap to +28 in 32 bits and a records
  // offset of 0xFFFFFFEC to +24; both lie inside the container, so a bounds check on the wrapped
  // sum would let them through.
  const Case cases[] = {
      {"table offset 35", 4, 35, false},
      {"table offset 36", 4, 36, true},
      {"more than 1024 constants", 14, 1025, false},
      {"records past the end", 15, 0x60, false},
      // Offsets that wrap a 32-bit sum back into the container.
      {"name offset wraps", 18, 0xFFFFFFF0u, false},
      {"type information wraps", 21, 0xFFFFFFF0u, false},
      {"records offset wraps", 15, 0xFFFFFFECu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ShaderSampler> samplers;
    EXPECT_EQ(Read(PixelShader(c.word, c.value), samplers), c.ok);
  }
}

TEST_F(Samplers, ALongNameIsCutAtSixtyFourCharacters) {
  ShaderMicrocode m = PixelShader(0, 0, 20);  // room for an 80-character name at +112
  // The name's offset is counted from +44, where the table starts, so a name at +112 is stored as
  // 68.
  StoreWords(Object(5) + 40 + 72, {112 - 44});
  // Characters are written byte by byte with no swap. Eighty letters run past the limit, so the
  // cut comes from the limit and not from the end of the name.
  for (std::uint32_t i = 0; i < 80; ++i) *memory_.TranslateVirtual(Object(5) + 40 + 112 + i) = 'a' + i % 26;
  std::vector<ShaderSampler> samplers;
  ASSERT_TRUE(Read(m, samplers));
  ASSERT_EQ(samplers.size(), 1u);
  EXPECT_EQ(samplers[0].name.size(), 64u);
}

// Control-flow words: exec of `count` instructions at `address` whose fetch
// bits are `fetches`, as the first instruction of group 0.
std::vector<std::uint32_t> Exec(std::uint32_t address, std::uint32_t count, std::uint32_t fetches) {
  // Each instruction has two bits from bit 16 up, the lower one marking a fetch: fetches of 0b101
  // sets bits 16 and 20. The count starts at bit 12 and the address sits at the bottom, so Exec(1,
  // 1, 1) gives 0x00011001 as its first word.
  std::uint32_t bits = 0;
  for (std::uint32_t k = 0; k < 6; ++k) {
    if ((fetches >> k) & 1) bits |= 1u << (16 + 2 * k);
  }
  return {address | (count << 12) | bits, 0x00001000u, 0};
}
// Writes the three words of instruction `at`, which begin at word 3 * at, and fills any gap before
// them with zeros. Instruction 0 is the space that Exec takes up, so fetches start at 1 or later.
void Fetch(std::vector<std::uint32_t>& words, std::uint32_t at, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
  if (words.size() < 3 * at + 3) words.resize(3 * at + 3, 0);
  words[3 * at] = w0, words[3 * at + 1] = w1, words[3 * at + 2] = w2;
}
// Sets bits 12 to 20 and 24 to 27. With these set the walk reports no override, so a case clears
// the bits of the one filter it wants to be found.
constexpr std::uint32_t kAllFilters = 0x0F1FF000;

TEST(Microcode, TheFirstFilterTheMicrocodeSetsItselfIsFound) {
  struct Case {
    std::uint32_t w1;
    std::optional<std::string> expected;
  };
  // One cleared bit is enough for a filter to count as set by the microcode: without bit 12 the
  // mag filter still has bit 13, and it is reported.
  const Case cases[] = {
      {kAllFilters, std::nullopt},
      {kAllFilters & ~(3u << 16), "mip_filter"},
      {kAllFilters & ~(1u << 12), "mag_filter"},
      {kAllFilters & ~(1u << 19), "aniso_filter"},
      {kAllFilters & ~(3u << 26), "vol_min_filter"},
      {kAllFilters & ~(7u << 21), std::nullopt},  // bits 21..23 are not tested
  };
  for (const Case& c : cases) {
    auto words = Exec(1, 1, 1);
    Fetch(words, 1, 0x00000001, c.w1, 0);
    EXPECT_EQ(FirstFilterOverride(words), c.expected) << std::hex << c.w1;
  }
}

TEST(Microcode, TheFetchListKeepsEachPairOnceInWalkingOrder) {
  auto words = Exec(1, 6, 0x3F);
  const std::uint32_t dims[] = {1, 1, 3, 1, 2, 2};
  // The fetch constant's number starts at bit 20 of the first word, so 0x00300001 names 3. The
  // dimension starts at bit 14 of the third word.
  for (std::uint32_t k = 0; k < 6; ++k) Fetch(words, 1 + k, 0x00300001, kAllFilters, dims[k] << 14);
  Fetch(words, 4, 0x00300000, kAllFilters, 2u << 14);  // a vertex fetch: neither tested nor listed
  // The fetch at k = 3 is replaced, which leaves the dimensions 1, 1, 3, 2, 2. Each is kept where
  // it first appears: 1, 3, 2.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{3, 1}, {3, 3}, {3, 2}};
  EXPECT_EQ(ListTextureFetches(words), expected);
}

TEST(Microcode, TheWalkEndsAtTheProgramsFirstInstructionAndSixFetchesAnExec) {
  auto words = Exec(8, 7, 0x3F);  // count 7: six examined
  // Each fetch names a different constant, 0 to 6, so none is dropped as a repeat and the six
  // listed are the result of the limit alone.
  for (std::uint32_t k = 0; k < 7; ++k) Fetch(words, 8 + k, 0x00000001 | (k << 20), kAllFilters, 0);
  EXPECT_EQ(ListTextureFetches(words).size(), 6u);
  // An exec at address 2 ends the walk after group 1: group 2's exec is never seen.
  std::vector<std::uint32_t> short_program = Exec(2, 0, 0);
  Fetch(short_program, 1, 0, 0, 0);
  const auto later = Exec(3, 1, 1);
  Fetch(short_program, 2, later[0], later[1], later[2]);
  // A texture fetch that would be listed if the exec in group 2 were followed, so the empty list
  // shows that it was not.
  Fetch(short_program, 3, 0x00500001, kAllFilters & ~(3u << 12), 0);
  EXPECT_TRUE(ListTextureFetches(short_program).empty());
  // Two words do not make up one group of three.
  EXPECT_TRUE(ListTextureFetches({1, 2}).empty()) << "no program";
}

TEST_F(GuestShaders, DescriptionsAndHexDumps) {
  Make(Object(6), 1, 64, 16, 0xA0700000);
  // Stage 1 keeps its container at +872, and the size is its second word. The description still
  // reports the size as it was read, but leaves out the code sizes and the hex text.
  Store(Object(6) + 872 + 4, 40000);  // a virtual size beyond the container bound
  const std::string text = DescribeShaderObject(base(), Object(6), 1);
  EXPECT_NE(text.find(R"("virtual_size":40000,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("code_offset":0,"code_size":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("virtual_hex":"","microcode_hex":"")"), std::string::npos) << text;
  EXPECT_EQ(DescribeShaderObject(base(), 0, 1), "null");
  EXPECT_TRUE(GuestBytesHex(base(), 0x00200000, 65537).empty());
  // Two digits a byte, so the largest length allowed, 65536, gives 131072 characters. One byte
  // more gives an empty string rather than a shortened one.
  EXPECT_EQ(GuestBytesHex(base(), 0x00200000, 65536).size(), 131072u);
  // These four bytes end exactly at 0x20000000, the end of physical memory; a fifth would lie past
  // it.
  EXPECT_EQ(GuestBytesHex(base(), 0x1FFFFFFC, 4).size(), 8u);
  EXPECT_TRUE(GuestBytesHex(base(), 0x1FFFFFFC, 5).empty());
  Store(Object(7), 0x0A0B0C0D);
  // The digits follow the bytes in guest memory, so a stored word reads the same as its value.
  EXPECT_EQ(GuestRangeHex(Object(7), 4), "0a0b0c0d");
  EXPECT_TRUE(GuestRangeHex(0, 4).empty());
}

// The frame folder's dump of a shader: its container, then its microcode when
// that lies in the physical range, once per file name.
TEST_F(GuestShaders, ShaderDumpsGoToTheFrameFolderOncePerShader) {
  const std::vector<std::uint32_t> code = Make(Object(8), 0, 64, 16, 0xA0600000);
  ShaderMicrocode m;
  ASSERT_TRUE(ReadShaderMicrocode(base(), Object(8), 0, m, nullptr));
  std::vector<std::uint8_t> container(64);
  std::memcpy(container.data(), memory_.TranslateVirtual(m.container), container.size());
  std::vector<std::uint8_t> both = container;
  // The expected file is in guest byte order, so host words are taken apart from the high byte
  // down: 64 container bytes and 16 of microcode.
  for (const std::uint32_t word : code)
    for (int shift = 24; shift >= 0; shift -= 8) both.push_back(static_cast<std::uint8_t>(word >> shift));

  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "shader-dumps";
  // A file left by an earlier run would turn the first "written" into "exists".
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
  // The answers are pieces of JSON: a bare null when no dump was asked for, otherwise a string
  // that brings its own quotes.
  EXPECT_EQ(DumpShaderMicrocode(base(), m, false), "null");
  ::setenv("VANTOR_NATIVE_FRAME_DIR", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(DumpShaderMicrocode(base(), m, false), "null");

  ::setenv("VANTOR_NATIVE_FRAME_DIR", folder.c_str(), 1);
  // The file is named after the stage and the container's hash, so a second dump with the same two
  // values finds the file there.
  const std::string name = fmt::format("shader-ps-{:016x}.bin", m.container_hash);
  EXPECT_EQ(DumpShaderMicrocode(base(), m, false), "\"written\"");
  EXPECT_EQ(read(folder / name), both);
  EXPECT_EQ(DumpShaderMicrocode(base(), m, false), "\"exists\"");

  // Microcode past 512 MiB: the container alone.
  ShaderMicrocode outside = m;
  // A changed hash gives a new file name; otherwise the earlier dump could answer "exists".
  outside.container_hash ^= 1;
  // The 16 bytes of microcode would end at 0x20000008, eight past the end of physical memory.
  outside.microcode_address = 0x1FFFFFF8;
  EXPECT_EQ(DumpShaderMicrocode(base(), outside, true), "\"written\"");
  EXPECT_EQ(read(folder / fmt::format("shader-vs-{:016x}.bin", outside.container_hash)), container);

  // A container that cannot be read: no file, so a later refusal is not answered "exists".
  ShaderMicrocode unreadable = m;
  unreadable.container_hash ^= 2;
  unreadable.container = 0xFFFFFF00u;
  const std::filesystem::path unreadable_file = folder / fmt::format("shader-ps-{:016x}.bin", unreadable.container_hash);
  EXPECT_EQ(DumpShaderMicrocode(base(), unreadable, false), "\"write-failed\"");
  EXPECT_FALSE(std::filesystem::exists(unreadable_file));
  // Asked again to show that the first refusal left nothing behind which would change the answer.
  EXPECT_EQ(DumpShaderMicrocode(base(), unreadable, false), "\"write-failed\"");

  ::setenv("VANTOR_NATIVE_FRAME_DIR", (folder / "missing").c_str(), 1);
  // The folder named does not exist. The dump does not create it and reports a failed write.
  EXPECT_EQ(DumpShaderMicrocode(base(), m, false), "\"write-failed\"");
  ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace gpu
