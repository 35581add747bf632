// The Direct3D 12 device: Initialize's report and refusals, the debug layer
// switch and census, Release and the frontend session.

#include <cstdlib>
#include <functional>
#include <thread>

#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// Uses one scale for both axes and leaves the other fields at their defaults, so a refusal in the
// table below comes from the scale or the sample count.
RenderMode Mode(float scale, std::int32_t samples = 0) {
  RenderMode mode;
  mode.scale_x = scale;
  mode.scale_y = scale;
  mode.msaa_samples = samples;
  return mode;
}

TEST_F(D3D12Test, DefaultInitializeReportsTheAdapterAndReleasesEverything) {
  Initialized();
  // The start and end of the report are compared as text, which pins the order and spelling of
  // those keys; the fields between are read through the parser, where order does not matter.
  EXPECT_TRUE(last_report_.starts_with(R"({"backend":"Zuzir/D3D12","device_vendor":5140,"device_id":140,)"))
      << last_report_;
  EXPECT_TRUE(last_report_.ends_with(R"("debug_layer":false,"guest_completion":false,"presentation":false})"))
      << last_report_;
  const Json report = Parse(last_report_);
  EXPECT_EQ(report["shader_model"], 102);
  EXPECT_EQ(report["binding_tier"], 3);
  EXPECT_EQ(report["adapter_description"], "Quenmark Software Adapter");
  EXPECT_EQ(report["driver_umd_version"], "31.0.101.2");
  EXPECT_EQ(report["driver_umd_hresult"], 0);
  // Initialize queues value 1 and waits for it, so signal and completed agree by the time it
  // returns.
  EXPECT_EQ(report["fence_signal"], 1);
  EXPECT_EQ(report["fence_completed"], 1);
  EXPECT_EQ(backend_->DeviceName(), "Quenmark Software Adapter");
  // Holds the next value to signal, already one past the readiness signal.
  EXPECT_EQ(S().fence->fenceValue, 2u);
  // The last entry reaches the 10-bit maximum: (1023 * 255 + 127) / 255 is 1023 in whole numbers.
  EXPECT_EQ(S().gamma_ramp[2][255], 1023u);
  EXPECT_EQ(S().gamma_ramp[0][1], 4u);  // (1023 + 127) / 255

  std::string again;
  // The refusal must leave the running device alone, which the successful Release further down
  // confirms.
  EXPECT_FALSE(backend_->Initialize(again, RenderMode{}));
  EXPECT_EQ(again, R"({"operation":"duplicate-native-initialization","hresult":2147500037,"hresult_failed":true,)"
                   R"("readiness_criteria_met":false})");

  // Read before Release, so that it can be compared with the epoch of the second Initialize.
  const std::uint64_t first_epoch = S().engine_epoch;
  std::string released;
  ASSERT_TRUE(backend_->Release(released)) << released;
  const Json release = Parse(released);
  EXPECT_EQ(release["open_batch_discarded"], false);
  EXPECT_EQ(release["posted_failure_sequence"], 0);
  EXPECT_EQ(release["swapchain_released"], false);
  EXPECT_EQ(release["fence_completed"], 1);
  EXPECT_EQ(backend_->DeviceName(), "");
  // A released backend initializes again under a new epoch.
  Initialized();
  EXPECT_GT(S().engine_epoch, first_epoch);
}

TEST_F(D3D12Test, TheAdapterDescriptionIsCutToItsFieldAndNonAsciiBecomesQuestionMarks) {
  sw::AdapterProfile adapter;
  // The first part is 11 characters long, with an accented letter, quotes and a backslash, so the
  // report has to replace the one and escape the others. The 300 that follow push it past the
  // field's 127 characters.
  adapter.description = u"Caf\u00e9 \"GPU\"\\" + std::u16string(300, u'x');
  adapter.vendor_id = 0x10DE;
  adapter.umd_version_known = false;
  sw::TestProfile().adapters = {adapter};
  RenderMode mode;
  // The same name in UTF-8, where the accented letter takes two bytes: 12 + 300 = 312 bytes, more
  // than the 256 that the report keeps.
  mode.device = "Caf\xc3\xa9 \"GPU\"\\" + std::string(300, 'x');
  Initialized(mode);
  const Json report = Parse(last_report_);
  // The field holds 127 characters before its terminating zero.
  const std::string expected = "Caf? \"GPU\"\\" + std::string(127 - 11, 'x');
  EXPECT_EQ(report["adapter_description"], expected);
  EXPECT_EQ(report["driver_umd_version"], nullptr);
  EXPECT_EQ(report["driver_umd_hresult"], 2289696772u);  // DXGI_ERROR_UNSUPPORTED
  EXPECT_EQ(S().device_flags, 0xC0u | 0x800u);
  // The requested name is cut to 256 bytes; it did not match the (cut) adapter name.
  EXPECT_EQ(report["device_requested"].get<std::string>().size(), 256u);
  EXPECT_EQ(report["device_matched"], false);
}

TEST_F(D3D12Test, ARequestedNameThatIsNotUtf8StaysValidJson) {
  RenderMode mode;
  // Two bytes that are not valid UTF-8 and one control character. Any of them copied raw into the
  // report would make it invalid JSON, so each becomes one question mark and the length stays 11.
  mode.device = std::string("bad\xff\xfe name\x01", 11);
  Initialized(mode);
  const Json report = Parse(last_report_);
  EXPECT_EQ(report["device_requested"], "bad?? name?");
  EXPECT_EQ(report["device_matched"], false);
}

TEST_F(D3D12Test, SampleCountsFallToWhatTheAdapterSupports) {
  // The stored count is the highest supported one not above the request: 8 with {2, 4} gives 4.
  // With no supported count it falls to 0, which turns multisampling off and does not refuse.
  const struct {
    std::vector<UINT> supported;
    std::int32_t requested, stored;
  } cases[] = {{{2, 4}, 8, 4}, {{2, 4, 8}, 8, 8}, {{}, 4, 0}, {{2}, 2, 2}};
  for (const auto& c : cases) {
    // The adapter's counts have to be in the profile before Initialized, which is when they are
    // queried.
    sw::TestProfile().sample_counts = c.supported;
    RenderMode mode;
    mode.msaa_samples = c.requested;
    Initialized(mode);
    const Json report = Parse(last_report_);
    EXPECT_EQ(report["render_mode"]["msaa_samples"], c.stored) << last_report_;
    EXPECT_EQ(report["render_mode"]["msaa_requested"], c.requested);
    EXPECT_EQ(S().published_samples.load(), c.stored);
    // Each round releases what it initialized, because a second Initialize on a live backend is
    // refused as a duplicate.
    std::string released;
    EXPECT_TRUE(backend_->Release(released)) << released;
  }
}

TEST_F(D3D12Test, InitializeRefusesEachFailedStepWithItsCode) {
  const auto profile_case = [](auto edit) { return std::function<void()>(edit); };
  // The first three rows are refused for the mode alone; the others break one step of the device
  // setup each. A failed call's own code is not always passed on: CreateFence fails with
  // E_OUTOFMEMORY but is reported as 2147500037, while the same failure in Signal is reported as
  // 2147942414. The shader model row has code 0, since no call failed there.
  const struct {
    std::function<void()> arrange;
    RenderMode mode;
    std::string operation;
    std::uint32_t hresult;
  } cases[] = {
      {profile_case([] {}), Mode(0.5f), "native-resolution-scale", 2147500037u},
      {profile_case([] {}), Mode(1.0f, 16), "native-msaa-samples", 2147500037u},
      {profile_case([] {}), Mode(1.0f, -2), "native-msaa-samples", 2147500037u},
      {profile_case([] { sw::TestProfile().adapters.clear(); }), {}, "Zuzir-interface", 2147500037u},
      {profile_case([] { sw::FailCall("D3D12CreateDevice", E_FAIL); }), {}, "Zuzir-device", 2147500037u},
      {profile_case([] { sw::TestProfile().shader_model = D3D_SHADER_MODEL_5_1; }), {}, "Shader-model-6.0", 0},
      {profile_case([] { sw::TestProfile().binding_tier = D3D12_RESOURCE_BINDING_TIER_1; }), {},
       "Resource-binding-tier-2", 2147500037u},
      {profile_case([] { sw::TestProfile().format_support = false; }), {}, "native-format-support", 2147500037u},
      {profile_case([] { sw::FailCall("CreateFence", E_OUTOFMEMORY); }), {}, "Zuzir-queue-fence", 2147500037u},
      {profile_case([] { sw::FailCall("Signal", E_OUTOFMEMORY); }), {}, "native-queue-signal", 2147942414u},
      {profile_case([] { sw::FailCall("SetEventOnCompletion", E_INVALIDARG); }), {}, "native-fence-event",
       2147942487u},
      {profile_case([] { sw::FailCall("GetDesc1", E_FAIL, 0xFFFFFFFFu, 1); }), {}, "native-adapter-description",
       2147500037u},
  };
  for (const auto& c : cases) {
    // Clears the failure armed by the row before, which would otherwise stop this row at the wrong
    // step.
    sw::ResetProfile();
    c.arrange();
    Created();
    std::string report;
    EXPECT_FALSE(backend_->Initialize(report, c.mode));
    const Json refusal = Parse(report);
    EXPECT_EQ(refusal["operation"], c.operation) << report;
    EXPECT_EQ(refusal["hresult"], c.hresult) << report;
    // A code counts as failed when its top bit is set, so the shader model row, with 0, must
    // report false.
    EXPECT_EQ(refusal["hresult_failed"], c.hresult >= 0x80000000u);
    EXPECT_EQ(refusal["readiness_criteria_met"], false);
    // What the refused Initialize made stays until Release, which answers true
    // once the readiness signal (when one was queued) has landed.
    sw::WaitQueuesIdle();
    std::string released;
    EXPECT_TRUE(backend_->Release(released)) << released;
    // The backend has to be gone before the count, so that zero live objects proves that neither
    // the refused Initialize nor Release left something behind.
    backend_.reset();
    EXPECT_EQ(sw::LiveObjects(), 0u) << c.operation;
  }
  // The profile is shared, so the last row's failure is cleared here as well.
  sw::ResetProfile();
}

TEST_F(D3D12Test, AStalledReadinessSignalRefusesAfterItsWaitAndReleaseNeedsProof) {
  // The readiness signal is queued but never lands, so Initialize gives up after its wait and
  // value 1 stays pending.
  sw::TestProfile().fence_stall = true;
  Created();
  std::string report;
  EXPECT_FALSE(backend_->Initialize(report, RenderMode{}));
  EXPECT_EQ(Parse(report)["operation"], "native-readiness-wait");
  EXPECT_EQ(Parse(report)["hresult"], 2147943860u);
  std::string released;
  // With value 1 outstanding there is no proof that the queue has finished, so Release refuses and
  // keeps its objects; freeing them could pull memory from under running work.
  EXPECT_FALSE(backend_->Release(released));
  EXPECT_EQ(Parse(released)["reason"], "native-completion-unproved-abort-required");
  EXPECT_EQ(Parse(released)["pending_signal"], 1);
  // Lets the pending signal land. The same Release then succeeds, which shows that a refused one
  // can be repeated.
  sw::SetFenceStall(false);
  sw::WaitQueuesIdle();
  EXPECT_TRUE(backend_->Release(released)) << released;
}

TEST_F(D3D12Test, FrontendSessionsAreHeldOnceAndReleasedByTheirGeneration) {
  Initialized();
  std::string report;
  // Generation 0 stands for no session, so it cannot be attached.
  EXPECT_FALSE(backend_->AttachFrontend(0, report));
  EXPECT_EQ(report, R"({"reason":"frontend-not-cold-or-duplicate"})");
  ASSERT_TRUE(backend_->AttachFrontend(7, report)) << report;
  const Json attached = Parse(report);
  EXPECT_EQ(attached["session_generation"], 7);
  EXPECT_EQ(attached["engine_epoch"], S().engine_epoch);
  EXPECT_EQ(attached["invalidated_categories"].size(), 8u);
  // Only one session can be held, whatever its generation; generation 8 can then not release the
  // session that 7 owns.
  EXPECT_FALSE(backend_->AttachFrontend(8, report));
  EXPECT_FALSE(backend_->ReleaseFrontend(8, report));
  EXPECT_EQ(Parse(report)["failed"], Json::parse(R"(["frontend-generation"])"));
  // Refused before anything is torn down: the session is still there for ReleaseFrontend on the
  // next step. The order is therefore session first, then backend.
  EXPECT_FALSE(backend_->Release(report));
  EXPECT_EQ(report, R"({"released":false,"reason":"frontend-session-still-retained"})");
  ASSERT_TRUE(backend_->ReleaseFrontend(7, report)) << report;
  EXPECT_EQ(report, R"({"session_generation":7,"frontend_released":true,"pending_work":0,"guest_completion":false})");
  // Off the owner thread the operations refuse.
  std::thread other([&] {
    std::string answer;
    EXPECT_FALSE(backend_->AttachFrontend(9, answer));
    EXPECT_FALSE(backend_->Release(answer));
    EXPECT_EQ(Parse(answer)["reason"], "native-owner-thread");
  });
  other.join();
}

TEST_F(D3D12Test, AfterRemovalAdvanceFrontendListsTheRemovalAndReleaseIsFalse) {
  Initialized();
  std::string report;
  ASSERT_TRUE(backend_->AttachFrontend(3, report));
  // Comes after the attach, so that AdvanceFrontend gets past the generation check and fails on
  // the removal alone.
  sw::RemoveDevice();
  EXPECT_FALSE(backend_->AdvanceFrontend(3, report));
  const Json refusal = Parse(report);
  EXPECT_EQ(refusal["failed"], Json::parse(R"(["device-removed"])"));
  EXPECT_EQ(refusal["device_removed_reason"], 2289696773u);
  // Drops the session by hand. Release would otherwise stop at the retained session and never get
  // to report the removal.
  S().session_generation = 0;
  EXPECT_FALSE(backend_->Release(report));
  EXPECT_EQ(Parse(report)["device_removed_reason"], 2289696773u);
  // Everything was released anyway; the next Release succeeds.
  EXPECT_TRUE(backend_->Release(report)) << report;
}

// The debug switch is read once per process: each value runs in a child.
void ExpectDebugSwitch(const char* value, bool accepted) {
  // The variable is set in the child, so the parent's environment stays as it was. Exit codes tell
  // the failures apart: 2 for the wrong verdict, 3 for a refusal with another operation or with
  // objects left alive, 4 for a debug_layer value that does not match the switch, 5 for a failed
  // Release.
  EXPECT_EXIT(
      {
        setenv("VANTOR_NATIVE_D3D12_DEBUG", value, 1);
        sw::ResetProfile();
        Backend backend(std::make_shared<FailureChannel>());
        std::string report;
        const bool ok = backend.Initialize(report, RenderMode{});
        const Json answer = Json::parse(report);
        if (accepted != ok) std::exit(2);
        if (!ok) std::exit(answer["operation"] == "native-debug-layer-option" && sw::LiveObjects() == 0 ? 0 : 3);
        if (answer["debug_layer"] != (std::string(value) == "1")) std::exit(4);
        std::string released;
        std::exit(backend.Release(released) ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "")
      << value;
}

TEST(D3D12DebugSwitch, OneEnablesZeroOrEmptyDisablesAnythingElseRefuses) {
  // A child that starts the program afresh reads the switch anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ExpectDebugSwitch("1", true);
  ExpectDebugSwitch("0", true);
  ExpectDebugSwitch("", true);
  ExpectDebugSwitch("2", false);
  ExpectDebugSwitch("yes", false);
  // Starts with an accepted character, so a check of the first character alone would wrongly let
  // it through.
  ExpectDebugSwitch("10", false);
}

TEST(D3D12DebugSwitch, AnUnexpectedMessageMakesReleaseFalseAndStoredOnesRefuseInitialize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Needs a child for the same reason as the switch test, and each exit code marks one failed
  // step. An error stored after Initialize is counted by AdvanceFrontend and then makes Release
  // false, with its id, severity and category listed. Release still tears the device down, so the
  // second Initialize works, and its count starts afresh: the stored warning gives 1, not 2.
  EXPECT_EXIT(
      {
        setenv("VANTOR_NATIVE_D3D12_DEBUG", "1", 1);
        sw::ResetProfile();
        Backend backend(std::make_shared<FailureChannel>());
        std::string report;
        if (!backend.Initialize(report, RenderMode{})) std::exit(2);
        if (!backend.state().info_queue) std::exit(3);
        sw::InfoMessage message;
        message.severity = D3D12_MESSAGE_SEVERITY_ERROR;
        message.id = 42;
        sw::StoreInfoMessage(message);
        if (backend.AdvanceFrontend(0, report)) std::exit(4);
        if (Json::parse(report)["unexpected_debug_messages"] != 1) std::exit(5);
        if (backend.Release(report)) std::exit(6);
        const Json release = Json::parse(report);
        if (release["unexpected_debug_messages"] != 1 || release["accepted_diagnostics_cleared"] != false ||
            release["debug_message_ids"] != Json::parse(R"([{"id":42,"severity":1,"category":9}])")) {
          std::exit(7);
        }
        // A clear warning with no surface alive is not tolerated either.
        std::string again;
        if (!backend.Initialize(again, RenderMode{})) std::exit(8);
        message.severity = D3D12_MESSAGE_SEVERITY_WARNING;
        message.id = 820;
        sw::StoreInfoMessage(message);
        if (backend.Release(again) || Json::parse(again)["unexpected_debug_messages"] != 1) std::exit(9);
        std::exit(sw::LiveObjects() == 0 ? 0 : 10);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gpu::d3d12::test
