/*
 * Checks how a request to change the data folder is refused, recorded and carried out. A running
 * session's Lease goes to RequestLocation, which returns either an error or the new paths and, on
 * success, leaves a JSON descriptor on disk; the session itself keeps its folders. The data moves
 * at the following start, so a test that wants the outcome must drop its Lease before starting
 * again. A pending_source entry in the descriptor marks a move still to be done. PlanLocation is
 * checked apart, since it works out the paths without touching the disk.
 */
#include "data/location_request.h"

#include <gtest/gtest.h>

#include <functional>

#include "data/lock.h"
#include "migration_machine.h"

namespace quenmark::data {
namespace {

using nlohmann::json;
using testing::Machine;
using testing::ReadFile;
using testing::WriteFile;

constexpr std::uint32_t kDefault = static_cast<std::uint32_t>(Mode::Default);
constexpr std::uint32_t kPortable = static_cast<std::uint32_t>(Mode::Portable);
constexpr std::uint32_t kCustom = static_cast<std::uint32_t>(Mode::Custom);

class LocationRequestTest : public ::testing::Test {
 protected:
  LocationRequestTest() { WriteFile(m_.install / "defaults/quenmark.toml", "# defaults\n"); }
  std::filesystem::path UserDescriptor() const { return m_.local / "quenmark/data_location.json"; }
  std::filesystem::path InstallDescriptor() const { return m_.install / "data_location.json"; }
  Machine m_;
};

TEST_F(LocationRequestTest, RefusalsWriteNoDescriptor) {
  // One refusal. The loop runs start, then StartOk, then arrange, then the request with the path
  // from custom; message builds the expected error last because it may contain this machine's own
  // paths.
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::function<std::filesystem::path(Machine&)> custom;
    std::function<void(Machine&, SessionOverrides&)> start;  // before the session's start
    std::function<void(Machine&, Lease&)> arrange;           // before the request
    std::function<std::string(Machine&)> message;
    bool prefix = false;  // the message ends with a system error text
  };
  auto none = [](Machine&) { return std::filesystem::path(); };
  auto folder = [](const char* name) {
    return [name](Machine& m) { return m.folder / name; };
  };
  auto nothing = [](Machine&, SessionOverrides&) {};
  auto keep = [](Machine&, Lease&) {};
  auto text = [](const std::string& message) { return [message](Machine&) { return message; }; };
  const std::string separate = "Choose a data folder separate from the active folder (not a parent or child)";
  const std::string overridden = "Data location is controlled by a session override";
  // Lives outside the lambda that fills it, so the competing lock is still held when the request
  // runs; a local there would be released on return.
  std::shared_ptr<DataLock> other_copy;
  const Case cases[] = {
      {"lease without its lock", kCustom, folder("new"), nothing, [](Machine&, Lease& l) { l.lock.reset(); },
       text("Active data lease is unavailable")},
      {"data_root flag", kCustom, folder("new"),
       [](Machine& m, SessionOverrides& o) { o.data_root = (m.folder / "isolated").string(); }, keep, text(overridden)},
      {"VANTOR_DATA_ROOT", kDefault, none,
       [](Machine& m, SessionOverrides&) { m.environment.data_root_env = (m.folder / "isolated").string(); }, keep,
       text(overridden)},
      {"unknown mode", 3, none, nothing, keep, text("Unknown data location mode")},
      {"custom folder inside the active one", kCustom, [](Machine& m) { return m.data() / "inner"; }, nothing, keep,
       text(separate)},
      {"custom folder around the active one", kCustom, [](Machine& m) { return m.install; }, nothing, keep,
       text(separate)},
      {"custom folder used by another copy", kCustom, folder("busy"), nothing,
       [&other_copy](Machine& m, Lease&) { other_copy = AcquireDataLock(m.folder / "busy"); },
       [](Machine& m) { return "Data folder is locked or inaccessible: " + (m.folder / "busy").string(); }},
      {"custom folder not writable", kCustom, folder("blocked"), nothing,
       [](Machine& m, Lease&) { WriteFile(m.folder / "blocked/cache", "a file where the cache goes"); },
       [](Machine& m) { return "Cannot write to " + (m.folder / "blocked/cache").string() + ": "; }, true},
      {"empty custom text", kCustom, none, nothing, keep, text("Empty path or embedded NUL in data location")},
      {"drive-relative custom text", kCustom, [](Machine&) { return std::filesystem::path("C:data"); }, nothing, keep,
       text("Path must be absolute or relative to its documented base: C:data")},
      {"custom folder is a link", kCustom, folder("link"), nothing,
       [](Machine& m, Lease&) {
         // The link's target exists and is a proper directory, so only the link itself can be the
         // reason for the refusal.
         std::filesystem::create_directories(m.folder / "real");
         std::filesystem::create_directory_symlink(m.folder / "real", m.folder / "link");
       },
       [](Machine& m) { return "Migration refuses link: " + (m.folder / "link").string(); }},
      {"no local application data", kDefault, none, nothing,
       [](Machine& m, Lease&) { m.environment.local_app_data.clear(); },
       text("LocalAppData is unavailable or not absolute")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a machine of its own instead of the fixture's m_, so descriptors, links or a
    // cleared environment from one case cannot reach the next.
    Machine m;
    WriteFile(m.install / "defaults/quenmark.toml", "");
    SessionOverrides overrides;
    c.start(m, overrides);
    Lease lease = m.StartOk(overrides);
    c.arrange(m, lease);
    Prepared result = RequestLocation(lease, m.environment, c.mode, c.custom(m), overrides);
    EXPECT_FALSE(result.paths);
    const std::string expected = c.message(m);
    if (c.prefix) {
      EXPECT_EQ(result.error.rfind(expected, 0), 0u) << result.error;
    } else {
      EXPECT_EQ(result.error, expected);
    }
    // Both possible places are checked, since which descriptor a request writes depends on the
    // mode and on what decided the active folder.
    EXPECT_FALSE(std::filesystem::exists(m.local / "quenmark/data_location.json"));
    EXPECT_FALSE(std::filesystem::exists(m.install / "data_location.json"));
    other_copy.reset();
  }
}

// Follows one move through two sessions: the first records the choice with pending_source, the
// second finds that entry, brings the files over and leaves the descriptor without it.
TEST_F(LocationRequestTest, ACustomFolderIsRecordedAndTheNextStartMovesTheData) {
  WriteFile(m_.install / "defaults/mods/pt-br/mod.toml", "pt-br");
  Lease lease = m_.StartOk();
  // These two files are written after the first start, straight into the active folder, so finding
  // them in the chosen folder later proves that the data itself was carried over, not just the
  // defaults.
  WriteFile(m_.data() / "logs/run.log", "log");
  WriteFile(m_.data() / "user/0123456789ABCDEF/save.dat", "save");
  const std::filesystem::path chosen = m_.folder / "chosen";

  Prepared plan = RequestLocation(lease, m_.environment, kCustom, chosen, {});
  ASSERT_TRUE(plan.paths) << plan.error;
  EXPECT_EQ(plan.paths->data_root, chosen);
  EXPECT_EQ(plan.paths->pending_source, m_.data());
  EXPECT_EQ(plan.paths->data_root_source, RootSource::UserDescriptor);
  EXPECT_EQ(plan.paths->active_descriptor, UserDescriptor());
  EXPECT_EQ(plan.paths->cache_root, chosen / "cache");
  EXPECT_TRUE(std::filesystem::is_directory(chosen / "mods"));  // proved writable
  // Compares the raw text, which also fixes key order, indentation and the final newline. The
  // paths are spliced in without JSON escaping, so they must not contain quotes or backslashes.
  EXPECT_EQ(ReadFile(UserDescriptor()), "{\n  \"mode\": \"custom\",\n  \"path\": \"" + chosen.string() +
                                            "\",\n  \"pending_source\": \"" + m_.data().string() +
                                            "\",\n  \"version\": 1\n}\n");
  EXPECT_EQ(lease.paths.data_root, m_.data());  // the running session keeps its folders
  // Assigning an empty Lease drops this test's hold on the old folder's lock, so that the next
  // start can take over that folder's data.
  lease = Lease{};

  Lease next = m_.StartOk();
  EXPECT_EQ(next.paths.data_root, chosen);
  EXPECT_FALSE(next.paths.pending_source);
  EXPECT_EQ(ReadFile(chosen / "logs/run.log"), "log");
  EXPECT_EQ(ReadFile(chosen / "user/0123456789ABCDEF/save.dat"), "save");
  EXPECT_EQ(ReadFile(chosen / "quenmark.toml"), "# defaults\n");
  EXPECT_EQ(ReadFile(chosen / "mods/pt-br/mod.toml"), "pt-br");
  // Comparing whole objects also proves that pending_source is gone; a later start would otherwise
  // see a move still waiting.
  EXPECT_EQ(json::parse(ReadFile(UserDescriptor())), (json{{"mode", "custom"}, {"path", chosen.string()}, {"version", 1}}));
}

// Requests for the folder already in use still write a descriptor, but without pending_source, so
// the next start has no move to make.
TEST_F(LocationRequestTest, ChoosingTheActiveFolderMovesNothing) {
  Lease lease = m_.StartOk();
  for (const auto& [mode, custom] : {std::pair{kDefault, std::filesystem::path()},
                                     std::pair{kCustom, m_.install / "DATA"}}) {  // letter case is ignored
    Prepared plan = RequestLocation(lease, m_.environment, mode, custom, {});
    ASSERT_TRUE(plan.paths) << plan.error;
    EXPECT_FALSE(plan.paths->pending_source);
    EXPECT_FALSE(json::parse(ReadFile(UserDescriptor())).contains("pending_source"));
  }
  EXPECT_EQ(json::parse(ReadFile(UserDescriptor()))["mode"], "custom");

  // With the Windows rules the portable folder is the default one: the descriptor beside the
  // executable records the mode, and the folder the session holds is not locked a second time.
  Prepared portable = RequestLocation(lease, m_.environment, kPortable, {}, {});
  ASSERT_TRUE(portable.paths) << portable.error;
  EXPECT_EQ(portable.paths->data_root_source, RootSource::InstallDescriptor);
  EXPECT_FALSE(portable.paths->pending_source);
  EXPECT_EQ(ReadFile(InstallDescriptor()), "{\n  \"mode\": \"portable\",\n  \"version\": 1\n}\n");
  lease = Lease{};

  // Once the install descriptor decides, every later choice is written there.
  lease = m_.StartOk();
  EXPECT_EQ(lease.paths.data_root_source, RootSource::InstallDescriptor);
  Prepared custom = RequestLocation(lease, m_.environment, kCustom, m_.folder / "elsewhere", {});
  ASSERT_TRUE(custom.paths) << custom.error;
  EXPECT_EQ(custom.paths->active_descriptor, InstallDescriptor());
  // The session holds the default folder, so a truly different choice does record pending_source,
  // here in the install descriptor.
  EXPECT_EQ(json::parse(ReadFile(InstallDescriptor()))["pending_source"], m_.data().string());
}

// Uses ResolvePaths and PlanLocation alone, with no session or lock. With work as the base,
// saves/../games/quenmark loses saves/.. and becomes work/games/quenmark, and the file and folder
// paths are built below that.
TEST(PlanLocation, RelativeCustomFoldersResolveAgainstTheWorkingFolder) {
  Machine m;
  Prepared active = ResolvePaths(m.environment, {});
  ASSERT_TRUE(active.paths) << active.error;
  Prepared plan = PlanLocation(*active.paths, m.environment, kCustom, "saves/../games/quenmark");
  ASSERT_TRUE(plan.paths) << plan.error;
  EXPECT_EQ(plan.paths->data_root, m.work / "games/quenmark");
  EXPECT_EQ(plan.paths->config_file, m.work / "games/quenmark/quenmark.toml");
  EXPECT_EQ(plan.paths->mods_dir, m.work / "games/quenmark/mods");
  EXPECT_EQ(plan.paths->user_data_root, m.work / "games/quenmark/user");
  EXPECT_EQ(plan.paths->pending_source, m.data());
  EXPECT_FALSE(std::filesystem::exists(m.work / "games"));  // planning touches nothing
}

}  // namespace
}  // namespace quenmark::data
