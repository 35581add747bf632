/*
 * Runs the session export end to end on a small session folder built on disk, and checks both the
 * archive it writes and the sessions it refuses. The fixture writes the files, has them
 * inventoried into a manifest and stores that manifest; a test then spoils one thing and calls the
 * exporter. Order matters: a change made after the manifest is written leaves the two in
 * disagreement, while a change passed to Complete ends up in the manifest itself. Refusals are
 * matched by their exact message, so the order of the exporter's checks is tested as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/export.h"
#include "diagnostics/session.h"
#include "digest/sha256.h"
#include "test_support.h"

namespace incidents = quenmark::incidents;
namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::ShellQuote;
using incident_tests::TempFolder;
using incident_tests::WriteFile;
using nlohmann::json;

namespace {

class Export : public ::testing::Test {
 protected:
  // Some tests call this again in a loop after deleting the session folder, so it has to rebuild
  // the whole session from nothing. The manifest comes last because the inventory reads the files
  // already on disk.
  void SetUp() override {
    WriteFile(session_ / "events.jsonl", "{\"operation\":\"bootstrap\"}\n");
    WriteFile(session_ / "stderr.log", std::string(70000, 'e'));  // more than one copy block
    WriteFile(session_ / "sub" / "x.dmp", "MDMP dump bytes");
    WriteFile(session_ / "snapshot-1.dmp", "MDMP snapshot");
    WriteFile(session_ / "channel.bin", "not an artifact");
    Complete();
  }
  // Takes a fresh inventory on each call, so edits from an earlier call are lost. The edit runs
  // between the inventory and the write: it can falsify a real artifact list, and the files stay
  // as they are.
  void Complete(std::function<void(json&)> edit = {}) {
    json manifest = {{"schema_version", 1}, {"state", "complete"}, {"collector", "ready"}};
    incidents::InventoryArtifacts(session_, manifest);
    if (edit) edit(manifest);
    WriteFile(session_ / "manifest.json", incidents::SerializeManifest(manifest));
  }
  // For exports that must fail. The destination must not exist beforehand, since its absence
  // afterwards is taken as proof that nothing was written. The += joins without a separator, so
  // export.zip gives export.zip.partial beside it. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::string ExportError(const fs::path& destination) {
    std::string error;
    EXPECT_FALSE(incidents::ExportSession(session_, destination, error));
    EXPECT_FALSE(fs::exists(destination));
    fs::path partial = destination;
    partial += ".partial";
    EXPECT_FALSE(fs::exists(partial));
    return error;
  }

  // Must stay declared before the two paths below: members are initialized in declaration order,
  // and both call root_.Path().
  TempFolder root_;
  fs::path session_ = root_.Path() / "session-1-1";
  fs::path zip_ = root_.Path() / "out" / "export.zip";
};

TEST_F(Export, StandardReadersAcceptTheArchive) {
  std::string error;
  ASSERT_TRUE(incidents::ExportSession(session_, zip_, error)) << error;
  std::string output;
  EXPECT_EQ(incident_tests::RunCommand("unzip -t " + ShellQuote(zip_.string()), output), 0) << output;
  EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
  // A failed assert makes python3 exit with a nonzero code, which the test sees. testzip returns
  // None when the stored checksums match, compress_type 0 means stored without compression, and
  // the fixed 1980 date is the earliest a zip entry can hold, so no real file time gets into the
  // archive.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert all(i.compress_type == 0 and i.date_time == (1980, 1, 1, 0, 0, 0) for i in z.infolist())\n"
      "print(' '.join(z.namelist()))\n";
  WriteFile(root_.Path() / "check.py", script);
  ASSERT_EQ(incident_tests::RunCommand("python3 " + ShellQuote((root_.Path() / "check.py").string()) + " " +
                                           ShellQuote(zip_.string()),
                                       output),
            0)
      << output;
  // The manifest first, then the artifacts in the manifest's order.
  json manifest = json::parse(ReadFile(session_ / "manifest.json"));
  std::string names = "manifest.json";
  // A stored entry costs a 30-byte local header, a 46-byte central directory record, its name in
  // both and its data; the end record adds 22 once. For manifest.json, 13 characters long, that is
  // 30 + 46 + 26 + 22 = 124 bytes plus the file. An extra field, data descriptor or archive
  // comment would break the equality below.
  std::uint64_t expected_size = 30 + 46 + 2 * std::string("manifest.json").size() + fs::file_size(session_ / "manifest.json") + 22;
  for (const json& artifact : manifest["artifacts"]) {
    const std::string path = artifact["path"];
    names += " " + path;
    expected_size += 30 + 46 + 2 * path.size() + artifact["size"].get<std::uint64_t>();
  }
  EXPECT_EQ(output, names + "\n");
  // The expected names come from the manifest, so an inventory that dropped or added files would
  // still match the archive. These two lines pin what the inventory itself has to contain.
  EXPECT_NE(names.find("sub/x.dmp"), std::string::npos);
  EXPECT_EQ(names.find("channel.bin"), std::string::npos);
  EXPECT_EQ(fs::file_size(zip_), expected_size);

  // A second export to the same place is refused and leaves the first alone.
  const std::string before = ReadFile(zip_);
  EXPECT_FALSE(incidents::ExportSession(session_, zip_, error));
  EXPECT_EQ(error, "Export destination already exists");
  EXPECT_EQ(ReadFile(zip_), before);
}

TEST_F(Export, RefusesUnsafeOrInconsistentSessions) {
  // The change runs on a freshly built session, and the message must match in full.
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* message;
  };
  const fs::path outside = root_.Path() / "elsewhere";
  WriteFile(outside / "x.dmp", "outside");
  // The path cases overwrite the first artifact's path but keep its digest, and still expect the
  // path message, so the path is judged before the content. The dot-dot path leads back to a real
  // file of the session and is refused all the same. The hash and missing cases touch the files
  // after the manifest was written.
  const std::vector<Case> cases = {
      {"running", [&] { Complete([](json& m) { m["state"] = "running"; }); }, "Session is still being collected"},
      {"dot-dot",
       [&] { Complete([](json& m) { m["artifacts"][0]["path"] = "sub/../events.jsonl"; }); },
       "Manifest contains an unsupported artifact path"},
      {"absolute", [&] { Complete([](json& m) { m["artifacts"][0]["path"] = "/etc/passwd.dmp"; }); },
       "Manifest contains an unsupported artifact path"},
      {"channel", [&] { Complete([](json& m) { m["artifacts"][0]["path"] = "channel.bin"; }); },
       "Manifest contains an unsupported artifact path"},
      {"manifest", [&] { Complete([](json& m) { m["artifacts"][0]["path"] = "manifest.json"; }); },
       "Manifest contains an unsupported artifact path"},
      {"link-outside",
       [&] {
         // The path text is harmless and the file exists; it is out of bounds only once the link
         // is resolved to the elsewhere folder.
         fs::create_directory_symlink(outside, session_ / "out");
         Complete([](json& m) { m["artifacts"].push_back({{"path", "out/x.dmp"}, {"sha256", ""}}); });
       },
       "Artifact resolves outside its session"},
      {"link-inside",
       [&] {
         // This link stays within the session, so resolving it raises no objection and the link
         // itself has to be the reason.
         fs::create_directory_symlink(session_ / "sub", session_ / "alias");
         Complete([](json& m) { m["artifacts"].push_back({{"path", "alias/x.dmp"}, {"sha256", ""}}); });
       },
       "Symlink artifact is not exportable"},
      {"hash", [&] { WriteFile(session_ / "events.jsonl", "changed\n"); }, "Artifact hash differs from manifest"},
      {"missing", [&] { fs::remove(session_ / "stderr.log"); }, "Manifest artifact is missing"},
      {"stale-partial", [&] { WriteFile(zip_.string() + ".partial", "old"); }, "Export destination already exists"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change();
    std::string error;
    EXPECT_FALSE(incidents::ExportSession(session_, zip_, error)) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
    // The partial file is not checked here, because the stale-partial case puts one there on
    // purpose.
    EXPECT_FALSE(fs::exists(zip_)) << c.what;
    // Reset the folder for the next case.
    fs::remove_all(root_.Path() / "out");
    // Removes the links themselves without following them, so elsewhere/x.dmp survives.
    fs::remove_all(session_);
  }
}

// A session folder that is a link is refused however the command names it: separators
// and "." components after the link would otherwise have it followed.
TEST_F(Export, ALinkedSessionIsRefusedWhateverFollowsItsName) {
  const fs::path link = root_.Path() / "link";
  fs::create_directory_symlink(session_, link);
  for (const std::string suffix : {"", "/", "/.", "//", "/./", "/.//."}) {
    SCOPED_TRACE("link" + suffix);
    std::string error;
    EXPECT_FALSE(incidents::ExportSession(link.string() + suffix, zip_, error));
    EXPECT_EQ(error, "Symlink session is not exportable");
    EXPECT_FALSE(fs::exists(zip_));
  }
  std::string error;
  // The same kind of suffix on the real folder is accepted, which shows that the refusals above
  // come from the link and not from the spelling.
  EXPECT_TRUE(incidents::ExportSession(session_.string() + "/.", zip_, error)) << error;
}

// A manifest that cannot be read is named with the library's own words after it.
TEST_F(Export, AnUnreadableManifestIsNamedInTheError) {
  fs::remove(session_ / "manifest.json");
  // rfind with position 0 can match only at the start, so this is a prefix test; the library's
  // wording after the error number is left open.
  EXPECT_EQ(ExportError(zip_).rfind("cannot read manifest.json of " + session_.string() +
                                        ": [json.exception.parse_error.101]",
                                    0),
            0u);
}

// A file name with backslashes is one component here, but its archive name has
// them turned into "/": listed with its correct digest, it must still not
// reach the archive as a name that leaves the extraction folder.
TEST_F(Export, RefusesNamesThatEscapeOnceBackslashesBecomeSlashes) {
  // With the backslashes turned these read x/../../evil.dmp, ../evil.dmp, /evil.dmp, x//evil.dmp,
  // x/./evil.dmp, C:evil.dmp and C:/evil.dmp: parent steps, an absolute path, empty and dot
  // components, and drive prefixes.
  const char* names[] = {"x\\..\\..\\evil.dmp", "..\\evil.dmp", "\\evil.dmp", "x\\\\evil.dmp",
                         "x\\.\\evil.dmp", "C:evil.dmp", "C:\\evil.dmp"};
  for (const char* name : names) {
    SetUp();
    WriteFile(session_ / name, "MDMP escaping dump");
    // A true digest rules out a hash mismatch as the cause of the refusal.
    const std::string digest = gpu::Sha256File(session_ / name);
    ASSERT_EQ(digest.size(), 64u) << name;
    // Marking the artifact absent must not get its name past the path check.
    for (const bool present : {true, false}) {
      Complete([&](json& m) {
        m["artifacts"] = json::array({{{"path", name}, {"sha256", digest}, {"present", present}}});
      });
      EXPECT_EQ(ExportError(zip_), "Manifest contains an unsupported artifact path") << name;
    }
    fs::remove_all(session_);
  }
}

TEST_F(Export, SkipsAbsentArtifactsAfterCheckingTheirPath) {
  Complete([](json& m) { m["artifacts"].push_back({{"path", "gone.dmp"}, {"present", false}, {"sha256", ""}}); });
  std::string error;
  EXPECT_TRUE(incidents::ExportSession(session_, zip_, error)) << error;
  // The new inventory has dropped the gone.dmp entry. A second destination is needed because the
  // first export succeeded and ExportError expects no file at its target.
  Complete([](json& m) { m["artifacts"].push_back({{"path", "../gone.dmp"}, {"present", false}}); });
  EXPECT_EQ(ExportError(root_.Path() / "second.zip"), "Manifest contains an unsupported artifact path");
}

TEST_F(Export, SizeLimitIsInclusive) {
  incidents::ExportPlan plan;
  plan.session = session_;
  const std::uint64_t size = fs::file_size(session_ / "events.jsonl");
  // Starts the running total 26 bytes short of the limit, the size of events.jsonl, so no huge
  // file is needed to reach it.
  plan.total = incidents::kMaxExportBytes - size;
  EXPECT_NO_THROW(plan.Add("events.jsonl"));  // exactly 256 MiB
  EXPECT_EQ(plan.total, incidents::kMaxExportBytes);
  try {
    // The total now sits on the limit, so the 15 bytes of this dump must be turned down.
    plan.Add("sub/x.dmp");
    ADD_FAILURE() << "one byte over the limit was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Export exceeds 256 MiB; use the incident folder");
  }
  // The refused file must leave no entry behind.
  EXPECT_EQ(plan.entries.size(), 1u);
  EXPECT_EQ(plan.entries[0].crc32, incidents::Crc32Update(0, "{\"operation\":\"bootstrap\"}\n", 26));
  // The standard check value of CRC-32, which ties the function to the variant zip readers use;
  // the line above only compares the code with itself.
  EXPECT_EQ(incidents::Crc32Update(0, "123456789", 9), 0xCBF43926u);
}

}  // namespace
