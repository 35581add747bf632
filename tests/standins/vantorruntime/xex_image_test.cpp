// XEX2 images as real files have them: LZX-compressed, encrypted under a
// master key of the setting xex_keys, checked against block and page hashes;
// the development-key refusal; the XEX export table; sections inside the image.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kernel_test_support.h"
#include "vantor/byte_order.h"
#include "vantor/cvar.h"
#include "vantor/logging.h"
#include "vantor/system/xmodule.h"

namespace vantor::test {
namespace {

using namespace vantor::system;
using quenmark::fixtures::AesKey;
using quenmark::fixtures::BuildXex;
using quenmark::fixtures::BuildXexBasefile;
using quenmark::fixtures::Bytes;
using quenmark::fixtures::XexLayout;
using quenmark::fixtures::XexOptions;

// The same key in two forms: bytes for the builder that encrypts an image, and hex text for the
// setting that has to open it. They must change together.
constexpr AesKey kMasterKey = quenmark::fixtures::kSampleMasterKey;
constexpr const char* kMasterKeyText = quenmark::fixtures::kSampleMasterKeyHex;
// Well formed, with 32 hex digits, but it opens none of the images here. It stands for a valid
// entry that is simply the wrong key.
constexpr const char* kOtherKeyText = "00112233445566778899AABBCCDDEEFF";

// An image of varied bytes (so that a wrong key or a lost frame shows), with
// a PE header, exports and sections.
XexOptions ImageOptions(uint32_t image_size = 0x41000) {
  // Export and section addresses are offsets from the image base, so ordinal 4 at 0x2040 resolves
  // to 0x88002040. With an image of 0x20000 bytes the .data section begins exactly at the end and
  // lies outside it.
  XexOptions options;
  options.module_flags = 0x8;
  options.image_base = 0x88000000u;
  options.image_size = image_size;
  options.original_name = "brevo.dll";
  options.exports = {{1, "", 0x2000}, {4, "", 0x2040}};
  options.sections = {{".text", 0x1000, 0x8000}, {".data", 0x20000, 0x1000}};
  // Starts at 0x3000 to leave the headers and the exported addresses alone, and runs to the end of
  // the image. The size must be larger than 0x3000, or the unsigned subtraction wraps.
  Bytes pattern(image_size - 0x3000);
  // The first term alone repeats every 256 bytes, so swapped frames would look the same. The
  // second adds one every 4093 bytes: i = 0 gives 0, i = 4096 gives 1, and i = 32768, one LZX
  // frame on, gives 8.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + i / 4093);
  options.image_data = {{0x3000, pattern}};
  return options;
}

// Sets xex_keys for one test and puts the old value back.
class KeySetting {
 public:
  // The old value is read in the initializer list, before the body overwrites it. The destructor
  // also runs when a failed ASSERT leaves the test early, so a key does not leak into later tests.
  explicit KeySetting(std::string_view value) : old_(cvar::GetFlagByName("xex_keys")) {
    cvar::SetFlagByName("xex_keys", value);
  }
  ~KeySetting() { cvar::SetFlagByName("xex_keys", old_); }

 private:
  std::string old_;
};

// A refused image gives a null pointer and a reason in error. The devkit flag is optional and is
// asked for only where the refusal of development keys is tested.
std::unique_ptr<XexModule> Parse(const Bytes& file, std::string* error, bool* devkit = nullptr) {
  return XexModule::Parse(file, error, devkit);
}

TEST(XexImage, KeysAreASettingThatIsEmptyByDefault) {
  const cvar::FlagEntry* entry = cvar::GetFlagInfo("xex_keys");
  ASSERT_NE(entry, nullptr);
  // Looks at the default text and not at the current value, so a setting changed elsewhere in the
  // process has no influence.
  EXPECT_EQ(entry->default_text, "");
}

TEST(XexImage, LzxAndEncryptedImagesLoadTheBuildersBytes) {
  // The wrong key comes first, so the encrypted cases load only if the loader goes on to the next
  // entry after a failed one.
  KeySetting keys(std::string(kOtherKeyText) + ", " + kMasterKeyText);
  struct Case {
    const char* what;
    uint32_t window;
    bool encrypted;
    bool pages;
    bool small_pages;
  };
  const Case cases[] = {
      {"LZX, 32 KiB window", 0x8000, false, false, false},
      {"LZX, 2 MiB window, 4 KiB pages", 0x200000, false, true, true},
      {"encrypted LZX, 32 KiB window", 0x8000, true, false, false},
      {"encrypted LZX, 2 MiB window, 64 KiB pages", 0x200000, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XexOptions options = ImageOptions();
    options.lzx_compression = true;
    options.lzx_window_size = c.window;
    options.lzx_block_size = 0x9000;  // one frame a block: nine blocks
    options.page_descriptors = c.pages;
    options.small_pages = c.small_pages;
    // The image has 65 pages of 4 KiB, which three does not divide: 21 full ranges are followed by
    // one of two pages, so a short last range is covered too.
    options.pages_per_descriptor = 3;
    if (c.encrypted) options.master_key = kMasterKey;
    XexLayout layout;
    const Bytes file = BuildXex(options, &layout);
    // 0x41000 bytes are 8.125 frames of 32 KiB, hence nine blocks, the last one holding only
    // 0x1000 bytes of the image.
    EXPECT_GE(layout.lzx_blocks.size(), 9u);
    std::string error;
    auto xex = Parse(file, &error);
    ASSERT_NE(xex, nullptr) << error;
    // Compares the whole image with the builder's uncompressed one, so an error in any frame or
    // page shows, not just one near the exports.
    EXPECT_EQ(xex->image(), BuildXexBasefile(options));
    EXPECT_EQ(xex->GetProcAddress(uint16_t{4}), 0x88002040u);
  }
  // Stored and basic-compressed images encrypted and checked by their pages.
  for (const bool basic : {false, true}) {
    SCOPED_TRACE(basic ? "encrypted basic" : "encrypted stored");
    XexOptions options = ImageOptions(0x40000);
    options.basic_compression = basic;
    options.master_key = kMasterKey;
    options.page_descriptors = true;
    std::string error;
    auto xex = Parse(BuildXex(options), &error);
    ASSERT_NE(xex, nullptr) << error;
    EXPECT_EQ(xex->image(), BuildXexBasefile(options));
  }
}

TEST(XexImage, DamageRefusesTheImageWithItsReason) {
  KeySetting keys(kMasterKeyText);
  // The options shape the image before it is built, and the damage then edits the finished file.
  // An empty options function means the plain image, which is why the loop tests it before the
  // call.
  struct Case {
    const char* what;
    std::function<void(XexOptions&)> options;
    std::function<void(Bytes&, const XexLayout&)> damage;
    std::string reason;
  };
  // Returns a function for the table to call later, so the flag is captured by value; a reference
  // would dangle once this lambda has returned.
  auto lzx = [](bool encrypted) {
    return [encrypted](XexOptions& o) {
      o.lzx_compression = true;
      o.lzx_block_size = 0x9000;
      if (encrypted) o.master_key = kMasterKey;
    };
  };
  auto pages = [](bool encrypted) {
    return [encrypted](XexOptions& o) {
      o.page_descriptors = true;
      o.small_pages = true;
      o.pages_per_descriptor = 2;
      if (encrypted) o.master_key = kMasterKey;
    };
  };
  auto flip_block = [](size_t block) {
    // The first member of a block's entry serves as its offset in the file. The at() call throws
    // if the block does not exist, so a changed block count cannot make the test write elsewhere.
    return [block](Bytes& b, const XexLayout& l) { b[l.lzx_blocks.at(block).first + 40] ^= 0x10; };
  };
  // Two 4 KiB pages make a range of 0x2000 bytes: 0xA123 / 0x2000 = 5, so range 5 from A000 to
  // BFFF is named. Descriptors are 24 bytes apart, so 24 * 2 + 9 falls in the third, range 2. In
  // encrypted images, damage to later data must still name its block or range, while a damaged
  // image key must end in "no key decrypts this image".
  const Case cases[] = {
      {"LZX block 0", lzx(false), flip_block(0), "LZX block 0 does not match its hash"},
      {"LZX block 4", lzx(false), flip_block(4), "LZX block 4 does not match its hash"},
      {"last LZX block", lzx(false), flip_block(8), "LZX block 8 does not match its hash"},
      {"first block's hash in the header", lzx(false), [](Bytes& b, const XexLayout&) { b[0x200 + 20] ^= 1; },
       "LZX block 0 does not match its hash"},
      {"LZX block size in the header", lzx(false),
       [](Bytes& b, const XexLayout&) { store_and_swap<uint32_t>(b.data() + 0x200 + 12, 0x7FFFFFF0u); },
       "LZX block 0 leaves the file"},
      {"encrypted LZX block 3", lzx(true), flip_block(3), "LZX block 3 does not match its hash"},
      {"page range 0", pages(false), [](Bytes& b, const XexLayout& l) { b[l.data_offset + 0x10] ^= 1; },
       "page range 0 (00000000-00001FFF of the image) does not match its hash"},
      {"page range 5", pages(false), [](Bytes& b, const XexLayout& l) { b[l.data_offset + 0xA123] ^= 1; },
       "page range 5 (0000A000-0000BFFF of the image) does not match its hash"},
      {"page descriptor", pages(false), [](Bytes& b, const XexLayout& l) { b[l.security_offset + 0x184 + 24 * 2 + 9] ^= 1; },
       "page range 2 (00004000-00005FFF of the image) does not match its hash"},
      {"encrypted page range 7", pages(true), [](Bytes& b, const XexLayout& l) { b[l.data_offset + 0xE010] ^= 1; },
       "page range 7 (0000E000-0000FFFF of the image) does not match its hash"},
      {"image key of an LZX image", lzx(true), [](Bytes& b, const XexLayout& l) { b[l.security_offset + 0x150] ^= 1; },
       "no key decrypts this image"},
      {"image key of a paged image", pages(true), [](Bytes& b, const XexLayout& l) { b[l.security_offset + 0x15F] ^= 1; },
       "no key decrypts this image"},
      {"delta patch", {}, [](Bytes& b, const XexLayout&) { store_and_swap<uint16_t>(b.data() + 0x206, 3); },
       "delta-compressed (patch) images are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 0x48000 bytes are exactly nine frames of 32 KiB, so block 8 in the table is the last one.
    XexOptions options = ImageOptions(0x48000);
    if (c.options) c.options(options);
    XexLayout layout;
    Bytes file = BuildXex(options, &layout);
    std::string error;
    ASSERT_NE(Parse(file, &error), nullptr) << error;  // sound before the damage
    c.damage(file, layout);
    // The error string is reused from the successful parse, so the comparison below relies on the
    // refusal writing its own reason.
    EXPECT_EQ(Parse(file, &error), nullptr);
    EXPECT_EQ(error, c.reason);
  }
  // Without block or page hashes no key can be told right, so none is used.
  XexOptions options = ImageOptions(0x20000);
  // The setting still holds the right key at this point; the image is refused only because nothing
  // in it could confirm that key.
  options.master_key = kMasterKey;
  std::string error;
  EXPECT_EQ(Parse(BuildXex(options), &error), nullptr);
  EXPECT_EQ(error, "encrypted image without page or block hashes: no key can be checked");
}

TEST(XexImage, KeysOfTheSettingDecideWhetherAnImageLoads) {
  XexOptions options = ImageOptions(0x20000);
  options.lzx_compression = true;
  options.master_key = kMasterKey;
  // Built once and parsed under each setting, so a different outcome can only come from the keys.
  // It also means the setting has to be read on every parse.
  const Bytes file = BuildXex(options);
  struct Case {
    const char* setting;
    bool loads;
  };
  const Case cases[] = {
      {"", false},                                      // no key built in
      {kOtherKeyText, false},                           // a key that is not the image's
      {"not-a-key 3c91b24a0755e10f9d286bc471aa135e", true},  // a bad entry is skipped
      {"3C91B24A0755E10F9D286BC471AA135E", true},       // any case
      {"3c91b24a0755e10f9d286bc471aa135", false},       // 31 digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Lives for one round of the loop, so the old setting is back before the next case begins.
    KeySetting keys(c.setting);
    std::string error;
    auto xex = Parse(file, &error);
    EXPECT_EQ(xex != nullptr, c.loads) << error;
    if (!c.loads) {
      EXPECT_EQ(error, "no key decrypts this image");
    }
  }
}

// The rule the crash reports' log sink applies: a warning or above that begins
// with "XEX load failed with code " and contains "devkit encryption key" arms
// it; the next line beginning "Registering module: " names the module, up to
// " (" or the end.
std::vector<std::string> RefusedDevkitModules(const RecordingLogSink& sink) {
  std::vector<std::string> names;
  bool armed = false;
  for (const auto& [level, text] : sink.lines) {
    // Lines below a warning can't arm the rule, but once it is armed they are read, because the
    // line that names the module may have a lower level.
    if (level < spdlog::level::warn && !armed) continue;
    if (text.starts_with("XEX load failed with code ") && text.find("devkit encryption key") != std::string::npos) {
      armed = true;
    } else if (armed && text.starts_with("Registering module: ")) {
      armed = false;
      // 20 is the length of "Registering module: ". From "brevo_pack.xex (refused)" the cut at "
      // (" leaves "brevo_pack.xex". An empty name disarms the rule without being recorded.
      std::string name = text.substr(20);
      if (const size_t cut = name.find(" ("); cut != std::string::npos) name.resize(cut);
      if (!name.empty()) names.push_back(name);
    }
  }
  return names;
}

class XexLoadTest : public KernelFixture {
 protected:
  // The fixture's own setup comes first and the sink is attached last. TearDown goes the other
  // way, so lines written while the kernel shuts down are not recorded.
  void SetUp() override {
    KernelFixture::SetUp();
    InitLoggingEarly();
    sink_ = std::make_shared<RecordingLogSink>();
    AddSink(sink_);
  }
  void TearDown() override {
    RemoveSink(sink_);
    KernelFixture::TearDown();
  }
  std::shared_ptr<RecordingLogSink> sink_;
};

TEST_F(XexLoadTest, DevelopmentKeyImagesAreRefusedWithTheTwoLogLines) {
  KeySetting keys(kMasterKeyText);
  for (const bool lzx : {false, true}) {
    SCOPED_TRACE(lzx ? "LZX" : "stored with pages");
    sink_->lines.clear();
    XexOptions options = ImageOptions(0x20000);
    options.master_key = AesKey{};  // the development key
    options.lzx_compression = lzx;
    // Each image needs one kind of hash, blocks for LZX or pages for stored data. Without either
    // it would be refused for having no way to check a key, and the devkit path would not be
    // reached.
    options.page_descriptors = !lzx;
    const Bytes file = BuildXex(options);
    std::string error;
    bool devkit = false;
    EXPECT_EQ(Parse(file, &error, &devkit), nullptr);
    EXPECT_TRUE(devkit);

    // The log must name the module by the last part of this guest path, without the device and
    // folder.
    object_ref<UserModule> module(new UserModule(kernel_.get(), "dlc:\\Content\\brevo_pack.xex"));
    EXPECT_EQ(module->LoadFromMemory(file), X_STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(module->xex_module(), nullptr);
    EXPECT_EQ(RefusedDevkitModules(*sink_), std::vector<std::string>{"brevo_pack.xex"});
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around.
    ASSERT_GE(sink_->lines.size(), 2u);
    const auto& last = sink_->lines.back();
    const auto& before = sink_->lines[sink_->lines.size() - 2];
    EXPECT_EQ(before.first, spdlog::level::warn);
    // 0xC000007B is the numeric value of X_STATUS_INVALID_IMAGE_FORMAT, the status the load
    // returned above.
    EXPECT_TRUE(before.second.starts_with("XEX load failed with code 0xC000007B: ")) << before.second;
    EXPECT_EQ(last.second, "Registering module: brevo_pack.xex (refused)");
  }
  // An image of a real key loads and writes no such lines.
  sink_->lines.clear();
  XexOptions options = ImageOptions(0x20000);
  options.master_key = kMasterKey;
  options.lzx_compression = true;
  object_ref<UserModule> module(new UserModule(kernel_.get(), "game:\\brevo.dll"));
  EXPECT_EQ(module->LoadFromMemory(BuildXex(options)), X_STATUS_SUCCESS);
  EXPECT_TRUE(RefusedDevkitModules(*sink_).empty());
}

TEST_F(XexLoadTest, OrdinalsComeFromTheXexExportTable) {
  XexOptions options = ImageOptions(0x20000);
  options.export_table = true;  // no PE export directory, as real libraries
  // The ordinals leave 3 to 13 unused, so the table has holes as well as an end, and both must
  // answer 0.
  options.exports = {{1, "", 0x2000}, {2, "", 0x2010}, {14, "", 0x20D0}};
  options.lzx_compression = true;
  object_ref<UserModule> module(new UserModule(kernel_.get(), "game:\\brevo.dll"));
  ASSERT_EQ(module->LoadFromMemory(BuildXex(options)), X_STATUS_SUCCESS);
  EXPECT_EQ(module->GetProcAddressByOrdinal(1), 0x88002000u);
  EXPECT_EQ(module->GetProcAddressByOrdinal(14), 0x880020D0u);
  // The base passed here differs from the image's 0x88000000, yet the result is 0x88002010: the
  // address follows the image's own table and not the argument.
  EXPECT_EQ(module->LookupExportByOrdinal(2, 0x82000000u), 0x88002010u);
  EXPECT_EQ(module->GetProcAddressByOrdinal(3), 0u);   // a hole in the table
  EXPECT_EQ(module->GetProcAddressByOrdinal(15), 0u);  // past it
  // The image answers for its own addresses only: 0x88000000 to 0x8801FFFF.
  const XexModule& image = *module->xex_module();
  // The range includes the base and excludes base plus size, so 0x8801FFFF is the last address
  // inside and 0x88020000 the first outside.
  for (const auto& [address, inside] : {std::pair{0x880020D0u, true}, {0x88000000u, true}, {0x8801FFFFu, true},
                                        {0x88020000u, false}, {0x87FFFFFFu, false}, {0u, false}}) {
    EXPECT_EQ(image.ContainsAddress(address), inside) << std::hex << address;
  }
  // Guest code reads the same table in the image.
  EXPECT_EQ(load_and_swap<uint32_t>(Host(0x88000600u + 0x24)), 14u);

  // A table address outside the image refuses the image.
  Bytes file = BuildXex(options);
  // This address is still inside the image, 16 bytes before its end at 0x88020000. The word at
  // offset 0x24 of a table there would already lie past the end, so checking only the start
  // address would not be enough.
  store_and_swap<uint32_t>(file.data() + 0x400 + 0x160, 0x8801FFF0u);
  std::string error;
  EXPECT_EQ(Parse(file, &error), nullptr);
  EXPECT_EQ(error, "export table leaves the image");
}

TEST_F(XexLoadTest, SectionsOutsideTheImageAreNotAnswered) {
  XexOptions options = ImageOptions(0x20000);
  // The image ends at 0x20000. The .edge section ends exactly there and is kept, .late starts
  // beyond it, and .over starts inside but runs 0x800 bytes past the end, so both are dropped
  // whole and not shortened.
  options.sections = {{".text", 0x1000, 0x8000}, {".edge", 0x1F000, 0x1000},
                      {".late", 0x30000, 0x100}, {".over", 0x1F800, 0x1000}};
  object_ref<UserModule> module(new UserModule(kernel_.get(), "game:\\brevo.dll"));
  ASSERT_EQ(module->LoadFromMemory(BuildXex(options)), X_STATUS_SUCCESS);
  std::vector<std::string> names;
  for (const auto& section : module->xex_module()->sections()) names.push_back(section.name);
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".edge"}));
  uint32_t data = 0, size = 0;
  EXPECT_EQ(module->LookupSection(".edge", &data, &size), X_STATUS_SUCCESS);
  EXPECT_EQ(data, 0x8801F000u);
  for (const char* outside : {".late", ".over"}) {
    // Cleared before each lookup, so the address left by .edge can't be mistaken for an answer. A
    // failed lookup must leave it at zero.
    data = size = 0;
    EXPECT_EQ(module->LookupSection(outside, &data, &size), X_STATUS_NOT_FOUND) << outside;
    EXPECT_EQ(data, 0u);
  }
}

}  // namespace
}  // namespace vantor::test
