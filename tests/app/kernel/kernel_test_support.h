// A kernel for the export tests: guest memory, a function dispatcher and the
// kernel state, a guest stack for stack arguments, a log sink that keeps the
// "krnl" lines, and a writer of small XEX2 modules with exports and sections.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <vantor/byte_order.h>
#include <vantor/function_dispatcher.h>
#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/ppc_context.h>
#include <vantor/system/kernel_state.h>

namespace quenmark::test {

// Keeps every formatted line with its level and logger name.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines on "krnl" whose text contains needle.
  size_t Count(const std::string& needle) {
    size_t count = 0;
    for (const Line& line : Lines()) {
      if (line.logger == "krnl" && line.text.find(needle) != std::string::npos) ++count;
    }
    return count;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines_.push_back({std::string(message.logger_name.begin(), message.logger_name.end()), message.level,
                      std::string(message.payload.begin(), message.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// One export of a test module: ordinal, optional name, address relative to the image.
struct TestExport {
  uint16_t ordinal;
  std::string name;
  uint32_t rva;
};
struct TestSection {
  std::string name;
  uint32_t rva;
  uint32_t size;
};

// An uncompressed XEX2 whose basefile is a small PE image with an export
// directory and section table, placed at image_base (with an entry point when
// entry_point is not 0).
inline std::vector<uint8_t> BuildXex(uint32_t image_base, uint32_t system_flags,
                                     const std::vector<TestExport>& exports,
                                     const std::vector<TestSection>& sections = {},
                                     uint32_t default_stack_size = 0, uint32_t entry_point = 0) {
  constexpr uint32_t kImageSize = 0x10000;
  constexpr uint32_t kSecurity = 0x100;
  constexpr uint32_t kImageData = 0x400;
  std::vector<uint8_t> file(kImageData + kImageSize, 0);
  auto be32 = [&](uint32_t offset, uint32_t value) { vantor::store_and_swap<uint32_t>(&file[offset], value); };
  be32(0x00, 0x58455832u);  // "XEX2"
  be32(0x04, 0x8);          // a DLL module
  be32(0x08, kImageData);
  be32(0x10, kSecurity);
  uint32_t header = 0x18;
  auto optional_header = [&](uint32_t key, uint32_t value) {
    be32(header, key);
    be32(header + 4, value);
    header += 8;
  };
  optional_header(0x00010201u, image_base);
  optional_header(0x00030000u, system_flags);
  if (default_stack_size) optional_header(0x00020200u, default_stack_size);
  if (entry_point) optional_header(0x00010100u, entry_point);
  be32(0x14, (header - 0x18) / 8);
  be32(kSecurity, 0x184);
  be32(kSecurity + 4, kImageSize);
  be32(kSecurity + 0x110, image_base);

  uint8_t* image = &file[kImageData];
  auto le16 = [image](uint32_t offset, uint16_t value) {
    image[offset] = static_cast<uint8_t>(value);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
  };
  auto le32 = [image](uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  image[0] = 'M';
  image[1] = 'Z';
  constexpr uint32_t kPe = 0x80;
  le32(0x3C, kPe);
  std::memcpy(image + kPe, "PE\0\0", 4);
  le16(kPe + 6, static_cast<uint16_t>(sections.size()));
  constexpr uint32_t kOptionalSize = 0xE0;
  le16(kPe + 20, kOptionalSize);
  constexpr uint32_t kOptional = kPe + 24;
  le16(kOptional, 0x10B);
  constexpr uint32_t kExports = 0x800;
  le32(kOptional + 96, kExports);
  le32(kOptional + 100, 0x400);
  for (size_t i = 0; i < sections.size(); ++i) {
    const uint32_t entry = kOptional + kOptionalSize + static_cast<uint32_t>(i) * 40;
    std::memcpy(image + entry, sections[i].name.data(), std::min<size_t>(8, sections[i].name.size()));
    le32(entry + 8, sections[i].size);
    le32(entry + 12, sections[i].rva);
  }
  // Export directory: ordinal base 1, one function slot per ordinal up to the
  // highest, names after the tables.
  uint16_t highest = 0;
  for (const TestExport& e : exports) highest = std::max(highest, e.ordinal);
  constexpr uint32_t kFunctions = kExports + 0x40;
  const uint32_t names = kFunctions + highest * 4u;
  const uint32_t name_ordinals = names + static_cast<uint32_t>(exports.size()) * 4u;
  uint32_t text = name_ordinals + static_cast<uint32_t>(exports.size()) * 2u;
  le32(kExports + 0x10, 1);
  le32(kExports + 0x14, highest);
  le32(kExports + 0x1C, kFunctions);
  le32(kExports + 0x20, names);
  le32(kExports + 0x24, name_ordinals);
  uint32_t named = 0;
  for (const TestExport& e : exports) {
    le32(kFunctions + (e.ordinal - 1u) * 4u, e.rva);
    if (e.name.empty()) continue;
    le32(names + named * 4, text);
    le16(name_ordinals + named * 2, static_cast<uint16_t>(e.ordinal - 1));
    std::memcpy(image + text, e.name.c_str(), e.name.size() + 1);
    text += static_cast<uint32_t>(e.name.size()) + 1;
    ++named;
  }
  le32(kExports + 0x18, named);
  return file;
}

class KernelTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kStackSize = 0x10000;

  void SetUp() override {
    memory_ = std::make_unique<vantor::memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    dispatcher_ = std::make_unique<vantor::runtime::FunctionDispatcher>(memory_.get());
    kernel_ = std::make_unique<vantor::system::KernelState>(memory_.get(), dispatcher_.get());
    stack_ = memory_->SystemHeapAlloc(kStackSize, 0x1000);
    scratch_ = memory_->SystemHeapAlloc(0x10000, 0x1000);
    ASSERT_NE(stack_, 0u);
    ASSERT_NE(scratch_, 0u);
    ctx_ = PPCContext{};
    ctx_.r1.u64 = stack_ + kStackSize - 0x200;
    sink_ = std::make_shared<CaptureSink>();
    vantor::AddSink(sink_);
  }
  void TearDown() override {
    vantor::RemoveSink(sink_);
    kernel_.reset();
    dispatcher_.reset();
    memory_.reset();
  }

  uint8_t* base() const { return memory_->virtual_membase(); }
  [[gnu::noinline]] uint8_t* Host(uint32_t address) const { return memory_->TranslateVirtual(address); }
  uint32_t Load32(uint32_t address) const { return vantor::load_and_swap<uint32_t>(Host(address)); }
  void Store32(uint32_t address, uint32_t value) { vantor::store_and_swap<uint32_t>(Host(address), value); }
  // A guest address in the scratch area, offset bytes in.
  uint32_t Scratch(uint32_t offset) const { return scratch_ + offset; }
  uint32_t PutString(uint32_t offset, const std::string& text) {
    std::memcpy(Host(Scratch(offset)), text.c_str(), text.size() + 1);
    return Scratch(offset);
  }

  // Sets guest arguments: the first eight in r3 to r10, the rest on the stack.
  void Args(std::initializer_list<uint32_t> values) {
    PPCRegister* registers[8] = {&ctx_.r3, &ctx_.r4, &ctx_.r5, &ctx_.r6, &ctx_.r7, &ctx_.r8, &ctx_.r9, &ctx_.r10};
    uint32_t n = 0;
    for (uint32_t value : values) {
      if (n < 8) {
        registers[n]->u64 = value;
      } else {
        Store32(ctx_.r1.u32 + 84 + 8 * (n - 8), value);
      }
      ++n;
    }
  }
  void Call(PPCFunc* handler) { handler(ctx_, base()); }

  std::unique_ptr<vantor::memory::Memory> memory_;
  std::unique_ptr<vantor::runtime::FunctionDispatcher> dispatcher_;
  std::unique_ptr<vantor::system::KernelState> kernel_;
  std::shared_ptr<CaptureSink> sink_;
  uint32_t stack_ = 0;
  uint32_t scratch_ = 0;
  PPCContext ctx_{};
};

}  // namespace quenmark::test
