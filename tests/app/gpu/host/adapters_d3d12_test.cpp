// The adapter choice against the software Direct3D 12 device's DXGI factory:
// which adapters the settings screen lists, and how a card chosen by name
// becomes the emulated processor's adapter index until the post-setup step.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

#include "d3d12/software.h"
#include "gpu/host/adapters.h"
#include "vantor/cvar.h"
#include "vantor/logging.h"

// The software Vulkan driver keeps a few allocations past its unloading; keep
// it mapped so the leak checker can name it, and leave its allocations alone.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libvulkan.so\n";
}

namespace {

using d3d12::software::AdapterProfile;

AdapterProfile Card(const char16_t* name, UINT flags = 0, bool direct3d12 = true) {
  AdapterProfile card;
  card.description = name;
  card.flags = flags;
  card.direct3d12 = direct3d12;
  return card;
}

class DxgiAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    d3d12::software::ResetProfile();
    // Index 0 is the software device itself; 3 and 5 share one name.
    d3d12::software::TestProfile().adapters = {
        AdapterProfile{},          Card(u"Remote Card", DXGI_ADAPTER_FLAG_REMOTE),
        Card(u"No 12 Card", 0, false), Card(u"Carte \u00e9", 0),
        Card(u"", 0),              Card(u"Carte \u00e9", 0),
        Card(std::u16string(127, u'\u4e00').c_str(), 0)};
    vantor::InitLoggingEarly();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    sink_->set_pattern("%v");
    vantor::AddSink(sink_);
  }
  void TearDown() override {
    vantor::RemoveSink(sink_);
    vantor::cvar::SetFlagByName("graphics_device", "");
    d3d12::software::ResetProfile();
  }
  std::string Logged() {
    vantor::FlushLogging();
    return lines_.str();
  }
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(DxgiAdapters, ListsHardwareCardsWithDirect3D12EachNameOnce) {
  // The software adapter, the remote one, the one without Direct3D 12, the
  // nameless one and the one whose UTF-8 name needs 382 bytes are left out.
  EXPECT_EQ(gpu::host::EnumerateDirect3D12Adapters(), std::vector<std::string>{"Carte \xc3\xa9"});
  d3d12::software::FailCall("CreateDXGIFactory2", DXGI_ERROR_UNSUPPORTED);
  EXPECT_TRUE(gpu::host::EnumerateDirect3D12Adapters().empty());
}

TEST_F(DxgiAdapters, ANamedCardSetsTheEmulatedAdapterUntilThePostSetupStep) {
  // A card only the Vulkan list names: the Vulkan order says nothing about
  // DXGI's, so the emulated processor's adapter stays.
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  const std::vector<std::string>& vulkan = ListGraphicsAdapters(true);
  ASSERT_FALSE(vulkan.empty());
  const std::string vulkan_card = vulkan.front();
  const std::string vulkan_warning = "[quenmark] graphics_device \"" + vulkan_card + "\" not found; the automatic choice is used";
  // The runtime's own setting, at a value of its own before the choice.
  ASSERT_TRUE(vantor::cvar::SetFlagByName("d3d12_adapter", "7"));
  struct Case {
    const char* name;
    const char* index;    // d3d12_adapter after the choice
    const char* warning;  // the line logged, or nothing
  };
  const Case cases[] = {
      {vulkan_card.c_str(), "7", vulkan_warning.c_str()},
      {"", "7", nullptr},
      {"Nowhere", "7", "[quenmark] graphics_device \"Nowhere\" not found; the automatic choice is used"},
      {"Quenmark Software Adapter", "7",
       "[quenmark] graphics_device \"Quenmark Software Adapter\" not found; the automatic choice is used"},
      {"No 12 Card", "7", "[quenmark] graphics_device \"No 12 Card\" has no Direct3D 12; the automatic choice is used"},
      {"Remote Card", "1", nullptr},
      {"Carte \xc3\xa9", "3", nullptr},
  };
  for (const Case& c : cases) {
    lines_.str("");
    ASSERT_TRUE(vantor::cvar::SetFlagByName("graphics_device", c.name));
    SelectXenosAdapter();
    EXPECT_EQ(vantor::cvar::GetFlagByName("d3d12_adapter"), c.index) << c.name;
    const std::string logged = Logged();
    if (c.warning != nullptr) {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << c.name << ": " << logged;
    } else {
      EXPECT_EQ(logged.find("graphics_device"), std::string::npos) << c.name << ": " << logged;
    }
    RestoreXenosAdapter();
    EXPECT_EQ(vantor::cvar::GetFlagByName("d3d12_adapter"), "7") << c.name << ": the earlier text is back";
    ASSERT_TRUE(vantor::cvar::SetFlagByName("d3d12_adapter", "9"));
    RestoreXenosAdapter();
    EXPECT_EQ(vantor::cvar::GetFlagByName("d3d12_adapter"), "9") << c.name << ": restored at most once";
    ASSERT_TRUE(vantor::cvar::SetFlagByName("d3d12_adapter", "7"));
  }
  vantor::cvar::SetFlagByName("d3d12_adapter", "-1");
}

}  // namespace
