/*
 * Checks the facts a process states about itself for its reports. The setters write short tags and
 * longer context entries into one process-wide store, and the tests read both back through Tag and
 * Entry under the store's mutex. With a channel attached the same facts also go out as metadata
 * records, which MetadataRecords decodes from the ring. Thread roles are kept per thread, and the
 * deliberate fault is raised in a death test's child. The store outlives each test, so a test
 * first sets or clears the values it is going to check.
 */
#include "diagnostics/report_context.h"

#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "diagnostics/channel.h"
#include "test_support.h"

namespace report_context = quenmark::report_context;
namespace incidents = quenmark::incidents;
using incident_tests::TempFolder;

namespace {

// Locks the store itself, so call it without the mutex held. An unset key gives "<absent>", which
// a tag set to an empty string does not.
std::string Tag(const std::string& key) {
  auto& store = report_context::ProcessStore();
  std::lock_guard lock(store.mutex);
  auto found = store.tags.find(key);
  return found == store.tags.end() ? "<absent>" : found->second;
}

std::string Entry(const std::string& context, const std::string& key) {
  auto& store = report_context::ProcessStore();
  std::lock_guard lock(store.mutex);
  // Indexing adds the context when it is new, while the entry is looked up with find and is not
  // added by being asked for.
  auto& entries = store.contexts[context];
  auto found = entries.find(key);
  return found == entries.end() ? "<absent>" : found->second;
}

// The metadata records of the attached channel, in order.
std::vector<nlohmann::json> MetadataRecords(const incidents::Channel& reader) {
  std::vector<nlohmann::json> records;
  for (std::size_t k = 0; k < incidents::kRingSlots; ++k) {
    // The walk is by slot index, which is the order of writing as long as the ring has not
    // wrapped.
    incidents::SlotCopy slot = incidents::ChannelSlot::Read(reader.RingSlot(k));
    if (!slot.consistent || slot.sequence == 0) continue;
    // With exceptions turned off, bad text parses to a discarded value that is_object rejects, so
    // such a record is skipped and does not end the test.
    nlohmann::json record = nlohmann::json::parse(slot.text, nullptr, false);
    if (record.is_object() && record.value("state", "") == "metadata") records.push_back(record);
  }
  return records;
}

TEST(ReportContext, GraphicsValuesAreFormattedAsReported) {
  struct Case {
    const char* what;
    std::function<void()> set;
    const char* scale;
    const char* msaa;
  };
  // A scale of 0 turns into "auto" through SetRenderer, but UpdateGraphics gives the scale in
  // effect, where 0 is printed as it is. Whole values are printed without a fraction: 2.0 becomes
  // "2".
  const Case cases[] = {
      {"scale 0 at start is auto", [] { report_context::SetRenderer("native", "vulkan", 60, 0.0, 4); }, "auto", "4"},
      {"scale 1.5 at start", [] { report_context::SetRenderer("native", "vulkan", 30, 1.5, 0); }, "1.5", "0"},
      {"effective scale 0 stays 0", [] { report_context::UpdateGraphics(0.0, 2); }, "0", "2"},
      {"effective scale 2", [] { report_context::UpdateGraphics(2.0, 8); }, "2", "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    EXPECT_EQ(Tag("resolution_scale"), c.scale);
    EXPECT_EQ(Entry("graphics", "resolution_scale"), c.scale);
    EXPECT_EQ(Tag("msaa"), c.msaa);
    EXPECT_EQ(Entry("graphics", "msaa_samples"), c.msaa);
  }
  report_context::SetRenderer("native", "d3d12", 60, 1.0, 0);
  EXPECT_EQ(Tag("backend"), "d3d12");
  EXPECT_EQ(Entry("graphics", "backend_requested"), "d3d12");
  EXPECT_EQ(Entry("graphics", "frame_rate"), "60");
}

TEST(ReportContext, ListsAndLongValuesAreCut) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("file" + std::to_string(i) + ".bin");
  report_context::SetGameFiles("different", names);
  EXPECT_EQ(Tag("game_files"), "different");
  // Twelve names go in and the first eight come out, joined by a comma and a space.
  EXPECT_EQ(Entry("game", "files_different"),
            "file0.bin, file1.bin, file2.bin, file3.bin, file4.bin, file5.bin, file6.bin, file7.bin");
  report_context::SetGameFiles("checking", {});
  // An empty list overwrites the entry, so names from the earlier call do not linger.
  EXPECT_EQ(Entry("game", "files_different"), "");

  const std::string long_name(300, 'x');
  report_context::SetGpu(long_name, "Adapter", 0x10DE, 0x2204, "1.2");
  EXPECT_EQ(Tag("backend"), std::string(200, 'x'));
  EXPECT_EQ(Entry("gpu", "api_type"), long_name);  // contexts keep 4096 bytes
  EXPECT_EQ(Entry("gpu", "vendor_name"), "NVIDIA");
  EXPECT_EQ(Entry("gpu", "vendor_id"), "0x10DE");
  EXPECT_EQ(Entry("gpu", "id"), "0x2204");
  report_context::SetGpu("vulkan", "Other", 0x1234, 1, "");
  EXPECT_EQ(Entry("gpu", "vendor_name"), "other");

  // A cut never splits a character: 199 ASCII bytes and a two-byte letter.
  const std::string accented = std::string(199, 'a') + "\xC3\xA9";
  // The text has 201 bytes and byte 200 is the first half of the letter, so the cut steps back to
  // 199.
  EXPECT_EQ(report_context::CutText(accented, 200), std::string(199, 'a'));
}

TEST(ReportContext, FactsAreRecordedAsMetadataTagsFirst) {
  TempFolder folder;
  incidents::DetachChannelForTesting();
  incidents::Channel reader;
  // The reader opens the file before the channel is attached and stays open after the detach, so
  // the records can still be read then.
  ASSERT_TRUE(reader.Open(folder.Path() / "channel.bin", true));
  ASSERT_TRUE(incidents::AttachChannel(folder.Path()));
  report_context::SetRuntime("8.0");
  report_context::SetGameData(true, 0x4D5307E6, "00ff");
  incidents::DetachChannelForTesting();

  std::vector<std::string> keys;
  for (const nlohmann::json& record : MetadataRecords(reader)) keys.push_back(record.value("operation", "") + "=" + record.value("detail", ""));
  // SetRuntime gives two records and SetGameData four. The title ID is written as eight hex digits
  // without a prefix.
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0], "tag.runtime=wine");
  EXPECT_EQ(keys[1], "runtime.wine_version=8.0");
  EXPECT_EQ(keys[2], "tag.game_data=iso");
  EXPECT_EQ(keys[3], "game.data=iso");
  EXPECT_EQ(keys[4], "game.title_id=4D5307E6");
  EXPECT_EQ(keys[5], "game.xex_xxh3=00ff");
  EXPECT_EQ(Tag("runtime"), "wine");
  // A null version means there is no Wine, so the tag changes to "native".
  report_context::SetRuntime(nullptr);
  EXPECT_EQ(Tag("runtime"), "native");
}

TEST(ReportContext, ThreadKeepsItsFirstRole) {
  report_context::ClearThreadRoleForTesting();
  EXPECT_STREQ(report_context::ThreadRole(), "other");
  // This std::string is gone at the end of the statement, so the later comparison needs the role's
  // text to have been kept elsewhere.
  report_context::SetThreadRole(std::string("engine"));
  report_context::SetThreadRole("draw");
  EXPECT_STREQ(report_context::ThreadRole(), "engine");
  const char* elsewhere = nullptr;
  std::thread([&] { elsewhere = report_context::ThreadRole(); }).join();
  EXPECT_STREQ(elsewhere, "other");
  report_context::ClearThreadRoleForTesting();
}

// Global because a signal handler gets no argument that could carry it. One buffer is enough,
// since each thread is joined before the next starts.
sigjmp_buf fault_return;
void ReturnFromFault(int) { siglongjmp(fault_return, 1); }

// Both threads name the role the variable names; only the first faults. The
// child catches that fault and reports whether the second thread also faulted.
TEST(ReportContextDeathTest, VerificationFaultFiresOnlyOnTheFirstThread) {
  // This style runs the test program afresh for the child, so the environment, the handler and the
  // fault stay out of the test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VANTOR_NATIVE_SENTRY_FAULT", "translate", 1);
        report_context::ResetVerificationFaultForTesting();
        int faults = 0;
        for (int i = 0; i < 2; ++i) {
          std::thread([&] {
            // The thread's own alternate stack goes back before it ends: the
            // sanitizer unmaps the one it installed when the thread exits.
            std::vector<char> stack(64 * 1024);
            stack_t alternate{};
            stack_t previous{};
            alternate.ss_sp = stack.data();
            alternate.ss_size = stack.size();
            sigaltstack(&alternate, &previous);
            struct sigaction action {};
            action.sa_handler = ReturnFromFault;
            action.sa_flags = SA_ONSTACK | SA_NODEFER;
            sigaction(SIGSEGV, &action, nullptr);
            // Gives 0 when called directly and 1 when the handler jumps back. A fault on both
            // threads would make the exit code 2 and no fault at all would make it 0; the test
            // accepts 1.
            if (sigsetjmp(fault_return, 1) == 0) {
              report_context::SetThreadRole("translate");
            } else {
              ++faults;
            }
            sigaltstack(&previous, nullptr);
          }).join();
        }
        _exit(faults);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(ReportContext, DlcDevkitIsNoneUntilAModuleIsKnown) {
  auto& store = report_context::ProcessStore();
  {
    std::lock_guard lock(store.mutex);
    store.devkit_modules.clear();
  }
  report_context::SetDlc({"pack-a", "pack-b"});
  EXPECT_EQ(Tag("dlc_count"), "2");
  EXPECT_EQ(Tag("dlc_devkit"), "none");
  EXPECT_EQ(Entry("game", "dlc"), "pack-a, pack-b");
  {
    std::lock_guard lock(store.mutex);
    store.devkit_modules.push_back("mod.xex");
    // SetTag is given the store and called with its mutex held, unlike SetDlc, which is called
    // without it.
    report_context::SetTag(store, "dlc_devkit", "mod.xex");
  }
  report_context::SetDlc({});
  // While a module is listed, SetDlc must not put the tag back to "none", even for an empty list
  // of packs.
  EXPECT_EQ(Tag("dlc_devkit"), "mod.xex");
  std::lock_guard lock(store.mutex);
  store.devkit_modules.clear();
}

}  // namespace
