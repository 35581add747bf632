/*
 * Checks how an environment snapshot and session overrides become the program's folders, by
 * comparing resolved Paths fields or exact error texts. The fixture places a whole machine inside
 * one scratch folder, and the tests change single fields of the snapshot or drop JSON descriptors
 * into it before resolving. ResolvePaths settles the data root and what hangs below it;
 * ResolveUserAndCacheRoots then takes that result and works out the user-data and cache roots
 * again from configuration keys. Descriptors stay on disk until a test removes or overwrites them,
 * so the order of steps within a test matters.
 */
#include "data/paths.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_folder.h"

namespace quenmark::data {
namespace {

using testing::FailureOf;
using testing::TestFolder;
using testing::WriteFile;

// A machine in a scratch folder: installation, working folder, home and local app data.
class PathsTest : public ::testing::Test {
  public:
  // Only paths are filled in and no folder is created, so resolution must cope with folders that
  // do not exist yet. The variables and the AppImage path keep their defaults, so a test sets just
  // the one it is about.
  Environment Snapshot(Platform platform) const {
    Environment environment;
    environment.platform = platform;
    environment.install_dir = folder_ / "install";
    environment.working_dir = folder_ / "work";
    environment.home_dir = folder_ / "home";
    environment.local_app_data = folder_ / "local";
    return environment;
  }
  // The descriptor that the Windows or Xdg rules look for in the user's folders.
  std::filesystem::path UserDescriptor(Platform platform) const {
    // Both paths repeat home_dir and local_app_data from Snapshot, so a change there has to be
    // made here too.
    return platform == Platform::Xdg ? folder_ / "home/.config/quenmark/data_location.json"
                                     : folder_ / "local/quenmark/data_location.json";
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets an empty Paths, so its comparisons fail instead of reading an empty optional.
  Paths Resolve(const Environment& environment, const SessionOverrides& overrides = {}) const {
    Prepared prepared = ResolvePaths(environment, overrides);
    EXPECT_TRUE(prepared.paths) << prepared.error;
    return prepared.paths.value_or(Paths{});
  }
  // Hands back the message itself, so a caller can compare the whole text or just its start with
  // rfind(prefix, 0).
  std::string ErrorOf(const Environment& environment, const SessionOverrides& overrides = {}) const {
    Prepared prepared = ResolvePaths(environment, overrides);
    EXPECT_FALSE(prepared.paths);
    return prepared.error;
  }

  // Has to be public: the arrange lambdas reach it through a PathsTest reference, and C++ does not
  // let a derived test class use a protected member that way.
  TestFolder folder_;
};

struct PrecedenceCase {
  const char* name;
  // Runs after the scratch folder is emptied and the snapshot taken, but before resolution, so it
  // may write files as well as change both arguments.
  std::function<void(PathsTest&, Environment&, SessionOverrides&)> arrange;
  // May also be "<user>", which stands for from-user beside the platform's user descriptor.
  const char* data_root;  // relative to the scratch folder; "<default>" for the layout's default
  RootSource source;
  Mode mode;
  bool session_override;
};

// Together the rows prove the order: session override, environment variable, install descriptor,
// user descriptor, layout default. The stronger rows also set up the weaker sources, so a swapped
// order shows up as a wrong root.
TEST_F(PathsTest, DataRootPrecedenceInBothLayouts) {
  // The path is relative to the descriptor's folder, so install/../from-install must come out as
  // from-install directly in the scratch folder.
  const std::string custom_install = R"({"mode":"custom","path":"../from-install","version":1})";
  const std::string custom_user = R"({"mode":"custom","path":"from-user","version":1})";
  auto install_descriptor = [custom_install](PathsTest& t, Environment&, SessionOverrides&) {
    WriteFile(t.folder_ / "install/data_location.json", custom_install);
  };
  auto user_descriptor = [custom_user](PathsTest& t, Environment& e, SessionOverrides&) {
    WriteFile(t.UserDescriptor(e.platform), custom_user);
  };
  auto both_descriptors = [=](PathsTest& t, Environment& e, SessionOverrides& o) {
    install_descriptor(t, e, o);
    user_descriptor(t, e, o);
  };
  // The "empty environment" row expects an empty variable to count as not given, whereas an empty
  // session override is an error in ResolutionFailures.
  const PrecedenceCase cases[] = {
      {"nothing", [](PathsTest&, Environment&, SessionOverrides&) {}, "<default>", RootSource::Default, Mode::Default,
       false},
      {"override", [=](PathsTest& t, Environment& e, SessionOverrides& o) {
         both_descriptors(t, e, o);
         e.data_root_env = "/elsewhere";
         // A relative override is joined to the working folder, giving work/chosen. The absolute
         // variable and both descriptors are present and must lose.
         o.data_root = "chosen";
       }, "work/chosen", RootSource::SessionOverride, Mode::Custom, true},
      {"environment", [=](PathsTest& t, Environment& e, SessionOverrides& o) {
         both_descriptors(t, e, o);
         e.data_root_env = "env-root";
       }, "work/env-root", RootSource::EnvironmentVariable, Mode::Custom, true},
      {"empty environment", [](PathsTest&, Environment& e, SessionOverrides&) { e.data_root_env = ""; }, "<default>",
       RootSource::Default, Mode::Default, false},
      {"install descriptor", install_descriptor, "from-install", RootSource::InstallDescriptor, Mode::Custom, false},
      {"user descriptor", user_descriptor, "<user>", RootSource::UserDescriptor, Mode::Custom, false},
      {"both descriptors", both_descriptors, "from-install", RootSource::InstallDescriptor, Mode::Custom, false},
  };
  for (Platform platform : {Platform::Windows, Platform::Xdg}) {
    for (const PrecedenceCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (platform == Platform::Xdg ? " (xdg)" : " (windows)"));
      // Descriptors from the row before would still be found and could decide the root, so every
      // row starts from an empty folder.
      std::filesystem::remove_all(folder_.path());
      std::filesystem::create_directories(folder_.path());
      Environment environment = Snapshot(platform);
      SessionOverrides overrides;
      c.arrange(*this, environment, overrides);
      Paths paths = Resolve(environment, overrides);

      std::filesystem::path expected;
      if (std::string(c.data_root) == "<default>") {
        expected = platform == Platform::Xdg ? folder_ / "home/.local/share/quenmark" : folder_ / "install/data";
      } else if (std::string(c.data_root) == "<user>") {
        // On Windows this is local/quenmark/from-user, on Xdg home/.config/quenmark/from-user.
        expected = UserDescriptor(platform).parent_path() / "from-user";
      } else {
        expected = folder_ / c.data_root;
      }
      EXPECT_EQ(paths.data_root, expected);
      EXPECT_EQ(paths.data_root_source, c.source);
      EXPECT_EQ(paths.mode, c.mode);
      EXPECT_EQ(paths.session_override, c.session_override);
      EXPECT_EQ(paths.persistent, !c.session_override);
      EXPECT_EQ(paths.config_file, expected / "quenmark.toml");
      EXPECT_EQ(paths.logs_dir, expected / "logs");
      EXPECT_EQ(paths.dlc_dir, expected / "dlc");
      EXPECT_EQ(paths.mods_dir, expected / "mods");
      EXPECT_EQ(paths.user_data_root, expected / "user");
      EXPECT_EQ(paths.user_data_root_source, RootSource::Default);
      EXPECT_EQ(paths.default_config_file, folder_ / "install/defaults/quenmark.toml");
      EXPECT_EQ(paths.install_descriptor, folder_ / "install/data_location.json");
      // The user descriptor's path is filled in only when the search gets that far. If an
      // override, the variable or the install descriptor decides first, the field stays empty.
      const bool user_looked_at = c.source == RootSource::UserDescriptor || c.source == RootSource::Default;
      EXPECT_EQ(paths.user_descriptor, user_looked_at ? UserDescriptor(platform) : std::filesystem::path());
      if (c.source == RootSource::InstallDescriptor) {
        EXPECT_EQ(paths.active_descriptor, paths.install_descriptor);
      } else if (c.source == RootSource::UserDescriptor) {
        EXPECT_EQ(paths.active_descriptor, paths.user_descriptor);
      } else {
        // A default, override or environment root comes from no descriptor, so none may be
        // reported as active.
        EXPECT_TRUE(paths.active_descriptor.empty());
      }
    }
  }
}

TEST_F(PathsTest, CacheAndUserDataFollowTheirOwnPrecedence) {
  Environment windows = Snapshot(Platform::Windows);
  Paths plain = Resolve(windows);
  // By default the cache lies directly under the data root, not under its "user" folder.
  EXPECT_EQ(plain.cache_root, folder_ / "install/data/cache");
  EXPECT_EQ(plain.cache_root_source, RootSource::Default);

  Environment xdg = Snapshot(Platform::Xdg);
  EXPECT_EQ(Resolve(xdg).cache_root, folder_ / "home/.cache/quenmark");
  xdg.xdg_cache_home = "relative-cache";  // ignored for the home fallback
  // The trailing slash must not leave a doubled separator or an empty element, and the program's
  // folder name is appended: xdg-data/quenmark.
  xdg.xdg_data_home = (folder_ / "xdg-data/").string();
  Paths xdg_paths = Resolve(xdg);
  EXPECT_EQ(xdg_paths.cache_root, folder_ / "home/.cache/quenmark");
  EXPECT_EQ(xdg_paths.data_root, folder_ / "xdg-data/quenmark");
  // Portable mode takes the Xdg layout back to the installation folder, for the cache as well as
  // for the data.
  WriteFile(folder_ / "install/data_location.json", R"({"mode":"portable","version":1})");
  Paths portable = Resolve(Snapshot(Platform::Xdg));
  EXPECT_EQ(portable.mode, Mode::Portable);
  EXPECT_EQ(portable.data_root, folder_ / "install/data");
  EXPECT_EQ(portable.cache_root, folder_ / "install/data/cache");
  // Otherwise the Windows resolution below would read this descriptor too.
  std::filesystem::remove(folder_ / "install/data_location.json");

  windows.user_data_root_env = "saves";
  Paths by_env = Resolve(windows);
  EXPECT_EQ(by_env.user_data_root, folder_ / "work/saves");
  EXPECT_EQ(by_env.user_data_root_source, RootSource::EnvironmentVariable);
  // Once the user-data root is chosen explicitly, the cache moves below it. Its source still reads
  // Default, because nothing named the cache itself.
  EXPECT_EQ(by_env.cache_root, folder_ / "work/saves/cache");
  EXPECT_EQ(by_env.cache_root_source, RootSource::Default);

  // In order: user-data key, cache key and the base for relative keys. "profiles" becomes
  // install/profiles, while the absolute cache path is kept as it is.
  StorageKeys keys{"profiles", "/cache-from-key", folder_ / "install"};
  // Takes a fresh snapshot because the windows one now carries the "saves" variable, and here only
  // the keys should name the roots.
  Prepared keyed = ResolveUserAndCacheRoots(plain, Snapshot(Platform::Windows), {}, keys);
  ASSERT_TRUE(keyed.paths) << keyed.error;
  EXPECT_EQ(keyed.paths->user_data_root, folder_ / "install/profiles");
  EXPECT_EQ(keyed.paths->user_data_root_source, RootSource::ConfigurationKey);
  EXPECT_EQ(keyed.paths->cache_root, "/cache-from-key");
  EXPECT_EQ(keyed.paths->cache_root_source, RootSource::ConfigurationKey);

  SessionOverrides overrides;
  overrides.user_data_root = "cli-saves";
  // The windows snapshot still holds "saves" and the keys hold "profiles", so this shows the
  // override winning over both.
  Prepared overridden = ResolveUserAndCacheRoots(plain, windows, overrides, keys);
  ASSERT_TRUE(overridden.paths) << overridden.error;
  EXPECT_EQ(overridden.paths->user_data_root, folder_ / "work/cli-saves");
  EXPECT_EQ(overridden.paths->user_data_root_source, RootSource::SessionOverride);

  // A base that is not absolute is refused, not joined, even though the snapshot still sets the
  // user-data variable.
  Prepared bad_base = ResolveUserAndCacheRoots(plain, windows, {}, StorageKeys{"x", "", "relative"});
  EXPECT_FALSE(bad_base.paths);
  EXPECT_EQ(bad_base.error, "TOML path base is unavailable or not absolute");
}

TEST_F(PathsTest, ResolutionFailures) {
  Environment environment = Snapshot(Platform::Windows);
  SessionOverrides empty_override;
  // An override that is present but empty is an error; it does not fall through to the next
  // source.
  empty_override.data_root = "";
  EXPECT_EQ(ErrorOf(environment, empty_override), "Empty path or embedded NUL in data location");

  SessionOverrides drive_relative;
  // Windows reads this form against the current folder of drive C, so it is neither absolute nor
  // safely joinable to a base.
  drive_relative.data_root = "C:data";
  EXPECT_EQ(ErrorOf(environment, drive_relative), "Path must be absolute or relative to its documented base: C:data");

  Environment no_local = environment;
  // The default data root lies in the installation folder, yet this fails: the user descriptor is
  // looked up below LocalAppData before the default applies.
  no_local.local_app_data.clear();
  EXPECT_EQ(ErrorOf(no_local), "LocalAppData is unavailable or not absolute");

  Environment no_working = environment;
  // The working folder is checked even though no relative override or variable is in use.
  no_working.working_dir = "relative";
  EXPECT_EQ(ErrorOf(no_working), "Initial working directory is unavailable or not absolute");

  Environment xdg_no_home = Snapshot(Platform::Xdg);
  xdg_no_home.home_dir.clear();
  EXPECT_EQ(ErrorOf(xdg_no_home), "User home is unavailable or not absolute");
}

TEST_F(PathsTest, AppImageMovesThePortableBase) {
  Environment environment = Snapshot(Platform::Xdg);
  // The relative path is joined to the working folder, so work/../opt/app/Game.AppImage gives
  // opt/app as the portable base, and the install descriptor is looked up there.
  environment.appimage = "../opt/app/Game.AppImage";
  Paths paths = Resolve(environment);
  EXPECT_EQ(paths.portable_base, folder_ / "opt/app");
  EXPECT_EQ(paths.install_descriptor, folder_ / "opt/app/data_location.json");
  EXPECT_EQ(Resolve(Snapshot(Platform::Windows)).portable_base, folder_ / "install");
}

TEST_F(PathsTest, DescriptorContentRules) {
  const std::filesystem::path descriptor = folder_ / "install/data_location.json";
  const std::string prefix = "Invalid data descriptor " + descriptor.string() + ": ";
  struct Case {
    const char* name;
    std::string content;
    std::string reason;  // empty: accepted
  };
  // Spaces fill the text up to the limit and the JSON then replaces the first ones, so the length
  // stays exact. Trailing blanks are valid JSON, so the next row, one space longer, can only fail
  // on size.
  std::string exact(kMaxLocationDescriptorSize, ' ');
  const std::string valid = R"({"mode":"default","version":1})";
  exact.replace(0, valid.size(), valid);
  // The version must be the integer 1: the equal float 1.0 and the text "1" are refused. Mode
  // names are case-sensitive, so "Custom" is unknown even with a valid path beside it.
  const Case cases[] = {
      {"64 KiB exactly", exact, ""},
      {"one byte more", exact + " ", "expected a JSON file of at most 64 KiB"},
      {"float version", R"({"mode":"default","version":1.0})", "expected version 1 and a location mode"},
      {"text version", R"({"mode":"default","version":"1"})", "expected version 1 and a location mode"},
      {"version 2", R"({"mode":"default","version":2})", "expected version 1 and a location mode"},
      {"no mode", R"({"version":1})", "expected version 1 and a location mode"},
      {"not an object", R"([1])", "expected version 1 and a location mode"},
      {"capital mode", R"({"mode":"Custom","path":"x","version":1})", "unknown location mode"},
      {"portable with path", R"({"mode":"portable","path":"x","version":1})", "path is only valid in custom mode"},
      {"empty pending", R"({"mode":"default","pending_source":"","version":1})",
       "Empty path or embedded NUL in data location"},
      {"drive-relative path", R"({"mode":"custom","path":"C:data","version":1})",
       "Path must be absolute or relative to its documented base: C:data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(descriptor, c.content);
    Prepared prepared = ResolvePaths(Snapshot(Platform::Windows), {});
    if (c.reason.empty()) {
      EXPECT_TRUE(prepared.paths) << prepared.error;
    } else {
      EXPECT_EQ(prepared.error, prefix + c.reason);
    }
  }
  // Parser and JSON-library errors keep the descriptor prefix.
  WriteFile(descriptor, R"({"mode":"custom","version":1})");
  // Custom mode without a path. rfind from position 0 returns 0 only if the message starts with
  // the prefix, which leaves the wording after it free.
  EXPECT_EQ(ErrorOf(Snapshot(Platform::Windows)).rfind(prefix, 0), 0u);
  WriteFile(descriptor, "{ // comment\n}");
  EXPECT_EQ(ErrorOf(Snapshot(Platform::Windows)).rfind(prefix, 0), 0u);

  // A broken install descriptor is not bypassed by the user descriptor, only by an override.
  WriteFile(UserDescriptor(Platform::Windows), R"({"mode":"default","version":1})");
  EXPECT_EQ(ErrorOf(Snapshot(Platform::Windows)).rfind(prefix, 0), 0u);
  SessionOverrides overrides;
  overrides.data_root = "/isolated";
  EXPECT_EQ(Resolve(Snapshot(Platform::Windows), overrides).data_root, "/isolated");

  std::filesystem::remove(descriptor);
  // A folder under the descriptor's name counts as a present but unusable descriptor. It is not
  // passed over in favour of the valid user descriptor, which is still there.
  std::filesystem::create_directories(descriptor);
  EXPECT_EQ(ErrorOf(Snapshot(Platform::Windows)), prefix + "expected a JSON file of at most 64 KiB");
}

TEST_F(PathsTest, DescriptorTextsResolveAgainstTheDescriptorFolder) {
  WriteFile(folder_ / "real/descriptor.json",
            R"({"mode":"custom","path":"moved","pending_source":"/old/data","version":1})");
  // The link needs an existing parent, and nothing has created the installation folder so far.
  std::filesystem::create_directories(folder_ / "install");
  std::filesystem::create_symlink(folder_ / "real/descriptor.json", folder_ / "install/data_location.json");
  Paths paths = Resolve(Snapshot(Platform::Windows));
  EXPECT_EQ(paths.data_root, folder_ / "install/moved");  // the descriptor's own folder, not the link target's
  ASSERT_TRUE(paths.pending_source);
  EXPECT_EQ(*paths.pending_source, "/old/data");
}

TEST(PathResolution, ResolveAgainstBaseAndDlcSource) {
  // Dot elements are folded into the result: /game/data/../other becomes /game/other. An absolute
  // text ignores the base but is tidied the same way, losing "." and the final slash.
  EXPECT_EQ(ResolveAgainstBase("../other", "/game/data"), "/game/other");
  EXPECT_EQ(ResolveAgainstBase("/abs/./x/", "/game"), "/abs/x");
  EXPECT_EQ(FailureOf([] { ResolveAgainstBase("C:data", "/game"); }),
            "Path must be absolute or relative to its documented base: C:data");
  Paths paths;
  paths.dlc_dir = "/data/dlc";
  // Empty text stays empty and exactly "dlc" means the configured DLC folder. Anything else is a
  // path against the base, so "DLC" gives /game/DLC.
  EXPECT_EQ(ResolveDlcSource(paths, "", "/game"), "");
  EXPECT_EQ(ResolveDlcSource(paths, "dlc", "/game"), "/data/dlc");
  EXPECT_EQ(ResolveDlcSource(paths, "DLC", "/game"), "/game/DLC");
}

TEST(PathResolution, CanonicalPathResolvesTheExistingPartAndKeepsTheRest) {
  TestFolder folder;
  std::filesystem::create_directories(folder / "real");
  std::filesystem::create_directory_symlink(folder / "real", folder / "link");
  // The link is replaced by its target, while not/yet, which does not exist, is appended
  // unchanged.
  EXPECT_EQ(CanonicalPath(folder / "link/not/yet"), folder / "real/not/yet");
  EXPECT_EQ(CanonicalPath(folder / "link"), folder / "real");
  EXPECT_EQ(FailureOf([] { CanonicalPath("relative"); }), "Canonical path is unavailable or not absolute");
  EXPECT_FALSE(DescriptorExists(folder / "missing/data_location.json"));
  // An empty path or a missing parent folder means absent and raises no error.
  EXPECT_FALSE(DescriptorExists(""));
  // Even a link to a folder counts, since this asks only whether something is there; the content
  // check refuses it later.
  EXPECT_TRUE(DescriptorExists(folder / "link"));
}

}  // namespace
}  // namespace quenmark::data
