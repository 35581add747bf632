// The Vulkan backend on lavapipe with the validation layer: Initialize and its
// device report, the capability and contract refusals, Release, batches and
// idle waits, upload pages, the completion worker's deadline, barriers, and
// the owner, epoch and device-loss rules.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "gpu/backend/native_backend.h"
#include "gpu/host/engine.h"
#include "gpu/shaders/shader_package.h"
#include "gpu/vulkan/contract_source.h"
#include "support/render_pass.h"
#include "support/vulkan_test.h"
#include "vantor/thread.h"
#include "vma_standin_counts.h"

namespace gpu::vulkan::test {
namespace {

using Json = nlohmann::json;

// The first device as a bare Vulkan query sees it.
struct BareDevice {
  // A failed instance creation returns these defaults, an empty name and zero ids, so the report
  // comparisons have nothing that could match by luck.
  std::string name;
  std::uint32_t vendor = 0, id = 0, api = 0;
};

// Asks Vulkan through its own short-lived instance, so the expected values do not pass through the
// backend under test. The instance functions are fetched for this instance and kept in locals:
// volk's global pointers are left as they are, which matters because one test calls this while a
// backend is alive.
BareDevice QueryFirstDevice() {
  BareDevice bare;
  // volk's entry points are null until this call, so it has to come before vkCreateInstance.
  EXPECT_EQ(volkInitialize(), VK_SUCCESS);
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return bare;
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
      vkGetInstanceProcAddr(instance, "vkEnumeratePhysicalDevices"));
  auto properties_of = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties"));
  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(vkGetInstanceProcAddr(instance, "vkDestroyInstance"));
  // The count goes in as the capacity of the output. With several devices installed the driver
  // writes just the first one and returns VK_INCOMPLETE, which is fine here.
  std::uint32_t count = 1;
  VkPhysicalDevice device = VK_NULL_HANDLE;
  enumerate(instance, &count, &device);
  VkPhysicalDeviceProperties properties{};
  properties_of(device, &properties);
  bare.name = properties.deviceName;
  bare.vendor = properties.vendorID;
  bare.id = properties.deviceID;
  bare.api = properties.apiVersion;
  destroy(instance, nullptr);
  return bare;
}

// Tallies the embedded contract by the first tab-separated field of each line, so "binding\tui\t0"
// adds one to "binding". A line without a tab counts under its whole text. With no package the map
// is empty, and the caller's at() then throws instead of comparing against zero.
std::map<std::string, std::size_t> ContractLineCounts() {
  std::string reason;
  const ShaderPackage* package = EmbeddedShaderPackage(kShaderBackendVulkan, reason);
  std::map<std::string, std::size_t> counts;
  if (package == nullptr) return counts;
  std::istringstream in(package->index_text);
  for (std::string line; std::getline(in, line);) ++counts[line.substr(0, line.find('\t'))];
  return counts;
}

// Binary mode keeps the line ends as stored. A file that cannot be opened yields an empty string,
// not an error.
std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(QUENMARK_VULKAN_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Adds two things to the shared Vulkan fixture: a way to run an Initialize that must fail, and the
// removal of any contract source a test has put in place.
class VulkanFoundation : public VulkanTest {
 protected:
  void TearDown() override {
    // The source is set through a free function and does not belong to a backend, so it would
    // outlive the test and reach the next one in the same process.
    SetContractSourceForTests(nullptr);
    VulkanTest::TearDown();
  }
  // Initialize refused: the report.
  std::string RefusedInitialize() {
    // The channel is kept in the fixture as well as handed to the backend, so a test can post or
    // read failures while the backend holds it too.
    failures_ = std::make_shared<FailureChannel>();
    backend_ = std::make_unique<Backend>(failures_);
    std::string report;
    // The refusal report is kept apart from the release report below, because the caller wants to
    // inspect the first one.
    EXPECT_FALSE(backend_->Initialize(report, VulkanMode()));
    std::string released;
    // Release has to succeed even when Initialize stopped part of the way, so a refused backend
    // can be torn down like any other.
    EXPECT_TRUE(backend_->Release(released)) << released;
    return report;
  }
};

TEST_F(VulkanFoundation, InitializeReportsTheDeviceAsABareQuerySeesItAndReleaseFreesEverything) {
  const BareDevice bare = QueryFirstDevice();
  // Initialized leaves the JSON report of its Initialize in last_report_, which is read next.
  Backend& backend = Initialized();
  std::printf("%s\n", last_report_.c_str());
  const Json report = Parse(last_report_);
  EXPECT_EQ(report["backend"], "Zuzir/Vulkan");
  EXPECT_EQ(report["device_name"], bare.name);
  EXPECT_EQ(report["device_vendor"], bare.vendor);
  EXPECT_EQ(report["device_id"], bare.id);
  // Vulkan packs the version into one integer. The report gives it as text, major.minor.patch, so
  // the three parts are taken out separately.
  EXPECT_EQ(report["device_api_version"], std::to_string(VK_API_VERSION_MAJOR(bare.api)) + "." +
                                              std::to_string(VK_API_VERSION_MINOR(bare.api)) + "." +
                                              std::to_string(VK_API_VERSION_PATCH(bare.api)));
  EXPECT_EQ(report["descriptor_indexing"], false);
  EXPECT_EQ(report["buffer_device_address"], true);
  EXPECT_EQ(report["null_descriptor"], true);
  // Initialize submits a readiness batch of its own. That batch takes sequence 1 and is complete
  // before Initialize returns, which is why the first batch a test opens gets 2.
  EXPECT_EQ(report["sequence_signal"], 1);
  EXPECT_EQ(report["sequence_completed"], 1);
  EXPECT_FALSE(report.contains("render_mode"));
  const auto lines = ContractLineCounts();
  const Json& contract = report["shader_contract"];
  EXPECT_EQ(contract["sha256"].get<std::string>().size(), 64u);
  // The contract writes both kinds under the same "require" keyword while the report counts them
  // apart, so only their sum can be compared with the line count.
  EXPECT_EQ(contract["capabilities"].get<std::size_t>() + contract["extensions"].get<std::size_t>(),
            lines.at("require"));
  EXPECT_EQ(contract["bindings"], lines.at("binding"));
  EXPECT_EQ(contract["push_ranges"], lines.at("push"));
  EXPECT_EQ(backend.DeviceName(), bare.name);

  std::string released;
  ASSERT_TRUE(backend.Release(released)) << released;
  const Json release = Parse(released);
  EXPECT_EQ(release["open_batch_discarded"], false);
  EXPECT_EQ(release["posted_failure_sequence"], 0);
  // Still the readiness batch: nothing else was submitted before the release.
  EXPECT_EQ(release["completed_sequence"], 1);
  ASSERT_TRUE(release["completion"].is_object());
  EXPECT_EQ(release["completion"]["completed_sequence"], 1);
  EXPECT_EQ(release["completion"]["pending"], 0);
  EXPECT_EQ(vmaStandinLiveAllocations(), 0u);
  EXPECT_EQ(backend.DeviceName(), "");
  // A second Release, and an Initialize after it, both succeed.
  EXPECT_TRUE(backend.Release(released)) << released;
  // The same object is initialized again, and its sequence numbers carry on: the new readiness
  // batch gets 2 instead of starting over at 1.
  std::string again;
  EXPECT_TRUE(backend.Initialize(again, VulkanMode())) << again;
  EXPECT_EQ(Parse(again)["sequence_signal"], 2);
}

// A request falls to the highest count, not above it, that the colour and the depth format both
// support. With 4 as the only multisample count, 8 becomes 4, 4 stays, and 2 finds nothing and is
// stored as 0, meaning no multisampling.
TEST_F(VulkanFoundation, MultisamplingStoresTheCountBothTargetFormatsSupport) {
  struct Case {
    int requested;
    int stored;
  };
  for (const Case c : {Case{8, 4}, Case{4, 4}, Case{2, 0}}) {
    SCOPED_TRACE(c.requested);
    RenderMode mode = VulkanMode();
    mode.msaa_samples = c.requested;
    Backend& backend = Initialized(mode);
    const Json report = Parse(last_report_);
    // The report carries both numbers, the count in use and the one asked for, so a lowered
    // request stays visible.
    EXPECT_EQ(report["render_mode"],
              Json::parse(R"({"scale":[1,1],"msaa_samples":)" + std::to_string(c.stored) +
                          R"(,"msaa_requested":)" + std::to_string(c.requested) + "}"));
    EXPECT_EQ(backend.state().effective_msaa.load(), c.stored);
    // The backend is destroyed before the next round creates one, so each case starts from a new
    // device.
    backend_.reset();
  }
}

TEST_F(VulkanFoundation, TheDeviceIsCreatedFromWhatTheProfileLeavesOffered) {
  {
    // The profile is shared state that filters what the device appears to offer. It must be
    // changed before Initialize, which reads it while choosing features, and under its mutex.
    std::lock_guard lock(Profile().mutex);
    Profile().removed_features = {"nullDescriptor", "timelineSemaphore"};
    // Only the depth format loses the count. The colour format still has 4, so this shows that one
    // format alone can rule a count out.
    Profile().removed_sample_counts[VK_FORMAT_D32_SFLOAT_S8_UINT] = VK_SAMPLE_COUNT_4_BIT;
  }
  RenderMode mode = VulkanMode();
  mode.msaa_samples = 8;
  Backend& backend = Initialized(mode);
  const Json report = Parse(last_report_);
  EXPECT_EQ(report["null_descriptor"], false);
  EXPECT_EQ(report["timeline_semaphore"], false);
  EXPECT_EQ(report["render_mode"]["msaa_samples"], 0);  // 4 is gone for depth, 2 was never there
  EXPECT_FALSE(backend.state().device->nullDescriptor());
  {
    std::lock_guard lock(Profile().mutex);
    // The features removed above stay removed, so the second device is created without them and
    // without this extension.
    Profile().removed_extensions = {VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME};
  }
  // This replaces the fixture's backend, so the reference taken from the first Initialized call
  // must not be used from here on.
  Backend& second = Initialized();
  EXPECT_FALSE(second.state().device->extendedDynamicState());
  EXPECT_EQ(vkCmdSetPrimitiveTopologyEXT, nullptr);  // an extension not enabled has no commands
}

// Scales of 0.5 and just above 4 are refused, as are 16 and -2 samples. The sample cases use a
// scale of 1.0, which passes the scale check, so their refusal can come only from the count.
TEST_F(VulkanFoundation, InitializeRefusesBadModesAndASecondInitialize) {
  for (const auto& [scale, samples, reason] :
       {std::tuple{0.5f, 0, "native-resolution-scale"}, std::tuple{4.0001f, 0, "native-resolution-scale"},
        std::tuple{1.0f, 16, "native-msaa-samples"}, std::tuple{1.0f, -2, "native-msaa-samples"}}) {
    RenderMode mode = VulkanMode();
    mode.scale_x = scale;
    mode.msaa_samples = samples;
    // Each case has its own backend, destroyed at the end of the round without a call to Release
    // after the refusal.
    Backend backend(std::make_shared<FailureChannel>());
    std::string report;
    EXPECT_FALSE(backend.Initialize(report, mode));
    // The whole object is compared, so an extra or missing key fails as well. The result -13 is
    // VK_ERROR_UNKNOWN, used where no Vulkan call has failed.
    EXPECT_EQ(Parse(report), Json::parse(std::string(R"({"operation":")") + reason +
                                         R"(","vk_result":-13,"readiness_criteria_met":false})"));
  }
  Backend& backend = Initialized();
  std::string report;
  // The refusal depends on the backend already being initialized: the mode is the same one that
  // was just accepted.
  EXPECT_FALSE(backend.Initialize(report, VulkanMode()));
  EXPECT_EQ(Parse(report)["operation"], "duplicate-native-initialization");
}

TEST_F(VulkanFoundation, AnUnknownDeviceNameFallsBackToTheDefaultDevice) {
  RenderMode mode = VulkanMode();
  // The quotes inside the name test the escaping in the report. Unescaped, they would break the
  // JSON and the parse below would fail.
  mode.device = "no such \"device\"";
  Initialized(mode);
  const Json report = Parse(last_report_);
  EXPECT_EQ(report["device_requested"], "no such \"device\"");
  EXPECT_EQ(report["device_matched"], false);
  // An unmatched name is not an error. The first device is taken, and the report shows that the
  // wish was not met.
  EXPECT_EQ(report["device_name"], QueryFirstDevice().name);
}

TEST_F(VulkanFoundation, TheShippedContractNeedsDescriptorIndexingThatLavapipeLacks) {
  // The source hands over the contract text and returns true for success. The lambda captures
  // nothing, and the fixture file stands in for the embedded contract.
  SetContractSourceForTests([](std::string& text, std::string&) {
    text = ReadFixture("shipped_contract.txt");
    return true;
  });
  const Json report = Parse(RefusedInitialize());
  EXPECT_EQ(report["operation"], "native-vulkan-capability");
  // -8 is VK_ERROR_FEATURE_NOT_PRESENT.
  EXPECT_EQ(report["vk_result"], -8);
  // JSON arrays compare in order, so the order of the list is checked too: capabilities first,
  // then extensions, then the bindings.
  EXPECT_EQ(report["missing"], Json::parse(R"(["capability:RuntimeDescriptorArray",
      "extension:SPV_EXT_descriptor_indexing", "binding:draw:0:0:descriptor-indexing",
      "binding:draw:1:0:descriptor-indexing", "binding:draw:2:0:descriptor-indexing",
      "binding:draw:3:0:descriptor-indexing"])"));
}

TEST_F(VulkanFoundation, MissingFormatsAreListedInTheCapabilityRefusal) {
  {
    std::lock_guard lock(Profile().mutex);
    // One use is taken from each format, not the format as a whole: rendering to the first and
    // sampling from the second. The check therefore has to look at the feature a format is needed
    // for.
    Profile().removed_format_features[VK_FORMAT_R32_SFLOAT] = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    Profile().removed_format_features[VK_FORMAT_BC1_RGBA_UNORM_BLOCK] = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  }
  const Json report = Parse(RefusedInitialize());
  EXPECT_EQ(report["operation"], "native-vulkan-capability");
  // Both gaps appear in one report, so the check goes through all the formats instead of stopping
  // at the first failure.
  EXPECT_EQ(report["missing"], Json::parse(R"(["format:R32_SFLOAT","format:texture-71"])"));
}

TEST_F(VulkanFoundation, AContractSourceWithoutAContractLineIsRefused) {
  SetContractSourceForTests([](std::string& text, std::string&) {
    // The lines have the usual shape, but none starts with "contract". The source still returns
    // true, so the refusal comes from the content and not from a failed read. The result -3 is
    // VK_ERROR_INITIALIZATION_FAILED.
    text = "format\t4\nspirv\tembedded\nrequire\tcapability\tShader\nbinding\tui\t0\t0\tsampler\t-\n";
    return true;
  });
  EXPECT_EQ(Parse(RefusedInitialize()),
            Json::parse(R"({"operation":"native-vulkan-shader-contract","vk_result":-3,"error":"contract-absent",)"
                        R"("readiness_criteria_met":false})"));
}

TEST_F(VulkanFoundation, IdleWaitsProveCompletionAndClearThePendingSequence) {
  Backend& backend = Initialized();
  State& state = backend.state();
  // Run twice to show that an idle wait with nothing pending can be repeated with the same
  // outcome: the target is 0 because no batch is waiting to be proven, yet the wait still takes
  // place.
  for (int i = 0; i < 2; ++i) {
    std::string report;
    ASSERT_TRUE(backend.WaitIdle(report)) << report;
    const Json idle = Parse(report);
    EXPECT_EQ(idle["target"], 0);
    EXPECT_EQ(idle["waited"], true);
    EXPECT_EQ(idle["device_lost"], false);
  }
  // A batch of recorded work: submitted, then proven by the idle wait.
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  ASSERT_TRUE(state.OpenBatch(reason, result));
  std::string report;
  ASSERT_TRUE(backend.WaitIdle(report)) << report;
  // The readiness batch was 1, so the batch opened here is 2. WaitIdle closed and submitted it
  // before waiting.
  EXPECT_EQ(Parse(report)["observed_completed"], 2);
  EXPECT_EQ(state.pending_sequence, 0u);
  EXPECT_EQ(state.batches_in_flight.size(), 0u);
  // The finished batch gives its command list back for reuse.
  EXPECT_EQ(state.free_command_lists.size(), 1u);
  std::string frontend;
  // The number names the session, and the release has to give the same one.
  EXPECT_TRUE(backend.AttachFrontend(7, frontend)) << frontend;
  EXPECT_TRUE(backend.ReleaseFrontend(7, frontend)) << frontend;
}

TEST_F(VulkanFoundation, CloseFrameSetsTheEventOnceItsSequenceCompletes) {
  Backend& backend = Initialized();
  std::shared_ptr<vantor::thread::Event> event = vantor::thread::Event::CreateManualResetEvent(false);
  // A value no batch here could have, so the check below proves that CloseFrame wrote the target.
  std::uint64_t target = 99;
  std::string report;
  ASSERT_TRUE(backend.CloseFrame(event, target, report)) << report;
  // Nothing was recorded: the target is the readiness batch, complete already.
  EXPECT_EQ(target, 1u);
  // A wait of zero only polls: the event must be set by the time CloseFrame returns.
  EXPECT_EQ(vantor::thread::Wait(event.get(), false, std::chrono::milliseconds(0)),
            vantor::thread::WaitResult::kSuccess);
  std::shared_ptr<vantor::thread::Event> later = vantor::thread::Event::CreateManualResetEvent(false);
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  // With a batch open, CloseFrame has something to submit. Its event is set when sequence 2
  // completes, which may be after the return, hence the real timeout below.
  ASSERT_TRUE(backend.state().OpenBatch(reason, result));
  ASSERT_TRUE(backend.CloseFrame(later, target, report)) << report;
  EXPECT_EQ(target, 2u);
  EXPECT_EQ(vantor::thread::Wait(later.get(), false, std::chrono::milliseconds(5000)),
            vantor::thread::WaitResult::kSuccess);
  // A null event is refused with a report, and the idle wait at the end shows that the backend
  // still works afterwards.
  EXPECT_FALSE(backend.CloseFrame(nullptr, target, report));
  EXPECT_EQ(Parse(report), Json::parse(R"({"closed":false,"reason":"native-frame-owner-or-state","vk_result":-13})"));
  ASSERT_TRUE(backend.WaitIdle(report)) << report;
}

TEST_F(VulkanFoundation, AFailureLatchedElsewhereRefusesTheNextCloseAndKeepsTheBatchOpen) {
  Backend& backend = Initialized();
  State& state = backend.state();
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  ASSERT_TRUE(state.OpenBatch(reason, result));
  // The failure comes from another thread, as an asynchronous one would. The join makes sure it is
  // latched before CloseBatch looks.
  std::thread([this] { failures_->Fail({5, "posted-operation", "{}"}); }).join();
  EXPECT_FALSE(state.CloseBatch(reason, result));
  EXPECT_STREQ(reason, "native-batch-refused-after-failure");
  // A refused close submits nothing and leaves the batch as it was, so the release below finds it
  // still open and reports it as discarded.
  EXPECT_EQ(state.batch_open, 1);
  std::string report;
  // WaitIdle would first try to submit the open batch, and that is now refused. This variant waits
  // only for what was submitted earlier.
  EXPECT_TRUE(backend.WaitIdleWithoutSubmit(report)) << report;
  ASSERT_TRUE(backend.Release(report)) << report;
  const Json release = Parse(report);
  EXPECT_EQ(release["open_batch_discarded"], true);
  // The 5 is the sequence given to Fail above, carried through to the release report.
  EXPECT_EQ(release["posted_failure_sequence"], 5);
}

TEST_F(VulkanFoundation, UploadPagesAreSubAllocatedPooledAtEightMegabytesAndDedicatedAbove) {
  Backend& backend = Initialized();
  State& state = backend.state();
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  ASSERT_TRUE(state.OpenBatch(reason, result));
  UploadRange* page = nullptr;
  std::uint64_t offset = 99;
  // The first request opens a page of the standard size, whatever the request: 100 bytes get a
  // full page.
  ASSERT_TRUE(state.AllocateUpload(100, page, offset, result));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(page->page->size, kUploadPageBytes);
  // The page has a GPU address of its own, besides its buffer and its CPU mapping.
  EXPECT_NE(page->address, 0u);
  ASSERT_TRUE(state.AllocateUpload(10, page, offset, result));
  // The first range ended at byte 100, and the next start is rounded up to 512. The 10 bytes go
  // into the same page.
  EXPECT_EQ(offset, 512u);
  ASSERT_TRUE(state.AllocateUpload(kUploadPageBytes + 1, page, offset, result));
  EXPECT_EQ(offset, 0u);
  // One byte too many for a standard page gives the request a page to itself, with its size
  // rounded up to the next 64 KiB.
  EXPECT_EQ(page->page->size, kUploadPageBytes + 64 * 1024);
  EXPECT_EQ(state.upload_pages, 2u);
  std::string report;
  ASSERT_TRUE(backend.WaitIdle(report)) << report;
  // Pages return to the pool only once their batch has completed, so the idle wait has to come
  // first.
  ASSERT_EQ(state.free_upload_pages.size(), 1u);  // the dedicated page is not pooled
  EXPECT_EQ(state.free_upload_pages[0].page->size, kUploadPageBytes);
  ASSERT_TRUE(state.OpenBatch(reason, result));
  ASSERT_TRUE(state.AllocateUpload(64, page, offset, result));
  // The counter goes up for a page that is created, not for one that is reused. It would read 3
  // had the pool been passed over.
  EXPECT_EQ(state.upload_pages, 2u);  // taken from the pool
  ASSERT_TRUE(backend.WaitIdle(report)) << report;
}

TEST_F(VulkanFoundation, UploadThenTwoShaderReadsRecordOneBarrierBetweenAndTheReadBackMatches) {
  Backend& backend = Initialized();
  State& state = backend.state();
  std::shared_ptr<VmaImage> image;
  ASSERT_EQ(CreateImage(state.Allocator(), VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, false, 0, VK_IMAGE_TYPE_2D, image),
            VK_SUCCESS);
  // Holds what the image was last used for, including its layout. Each ImageBarrier call compares
  // the wanted use with it and updates it, so an image needs one such state kept across all its
  // uses.
  SyncState sync;
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  ASSERT_TRUE(state.OpenBatch(reason, result));
  const VkCommandBuffer cmd = state.open_batch.list->vkCommandBuffer();
  UploadRange* page = nullptr;
  std::uint64_t offset = 0;
  // 4 by 4 texels of 4 bytes each make 64 bytes.
  ASSERT_TRUE(state.AllocateUpload(64, page, offset, result));
  auto* texels = static_cast<std::uint8_t*>(page->page->mapped) + offset;
  // The values run from 1 to 190 in steps of 3 without wrapping, so all 64 bytes differ and a
  // shifted or swapped texel shows in the comparison.
  for (int i = 0; i < 64; ++i) texels[i] = static_cast<std::uint8_t>(i * 3 + 1);

  const std::uint64_t before = Profile().image_barriers.load();
  // The last argument is true where the use writes the image and false where it reads. The copy
  // below needs the image in the transfer destination layout, so this goes before it.
  ImageBarrier(cmd, image->image, VK_IMAGE_ASPECT_COLOR_BIT, sync, kTransferDestination, true);
  VkBufferImageCopy region{};
  region.bufferOffset = offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {4, 4, 1};
  vkCmdCopyBufferToImage(cmd, page->page->buffer, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  const std::uint64_t after_upload = Profile().image_barriers.load();
  // The first read needs a barrier, to change the layout and to make the copy visible. The second
  // finds the image already readable with no write since, so it records nothing.
  ImageBarrier(cmd, image->image, VK_IMAGE_ASPECT_COLOR_BIT, sync, kShaderRead, false);
  ImageBarrier(cmd, image->image, VK_IMAGE_ASPECT_COLOR_BIT, sync, kShaderRead, false);
  EXPECT_EQ(after_upload - before, 1u);
  EXPECT_EQ(Profile().image_barriers.load() - after_upload, 1u);

  // A read of an image never written, already in the read layout, needs nothing.
  SyncState unwritten;
  unwritten.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const std::uint64_t reads = Profile().image_barriers.load();
  ImageBarrier(cmd, image->image, VK_IMAGE_ASPECT_COLOR_BIT, unwritten, kShaderRead, false);
  EXPECT_EQ(Profile().image_barriers.load(), reads);

  // The read-back (after the open batch, which it submits first) sees the
  // uploaded texels.
  std::vector<std::uint8_t> expected(texels, texels + 64);
  // The recorded commands refer to the image, so the batch holds a reference until the GPU has
  // finished with it.
  state.open_batch.keep_alive.push_back(image);
  std::shared_ptr<VmaBuffer> readback;
  VkBufferImageCopy back = region;
  // The region is reused, but its offset pointed into the upload page. The read-back buffer is
  // separate and starts at 0.
  back.bufferOffset = 0;
  std::uint64_t sequence = 0;
  ASSERT_TRUE(state.ReadImage(image->image, sync, 64, back, sequence, readback, reason, result)) << reason;
  EXPECT_EQ(sequence, 3u);  // the upload batch took 2
  // ReadImage moves the image to the transfer source layout and writes that into the caller's
  // state, so a later use would start from the right layout.
  EXPECT_EQ(sync.layout, static_cast<std::uint32_t>(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
  EXPECT_EQ(state.pending_sequence, 0u);
  EXPECT_TRUE(state.readbacks.empty());  // retired with its sequence
  EXPECT_EQ(std::memcmp(readback->mapped, expected.data(), 64), 0);
}

TEST_F(VulkanFoundation, ADrawTimeBarrierEndsTheOpenRenderPassOnlyWhenOneIsNeeded) {
  Backend& backend = Initialized();
  State& state = backend.state();
  const VkDevice device = state.device->vkDevice();
  std::shared_ptr<VmaImage> target, texture;
  ASSERT_EQ(CreateImage(state.Allocator(), VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, false,
                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_TYPE_2D, target),
            VK_SUCCESS);
  ASSERT_EQ(CreateImage(state.Allocator(), VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, false, 0, VK_IMAGE_TYPE_2D, texture),
            VK_SUCCESS);
  auto resources = std::make_shared<GraphicsResources>(device);
  const VkRenderPass pass = MakeLoadStorePass(device, VK_FORMAT_R8G8B8A8_UNORM, false);
  ASSERT_NE(pass, VK_NULL_HANDLE);
  // Gives each channel itself. Vulkan allows only this mapping for a view used as a framebuffer
  // attachment.
  const std::uint8_t identity[4] = {0, 1, 2, 3};
  VkImageView view = VK_NULL_HANDLE;
  ASSERT_EQ(resources->CreateView(target->image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, false,
                                  identity, &view),
            VK_SUCCESS);
  VkFramebufferCreateInfo framebuffer_info{};
  framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  framebuffer_info.renderPass = pass;
  framebuffer_info.attachmentCount = 1;
  framebuffer_info.pAttachments = &view;
  framebuffer_info.width = 4;
  framebuffer_info.height = 4;
  framebuffer_info.layers = 1;
  ASSERT_EQ(vkCreateFramebuffer(device, &framebuffer_info, nullptr, &resources->framebuffer), VK_SUCCESS);

  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  ASSERT_TRUE(state.OpenBatch(reason, result));
  const VkCommandBuffer cmd = state.open_batch.list->vkCommandBuffer();
  SyncState target_sync, texture_sync;
  // Both images are prepared before the pass begins, since the clear that follows is not allowed
  // inside a render pass.
  ImageBarrier(cmd, target->image, VK_IMAGE_ASPECT_COLOR_BIT, target_sync, kColorTarget, true);
  ImageBarrier(cmd, texture->image, VK_IMAGE_ASPECT_COLOR_BIT, texture_sync, kTransferDestination, true);
  const VkClearColorValue grey{{0.5f, 0.5f, 0.5f, 1.0f}};
  const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // Gives the texture a transfer write in this batch, so the first MakeShaderReadable has
  // something to wait for.
  vkCmdClearColorImage(cmd, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &all);
  const auto begin_pass = [&] {
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = pass;
    begin.framebuffer = resources->framebuffer;
    begin.renderArea = {{0, 0}, {4, 4}};
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // The pass is begun with a direct Vulkan call, so the batch has to be told. Without the flag,
    // MakeShaderReadable would take no pass to be open and record its barrier inside this one.
    state.open_batch.render_pass_open = 1;
  };
  begin_pass();
  state.MakeShaderReadable(texture->image, texture_sync);  // written in this batch: the pass ends
  EXPECT_EQ(state.open_batch.render_pass_open, 0);
  begin_pass();
  // Taken after the second begin, so the barrier that ended the first pass is not counted.
  const std::uint64_t barriers = Profile().image_barriers.load();
  state.MakeShaderReadable(texture->image, texture_sync);  // already readable: the pass stays
  EXPECT_EQ(state.open_batch.render_pass_open, 1);
  EXPECT_EQ(Profile().image_barriers.load(), barriers);
  // The target, its view and framebuffer, and the texture are all used by recorded commands and
  // must live until the batch completes.
  state.open_batch.keep_alive.insert(state.open_batch.keep_alive.end(), {target, texture, resources});
  std::string report;
  ASSERT_TRUE(backend.WaitIdle(report)) << report;  // the close ends the pass left open
  // The pass is a raw handle that the batch does not hold, so it is destroyed by hand, and only
  // after the idle wait has proven the GPU done with it.
  vkDestroyRenderPass(device, pass, nullptr);
}

TEST_F(VulkanFoundation, ViewIdsStartAtOneAndComeBackWithTheirBatch) {
  Backend& backend = Initialized();
  State& state = backend.state();
  EXPECT_EQ(state.AllocateView(), 1u);
  EXPECT_EQ(state.AllocateView(), 2u);
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  ASSERT_TRUE(state.OpenBatch(reason, result));
  // Ids are given back through the batch, not at once, because work in that batch may still refer
  // to them.
  state.open_batch.views_to_free.push_back(1);
  std::string report;
  ASSERT_TRUE(backend.WaitIdle(report)) << report;
  // Returned ids are handed out before new ones. Id 2 was not given back, so the call after this
  // one moves on to 3.
  EXPECT_EQ(state.AllocateView(), 1u);
  EXPECT_EQ(state.AllocateView(), 3u);
  ASSERT_TRUE(backend.Release(report)) << report;
  // Release starts the numbering over, although id 2 and the ids taken after it were still out.
  EXPECT_EQ(state.next_view_id, 1u);
}

// Asks the image's view cache for the same format under two channel mappings, then for the first
// mapping again. The third call has to find the first view.
TEST_F(VulkanFoundation, SampledViewsAreKeptPerSwizzle) {
  Backend& backend = Initialized();
  State& state = backend.state();
  std::shared_ptr<VmaImage> image;
  ASSERT_EQ(CreateImage(state.Allocator(), VK_FORMAT_R8G8B8A8_UNORM, 2, 2, 1, false, 0, VK_IMAGE_TYPE_2D, image),
            VK_SUCCESS);
  const VkDevice device = state.device->vkDevice();
  const std::uint8_t identity[4] = {0, 1, 2, 3};
  // Exchanges channels 0 and 2, so it can't share a view with the identity mapping.
  const std::uint8_t swapped[4] = {2, 1, 0, 5};
  VkImageView first = VK_NULL_HANDLE, second = VK_NULL_HANDLE, again = VK_NULL_HANDLE;
  ASSERT_EQ(image->sampled_views.Get(device, image->image, VK_FORMAT_R8G8B8A8_UNORM, 1, false, identity,
                                     &state.draw_image_views, &first),
            VK_SUCCESS);
  ASSERT_EQ(image->sampled_views.Get(device, image->image, VK_FORMAT_R8G8B8A8_UNORM, 1, false, swapped,
                                     &state.draw_image_views, &second),
            VK_SUCCESS);
  ASSERT_EQ(image->sampled_views.Get(device, image->image, VK_FORMAT_R8G8B8A8_UNORM, 1, false, identity,
                                     &state.draw_image_views, &again),
            VK_SUCCESS);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, again);
  // The counter goes up only when a view is created: three requests, two views.
  EXPECT_EQ(state.draw_image_views.load(), 2u);
  auto resources = std::make_shared<GraphicsResources>(device);
  VkImageView pass_view = VK_NULL_HANDLE;
  ASSERT_EQ(resources->CreateView(image->image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, false,
                                  identity, &pass_view),
            VK_SUCCESS);
  // A view made through GraphicsResources goes into that object's own list, apart from the image's
  // cache.
  EXPECT_EQ(resources->views.size(), 1u);
}

TEST_F(VulkanFoundation, AFenceThatNeverSignalsMissesItsDeadlineOnceAndSetsEveryEvent) {
  Backend& backend = Initialized();
  State& state = backend.state();
  // Lavapipe is a CPU device: the backend gives its submissions a minute.
  ASSERT_TRUE(state.cpu_device);
  EXPECT_EQ(state.completion->deadline_ms(), kCpuDeviceSubmissionDeadlineMs);
  // A worker with a GPU's deadline takes the backend's place.
  state.completion->Stop();
  state.completion = std::make_unique<CompletionWorker>(state.device->vkDevice(), failures_, kSubmissionDeadlineMs);
  state.completion->Start();
  CompletionWorker& worker = *state.completion;
  VkFence fence = VK_NULL_HANDLE;
  VkResult result = VK_SUCCESS;
  ASSERT_TRUE(worker.AcquireFence(fence, result));
  std::shared_ptr<vantor::thread::Event> first = vantor::thread::Event::CreateManualResetEvent(false);
  std::shared_ptr<vantor::thread::Event> second = vantor::thread::Event::CreateManualResetEvent(false);
  // Only read, not advanced: the number serves as the next sequence, but no batch takes it.
  const std::uint64_t sequence = state.next_sequence;
  // -1 means not told yet. It is atomic because the callback runs on the thread that reports the
  // failure while this one polls.
  std::atomic<std::int64_t> failed_at_ms{-1};
  const auto start = std::chrono::steady_clock::now();
  // Registered before the fence is handed over, and the clock started before that, so the measured
  // time cannot come out shorter than the worker's own deadline.
  failures_->OnFailure([&] {
    failed_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
  });
  worker.Submit(sequence, fence);  // handed over, never submitted to the queue
  worker.NotifyAt(sequence, first);
  // Waits for a sequence that is never submitted at all. The failure has to set it too, or a
  // caller waiting on it would hang.
  worker.NotifyAt(sequence + 1, second);
  EXPECT_EQ(vantor::thread::Wait(first.get(), false, std::chrono::milliseconds(7000)),
            vantor::thread::WaitResult::kSuccess);
  // A plain poll: by the time the first event has been seen, this one must be set as well.
  EXPECT_EQ(vantor::thread::Wait(second.get(), false, std::chrono::milliseconds(0)),
            vantor::thread::WaitResult::kSuccess);
  // The failure is told right after the waits end; a loaded machine may wake
  // the worker late, never before the five seconds.
  const auto told_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (failed_at_ms.load() < 0 && std::chrono::steady_clock::now() < told_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(failed_at_ms.load(), 5000);
  EXPECT_LT(failed_at_ms.load(), 7000);
  const auto failure = failures_->Failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->source, "vulkan-completion");
  EXPECT_EQ(failure->sequence, sequence);
  const Json evidence = Parse(failure->evidence);
  EXPECT_EQ(evidence["reason"], "native-vulkan-completion-deadline");
  // 2 is VK_TIMEOUT, the answer of a fence wait that ran out.
  EXPECT_EQ(evidence["native"]["result"], 2);
  EXPECT_EQ(evidence["deadline_ms"], 5000);
  // Two events and one fence were outstanding, yet only one failure is posted.
  EXPECT_EQ(failures_->LaterFailures(), 0u);
  // A late event is set at once; the stats say failed.
  std::shared_ptr<vantor::thread::Event> late = vantor::thread::Event::CreateManualResetEvent(false);
  worker.NotifyAt(sequence + 5, late);
  EXPECT_EQ(vantor::thread::Wait(late.get(), false, std::chrono::milliseconds(0)),
            vantor::thread::WaitResult::kSuccess);
  EXPECT_NE(worker.Stats().find(R"("failed":true)"), std::string::npos);

  // The fence finally signals (submitted while the worker is stopped, since
  // nothing may submit a fence another thread waits on): the worker completes
  // it as usual once it runs again.
  worker.Stop();
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  {
    // Vulkan requires calls on one queue to be synchronized by the caller, and the backend's queue
    // has this mutex for it.
    std::lock_guard lock(state.queue->mutex());
    // The submission holds no commands. Its only effect is to signal the fence.
    ASSERT_EQ(vkQueueSubmit(state.queue->vkQueue(), 1, &submit, fence), VK_SUCCESS);
  }
  worker.Start();
  // A latched failure does not stop the bookkeeping: the fence is still tracked after the restart
  // and its sequence completes. The next sequence was never handed over, so its wait has to fail.
  EXPECT_TRUE(worker.WaitFor(sequence, 5000));
  EXPECT_FALSE(worker.WaitFor(sequence + 1, 0));
}

TEST_F(VulkanFoundation, AnotherThreadGetsTheOwnerRefusals) {
  Backend& backend = Initialized();
  std::string idle, release, attach, frame;
  // The return values are dropped because the reports carry the reasons. The strings are filled by
  // the other thread and read only after the join.
  std::thread([&] {
    backend.WaitIdle(idle);
    backend.Release(release);
    backend.AttachFrontend(3, attach);
    std::uint64_t target = 0;
    backend.CloseFrame(vantor::thread::Event::CreateManualResetEvent(false), target, frame);
  }).join();
  EXPECT_EQ(Parse(idle), Json::parse(R"({"idle":false,"reason":"native-idle-owner"})"));
  EXPECT_EQ(Parse(release), Json::parse(R"({"released":false,"reason":"native-owner-thread","guest_shutdown":false})"));
  // This refusal does not name the thread: attaching gives one shared reason for several causes.
  EXPECT_EQ(Parse(attach), Json::parse(R"({"reason":"frontend-not-cold-or-duplicate"})"));
  EXPECT_EQ(Parse(frame)["reason"], "native-frame-owner-or-state");
  std::string report;
  // The owner can still use the backend, so the refused Release tore nothing down.
  EXPECT_TRUE(backend.WaitIdle(report)) << report;
}

TEST_F(VulkanFoundation, AFrontendSessionHoldsOffReleaseUntilItEnds) {
  Backend& backend = Initialized();
  std::string report;
  ASSERT_TRUE(backend.AttachFrontend(11, report)) << report;
  // One session at a time: a second one is refused even under a different number.
  EXPECT_FALSE(backend.AttachFrontend(12, report));
  // The number has to be that of the attached session. 12 was refused above, so the report names
  // the mismatch.
  EXPECT_FALSE(backend.AdvanceFrontend(12, report));
  EXPECT_EQ(Parse(report)["failed"], Json::parse(R"(["frontend-generation"])"));
  // The refusal leaves the backend running, so the same call succeeds once the session has ended.
  EXPECT_FALSE(backend.Release(report));
  EXPECT_EQ(Parse(report)["reason"], "frontend-session-still-retained");
  ASSERT_TRUE(backend.ReleaseFrontend(11, report)) << report;
  EXPECT_TRUE(backend.Release(report)) << report;
}

TEST_F(VulkanFoundation, TheNativeFactoryGivesTheEngineAVulkanBackendOnly) {
  // The factory is set for the whole process, not for one engine, and is cleared again at the end
  // of the test.
  SetBackendFactory(CreateNativeBackend);
  {
    Engine engine(std::make_shared<FailureChannel>());
    std::string report;
    ASSERT_TRUE(engine.Initialize(report, VulkanMode())) << report;
    EXPECT_EQ(Parse(report)["backend"], "Zuzir/Vulkan");
    EXPECT_EQ(engine.Api(), 1);
    EXPECT_TRUE(engine.WaitIdle(report)) << report;
    // The engine's slots reach the backend's own refusals.
    std::uint64_t sequence = 5;
    // An empty request passes through the engine to the backend and is refused there, since its
    // source is unknown. The 5 set above must come back as 0, so a caller can't mistake an old
    // value for a submitted sequence.
    EXPECT_FALSE(engine.Resolve(ResolveRequest{}, sequence, report));
    EXPECT_EQ(Parse(report),
              Json::parse(R"({"resolved":false,"reason":"native-resolve-source-unknown","vk_result":-13})"));
    EXPECT_EQ(sequence, 0u);
    EXPECT_TRUE(engine.Release(report)) << report;
  }
  Engine d3d12(std::make_shared<FailureChannel>());
  std::string report;
  RenderMode mode;
  // Selects the other API. The engine reported 1 for Vulkan above.
  mode.api = 0;
  EXPECT_FALSE(d3d12.Initialize(report, mode));
  // This platform has no Direct3D 12: its backend refuses at the interface.
  EXPECT_EQ(Parse(report), Json::parse(R"({"operation":"Zuzir-interface","hresult":2147500037,"hresult_failed":true,)"
                                       R"("readiness_criteria_met":false})"));
  SetBackendFactory(nullptr);
}

// Child processes: the epochs of a fresh process, and the exit of a backend
// whose release cannot be proven.
TEST_F(VulkanFoundation, TheFirstTwoInitializationsOfAProcessTakeEpochsOneAndTwo) {
  // The child can only speak through its exit code: 10 for a failed Initialize, 21 or 22 for the
  // wrong epoch in round one or two, 30 for validation errors, 0 when all is well.
  EXPECT_EXIT(
      {
        for (std::uint64_t expected = 1; expected <= 2; ++expected) {
          // A new backend in each round, destroyed at its end. The epoch still rises from 1 to 2,
          // so it is counted for the process and not for the object.
          Backend backend(std::make_shared<FailureChannel>());
          std::string report;
          if (!backend.Initialize(report, VulkanMode())) std::_Exit(10);
          // The epoch is read from the attach report, so a session is opened only to see it and is
          // closed again below.
          backend.AttachFrontend(1, report);
          if (Parse(report)["engine_epoch"] != expected) std::_Exit(20 + static_cast<int>(expected));
          backend.ReleaseFrontend(1, report);
        }
        std::_Exit(Profile().validation_errors.load() == 0 ? 0 : 30);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VulkanFoundation, ALostDeviceRefusesReleaseAndTheBackendEndsTheProcessWith88) {
  // The injected error makes OpenBatch lose the device. Release then refuses although sequence 1,
  // the only one submitted, was seen to complete. Codes 10 to 13 show where the child strayed: 13
  // would mean the destructor returned, while 88 comes from the backend itself. The two reports go
  // to stderr because that is the text the pattern is matched against.
  EXPECT_EXIT(
      {
        auto backend = std::make_unique<Backend>(std::make_shared<FailureChannel>());
        std::string report;
        if (!backend->Initialize(report, VulkanMode())) std::_Exit(10);
        {
          std::lock_guard lock(Profile().mutex);
          Profile().injected["vkBeginCommandBuffer"] = VK_ERROR_DEVICE_LOST;
        }
        const char* reason = nullptr;
        VkResult result = VK_SUCCESS;
        if (backend->state().OpenBatch(reason, result)) std::_Exit(11);
        if (backend->Release(report)) std::_Exit(12);
        std::fprintf(stderr, "release: %s\n", report.c_str());
        std::string frontend;
        backend->AdvanceFrontend(1, frontend);
        std::fprintf(stderr, "advance: %s\n", frontend.c_str());
        backend.reset();  // the destructor's Release refuses too
        std::_Exit(13);
      },
      ::testing::ExitedWithCode(88),
      R"(release: \{"released":false,"submitted_sequence":1,"observed_completed":1,"device_lost":true,)"
      R"("reason":"native-completion-unproved-abort-required","completion":\{.*\}.*advance: .*"device-lost")");
}

}  // namespace
}  // namespace gpu::vulkan::test
