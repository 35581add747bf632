// The state capture through the real program on the stand-in title's start
// screen, under a private X server on lavapipe: the files it writes are read
// by an outside reader (python3).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::RunCommand;
using incident_tests::ShellQuote;
using incident_tests::XvfbRun;

using incident_tests::ProgramRun;

ProgramRun RunStartScreen(const fs::path& folder, const std::vector<std::string>& environment,
                   const std::vector<std::string>& arguments = {}) {
  fs::create_directories(folder / "frames");
  fs::create_directories(folder / "home");
  // A new user: an empty home and only these variables, on a private X server,
  // with the program's message boxes answered at once.
  std::string command = "env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 "
                        "QUENMARK_TEST_ANSWER_DIALOGS=1 VANTOR_MESSAGE_BOXES=log " +
                        ShellQuote("HOME=" + (folder / "home").string()) +
                        " QUENMARK_STANDIN_SCENE=start VANTOR_NATIVE_DIAGNOSTICS=1 " +
                        ShellQuote("VANTOR_NATIVE_FRAME_DIR=" + (folder / "frames").string()) + " ";
  for (const std::string& variable : environment) command += ShellQuote(variable) + " ";
  command += XvfbRun(folder) + "timeout 120 ";
  std::vector<std::string> line = {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                                   "--data_root=" + (folder / "data").string(),
                                   "--log_file=" + (folder / "quenmark.log").string(), "--show_startup_menu=false",
                                   "--check_for_updates=false"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  for (const std::string& argument : line) command += ShellQuote(argument) + " ";
  ProgramRun run;
  run.code = RunCommand(command, run.output);
  run.output += ReadFile(folder / "quenmark.log");
  return run;
}

int Python(const std::string& script, const fs::path& frames, std::string& output) {
  return RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(frames.string()), output);
}

const std::vector<std::string> kStateVariables = {
    "VANTOR_NATIVE_STATE_FRAMES=3",          "VANTOR_NATIVE_STATE_CAPTURE=0-0",
    "VANTOR_NATIVE_STATE_DUMP=1-1",          "VANTOR_NATIVE_STATE_RASTER=1-1",
    "VANTOR_NATIVE_STATE_CLOCK=start-frozen", "VANTOR_NATIVE_START_STOP_OCCURRENCE=8",
    "QUENMARK_STANDIN_FRAMES=30"};

// Checks common to the own and the reference run: three frames of five start
// draws, four red and one white, and frame 1's dump and raster records.
constexpr const char* kFramesReader = R"(
import hashlib, json, os, struct, sys
d = sys.argv[1]
summary = json.load(open(os.path.join(d, "state-frames.json")))
assert len(summary["frames"]) == 3, summary["frames"]
for f in summary["frames"]:
    assert f[6:9] == [5, 4, 1], f
for c in summary["captures"]:
    if c.get("file"):
        data = open(os.path.join(d, c["file"]), "rb").read()
        assert hashlib.sha256(data).hexdigest() == c["sha256"], c
dump = open(os.path.join(d, "state-k0001-draws.bin"), "rb").read()
kind, r4, r5, r6, r7, lr, streams = struct.unpack_from("<7I", dump, 0)
assert (kind, r4, r7, lr, streams) == (0, 4, 96, 0x82108330, 1), (kind, r4, r7, lr, streams)
raster = json.load(open(os.path.join(d, "state-k0001-raster.json")))
records = raster["records"]
assert [r["red"] for r in records] == [True] * 4 + [False], records
assert all(r["candidate"] for r in records)
assert records[0]["extents"][0]["vertices"] == 64
print(summary["mode"], summary["captures"][0]["file"])
)";

TEST(StateCaptureProgram, OwnRunRecordsThreeFramesAndReadsFrameZeroBack) {
  incident_tests::TempFolder folder;
  const fs::path journal = folder.Path() / "frames" / "journal.jsonl";
  const ProgramRun run =
      RunStartScreen(folder.Path(), kStateVariables, {"--native_renderer_bootstrap_path=" + journal.string()});
  ASSERT_EQ(run.code, 86) << run.output;
  EXPECT_NE(run.output.find("native-d3d-state-complete"), std::string::npos) << run.output;
  std::string output;
  EXPECT_EQ(Python(std::string(kFramesReader) + R"(
events = [json.loads(line) for line in open(os.path.join(d, "journal.jsonl"))]
state = [e for e in events if e["kind"] == "native-d3d-state"]
assert len(state) == 1, state
assert state[0]["file"] == "state-frames.json" and state[0]["frames"] == 3 and state[0]["captures"] == 3, state
frames_bytes = open(os.path.join(d, "state-frames.json"), "rb").read()
assert state[0]["sha256"] == hashlib.sha256(frames_bytes).hexdigest()
own = summary["captures"][0]
assert summary["mode"] == "own" and own["k"] == 0 and own["read"], own
assert os.path.getsize(os.path.join(d, own["file"])) == own["width"] * own["height"] * 4
assert summary["clock_switch"]["on"] and summary["clock_switch"]["q0"] == 50000000
)", folder.Path() / "frames", output), 0) << output;
}

TEST(StateCaptureProgram, ReferenceRunCopiesTheGuestFrontBuffer) {
  incident_tests::TempFolder folder;
  const ProgramRun run = RunStartScreen(folder.Path(), kStateVariables, {"--renderer=xenos"});
  ASSERT_EQ(run.code, 86) << run.output;
  std::string output;
  EXPECT_EQ(Python(std::string(kFramesReader) + R"(
ref = summary["captures"][0]
assert summary["mode"] == "reference" and ref["read"], ref
assert ref["bytes"] == ref["pitch"] * 736 * 4
assert os.path.getsize(os.path.join(d, "state-k0000-reference-guest.bin")) == ref["bytes"]
)", folder.Path() / "frames", output), 0) << output;
}

// Each mutation breaks one item of the start draws: no frame holds a start
// candidate and recording never starts (a primitive the renderer does not
// cover ends the run its own way).
TEST(StateCaptureProgram, EachMutationRowKeepsTheRecordingFromStarting) {
  for (const char* row : {"call-site", "index-count", "primitive", "atlas-fetch", "scale", "offset", "colour"}) {
    SCOPED_TRACE(row);
    incident_tests::TempFolder folder;
    const ProgramRun run = RunStartScreen(
        folder.Path(), {"VANTOR_NATIVE_STATE_FRAMES=1", "QUENMARK_STANDIN_FRAMES=4",
                        std::string("QUENMARK_STANDIN_MUTATE=") + row});
    EXPECT_EQ(run.output.find("native-d3d-state-complete"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(folder.Path() / "frames" / "state-frames.json"));
  }
}

// The start switches as the program reads them: variation "B1" is known, any
// other text stops the first draw; a policy folder naming the scene's shaders
// whose modules do not match refuses its draws.
TEST(StateCaptureProgram, StartVariationAndPolicyReachTheDraws) {
  incident_tests::TempFolder policy;
  std::ofstream(policy.Path() / "policy.tsv")
      << "policy\tp1\nvs_cache\tvs-00055311\nps_cache\tps-002C60A9\nvs_ucode_sha256\tx\nps_ucode_sha256\ty\n"
         "vs_dxil_sha256\tz\nps_dxil_sha256\tw\n";
  struct Case {
    std::string variable;
    int code;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"VANTOR_NATIVE_START_VARIATION=B1", 86, "native-d3d-start-occurrence"},
      {"VANTOR_NATIVE_START_VARIATION=B1 ", 88, "native-d3d-start-variation-unknown"},
      {"VANTOR_NATIVE_START_POLICY=" + policy.Path().string(), 86, "DrawIndexedVertices-start-policy-unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    incident_tests::TempFolder folder;
    const ProgramRun run = RunStartScreen(folder.Path(), {"QUENMARK_STANDIN_FRAMES=4", c.variable});
    EXPECT_EQ(run.code, c.code) << run.output;
    if (c.reason != nullptr) {
      EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    }
  }
}

// A diagnostics run that has what it came for ends 86 as a success: the
// session records no failure and no renderer failure is captured (with
// consent given). A stop for something the renderer does not cover, also 86,
// stays a failure.
TEST(StateCaptureProgram, ACompletionIsNoFailureButAnUncoveredStopIs) {
  incident_tests::TempFolder policy;
  std::ofstream(policy.Path() / "policy.tsv")
      << "policy\tp1\nvs_cache\tvs-00055311\nps_cache\tps-002C60A9\nvs_ucode_sha256\tx\nps_ucode_sha256\ty\n"
         "vs_dxil_sha256\tz\nps_dxil_sha256\tw\n";
  struct Case {
    std::vector<std::string> variables;
    const char* reason;
    bool failure;
    const char* log_file = nullptr;  // in place of the test's own
    bool journal = true;              // without one, a stop shows the player its box
    bool box = false;                 // the box's text is checked
  };
  const std::vector<std::string> uncovered = {"QUENMARK_STANDIN_FRAMES=4",
                                              "VANTOR_NATIVE_START_POLICY=" + policy.Path().string()};
  const std::vector<Case> cases = {
      {kStateVariables, "native-d3d-state-complete", false},
      {{"VANTOR_NATIVE_MEASURE_SWAPS=5", "QUENMARK_STANDIN_FRAMES=60"}, "native-d3d-measure-complete", false},
      {uncovered, "DrawIndexedVertices-start-policy-unavailable", true},
      // The stop box names the log file; under a parent that is a file it says so instead.
      {uncovered, "DrawIndexedVertices-start-policy-unavailable", true, nullptr, false, true},
      {uncovered, "DrawIndexedVertices-start-policy-unavailable", true, "/etc/passwd/x.log", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + (c.box ? " with its box" : "") +
                 (c.log_file ? std::string(" logging to ") + c.log_file : ""));
    incident_tests::TempFolder folder;
    std::vector<std::string> arguments = {"--crash_reporting=true", "--crash_reporting_asked=true"};
    if (c.journal) arguments.push_back("--native_renderer_bootstrap_path=" + (folder.Path() / "journal.jsonl").string());
    if (c.log_file) arguments.push_back(std::string("--log_file=") + c.log_file);
    const ProgramRun run = RunStartScreen(folder.Path(), c.variables, arguments);
    ASSERT_EQ(run.code, 86) << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    std::string manifest;
    for (const auto& entry : fs::directory_iterator(folder.Path() / "data" / "incidents")) {
      if (fs::exists(entry.path() / "manifest.json")) manifest = ReadFile(entry.path() / "manifest.json");
    }
    ASSERT_FALSE(manifest.empty()) << run.output;
    EXPECT_EQ(manifest.find("\"first_failure\"") != std::string::npos, c.failure) << manifest;
    EXPECT_EQ(manifest.find("\"explicit-failure\"") != std::string::npos, c.failure) << manifest;
    // A completion is a normal end, so the next start does not call it an interruption.
    EXPECT_EQ(manifest.find("\"normal-exit\"") != std::string::npos, !c.failure) << manifest;
    EXPECT_EQ(manifest.find("interruption-undetermined"), std::string::npos) << manifest;
    // A captured renderer failure leaves its event id in the session.
    if (!c.failure) {
      EXPECT_EQ(manifest.find("remote_event_id"), std::string::npos) << manifest;
    }
    if (c.box) {
      const std::string place = c.log_file ? std::string("No log file could be opened (") + c.log_file + ")."
                                           : "The details are in the log: " + (folder.Path() / "quenmark.log").string() + ".";
      EXPECT_NE(run.output.find(place), std::string::npos) << run.output;
    }
  }
}

// A measurement of five swaps on the start screen ends the run with 86 and
// leaves both files and three pacing samples; the summary's digest is the file's.
TEST(StateCaptureProgram, MeasurementOfFiveSwapsWritesFramesAndPacing) {
  incident_tests::TempFolder folder;
  const fs::path journal = folder.Path() / "frames" / "journal.jsonl";
  const ProgramRun run =
      RunStartScreen(folder.Path(), {"VANTOR_NATIVE_MEASURE_SWAPS=5", "VANTOR_NATIVE_PACING_SAMPLES=3", "QUENMARK_STANDIN_FRAMES=60"},
                     {"--native_renderer_bootstrap_path=" + journal.string(), "--crash_reporting=false"});
  ASSERT_EQ(run.code, 86) << run.output;
  EXPECT_NE(run.output.find("native-d3d-measure-complete"), std::string::npos) << run.output;
  std::string output;
  EXPECT_EQ(Python(R"(
import hashlib, json, os, sys
d = sys.argv[1]
text = open(os.path.join(d, "measure-frames.json"), "rb").read()
frames = json.loads(text)
assert len(frames["slots"]) == 34 and len(frames["counters"]) == 39 and frames["partial"] is False, frames
assert len(frames["frames"]) == 5 and all(len(row) == 110 for row in frames["frames"]), frames["frames"]
assert all(row[0] > 0 and row[2] > 0 for row in frames["frames"])
swap_numbers = [row[3 + 68 + frames["counters"].index("swap_number")] for row in frames["frames"]]
assert swap_numbers == list(range(swap_numbers[0], swap_numbers[0] + 5)), swap_numbers
events = [json.loads(line) for line in open(os.path.join(d, "journal.jsonl"))]
summary = [e for e in events if e["kind"] == "native-d3d-measure"]
assert len(summary) == 1, summary
assert summary[0]["file"] == "measure-frames.json" and summary[0]["frames"] == 5, summary
assert summary[0]["file_sha256"] == hashlib.sha256(text).hexdigest(), summary
pacing = open(os.path.join(d, "pacing.json"), "rb").read()
assert json.loads(pacing)["schema"] == "native-arq-frame-completion-v1"
assert summary[0]["pacing"]["sha256"] == hashlib.sha256(pacing).hexdigest(), summary
samples = json.load(open(os.path.join(d, "pacing-samples.json")))
assert samples["mode"] == "own" and samples["requested"] == 3, samples
assert len(samples["samples"]) == 3 and all(len(row) == 11 for row in samples["samples"]), samples["samples"]
assert samples["samples"][0][9] > 0, samples["samples"]
assert any(t["guest"] for t in samples["threads"]), samples["threads"]
running = [t for t in samples["threads"] if t["running"]]
assert running and all(t["host_tid"] > 0 and t["name"] for t in running), samples["threads"]
assert all(t["kernel_100ns"] >= 0 and t["user_100ns"] >= 0 for t in running), samples["threads"]
)", folder.Path() / "frames", output), 0) << output;
}

}  // namespace

// Variation "B1" through the program: when draw 2 of the run brings another
// c0.w than the declared one, the run stops there (88) after two steps whose
// requests carried the replacement and whose words were put back. The draws
// are the start pair's.
TEST(StateCaptureProgram, VariationB1StopsAtTheStepWhoseWordDiffers) {
  incident_tests::TempFolder folder;
  const fs::path journal = folder.Path() / "frames" / "journal.jsonl";
  const ProgramRun run = RunStartScreen(
      folder.Path(),
      {"QUENMARK_STANDIN_FRAMES=4", "VANTOR_NATIVE_START_VARIATION=B1", "QUENMARK_STANDIN_MUTATE=position-w"},
      {"--native_renderer_bootstrap_path=" + journal.string()});
  EXPECT_EQ(run.code, 88) << run.output;
  EXPECT_NE(run.output.find("native-d3d-start-variation-divergence"), std::string::npos) << run.output;
  std::string output;
  EXPECT_EQ(Python(R"(
import json, os, sys
events = [json.loads(line) for line in open(os.path.join(sys.argv[1], "journal.jsonl"))]
rejected = [e for e in events if e["kind"] == "native-d3d-start-variation-rejected"]
assert len(rejected) == 1, rejected
r = rejected[0]
assert r["reason"] == "a-word-differs" and r["applied"] == 2, r
assert r["detail"]["k"] == 2 and r["detail"]["observed_a"] == r["detail"]["a"] + 1 and r["detail"]["candidate"], r
assert [x["k"] for x in r["records"]] == [0, 1], r
for x in r["records"]:
    assert x["request_has_b"] and x["request_c0w"] == x["b"] and x["restored_exact"], x
# The start draws bind the start pair and read one 16-byte stream through fetch 95.
draw = [e for e in events if e["kind"] == "native-d3d-draw-indexed"][0]
assert draw["vs"]["cache"] == "vs-00055311" and draw["ps"]["cache"] == "ps-002C60A9", draw
elements = [(e["usage"], e["fetch"], e["xenos_format"], e["legacy_dxgi"], e["stride_words"], e["offset_words"])
            for e in draw["elements"]]
assert elements == [(0, 95, 37, 16, 4, 0), (5, 95, 37, 16, 4, 2)], elements
)", folder.Path() / "frames", output), 0) << output;
}

// The start probe through the program: the first accepted run of the start
// screen is re-rendered alone, reported and ends the run (86); the image the
// provenance names is the file written, and it is not all clear.
constexpr const char* kOccurrenceReader = R"(
import hashlib, json, os, subprocess, sys
d = sys.argv[1]
def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout.split()[0]
journal = os.path.join(d, "journal.jsonl")
events = [json.loads(line) for line in open(journal)]
occurrence = [e for e in events if e["kind"] == "native-d3d-start-occurrence"]
assert len(occurrence) == 1, [e["kind"] for e in events]
report = occurrence[0]
files = report["files"]
assert len(files) == 23 and all(f.startswith("start-occurrence-") for f in files), files
sizes = [os.path.getsize(os.path.join(d, f)) for f in files]
assert sizes[0:20:4] == [1024] * 5 and sizes[1:20:4] == [192] * 5 and sizes[20] == 262144, sizes
assert all(s > 0 for s in sizes), sizes
assert report["retention"]["all"] is True, report["retention"]
assert report["lot"]["own_draws"] == list(range(report["lot"]["own_draws"][0], report["lot"]["own_draws"][0] + 5))
assert report["a1"] == {"vertices_equal": True, "indices_equal": True, "red_words_equal": True, "white": True}
provenance = json.load(open(os.path.join(d, "live-provenance.json")))
assert provenance["stop"] == "native-d3d-start-occurrence", provenance
rgba = provenance["rgba"]
assert rgba["file"] == "start-isolated-1280x720.rgba" and rgba["bytes"] == 3686400, rgba
image = os.path.join(d, rgba["file"])
assert rgba["sha256"] == sha256sum(image), rgba
data = open(image, "rb").read()
assert sum(1 for i in range(0, len(data), 4) if data[i:i + 4] != b"\0\0\0\xff") > 0
assert provenance["events"]["sha256"] == sha256sum(journal), provenance["events"]
)";

// The start probe's runs draw on lavapipe with the validation layer watching.
static ProgramRun RunStartProbe(const fs::path& folder, std::vector<std::string> environment,
                                const std::vector<std::string>& arguments = {}) {
  environment.insert(environment.begin(), {"VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation", "VK_LOADER_DEBUG=layer"});
  ProgramRun run = RunStartScreen(folder, environment, arguments);
  EXPECT_NE(run.output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  return run;
}

// An own and a reference run of the start screen line up frame by frame under
// the frozen clock: the same flips and clock values, the same draws and the
// same frame digests and component hashes. The swap counter is the one column
// apart: the reference frame is closed before the title's own swap counts its
// swap, the own frame after the native swap has counted it.
TEST(StateCaptureProgram, OwnAndReferenceRunsOfTheStartScreenLineUp) {
  incident_tests::TempFolder folder;
  const std::vector<std::string> variables = {"VANTOR_NATIVE_STATE_FRAMES=3", "VANTOR_NATIVE_STATE_CLOCK=start-frozen",
                                              "VANTOR_NATIVE_STATE_COMPONENTS=1", "VANTOR_NATIVE_START_STOP_OCCURRENCE=8",
                                              "QUENMARK_STANDIN_FRAMES=30"};
  const ProgramRun own = RunStartProbe(folder.Path() / "own", variables);
  ASSERT_EQ(own.code, 86) << own.output;
  const ProgramRun reference = RunStartScreen(folder.Path() / "reference", variables, {"--renderer=xenos"});
  ASSERT_EQ(reference.code, 86) << reference.output;
  std::string output;
  EXPECT_EQ(Python(R"(
import json, os, sys
own, ref = (json.load(open(os.path.join(sys.argv[1], run, "frames", "state-frames.json"))) for run in ("own", "reference"))
assert (own["mode"], ref["mode"]) == ("own", "reference")
assert len(own["frames"]) == len(ref["frames"]) == 3, (own["frames"], ref["frames"])
for o, r in zip(own["frames"], ref["frames"]):
    assert o[0] == r[0] + 1, (o, r)
    assert o[1:5] + o[6:] == r[1:5] + r[6:], (o, r)
assert own["frames"][-1][3] > own["frames"][0][3], own["frames"]
assert own["clock_switch"] == ref["clock_switch"], (own["clock_switch"], ref["clock_switch"])
assert own["components"] == ref["components"] and len(own["components"][0]) == 5, (own["components"], ref["components"])
)", folder.Path(), output), 0) << output;
}

TEST(StartProbeProgram, FirstAcceptedRunIsReRenderedAloneAndReported) {
  incident_tests::TempFolder folder;
  const fs::path journal = folder.Path() / "frames" / "journal.jsonl";
  const ProgramRun run = RunStartProbe(folder.Path(), {"QUENMARK_STANDIN_FRAMES=30"},
                                        {"--native_renderer_bootstrap_path=" + journal.string()});
  ASSERT_EQ(run.code, 86) << run.output;
  EXPECT_NE(run.output.find("native-d3d-start-occurrence"), std::string::npos) << run.output;
  std::string output;
  EXPECT_EQ(Python(std::string(kOccurrenceReader) + R"(
assert provenance["variation"] == "none" and report["variation"] is None
)", folder.Path() / "frames", output), 0) << output;
}

TEST(StartProbeProgram, VariationB1VariesTheAcceptedRun) {
  incident_tests::TempFolder folder;
  const fs::path journal = folder.Path() / "frames" / "journal.jsonl";
  const ProgramRun run =
      RunStartProbe(folder.Path(), {"QUENMARK_STANDIN_FRAMES=30", "VANTOR_NATIVE_START_VARIATION=B1"},
                     {"--native_renderer_bootstrap_path=" + journal.string()});
  ASSERT_EQ(run.code, 86) << run.output;
  std::string output;
  EXPECT_EQ(Python(std::string(kOccurrenceReader) + R"(
variation = report["variation"]
assert provenance["variation"] == "B1" and variation["finished"] is True, variation
assert len(variation["records"]) == 5 and all(r["request_has_b"] for r in variation["records"]), variation
assert variation["own_draws"] == report["lot"]["own_draws"], variation
)", folder.Path() / "frames", output), 0) << output;
}

TEST(StartProbeProgram, WithoutAFrameFolderTheIsolatedImageIsUnproved) {
  incident_tests::TempFolder folder;
  const ProgramRun run = RunStartProbe(folder.Path(), {"QUENMARK_STANDIN_FRAMES=30", "VANTOR_NATIVE_FRAME_DIR="});
  EXPECT_EQ(run.code, 88) << run.output;
  EXPECT_NE(run.output.find("native-d3d-start-isolated-unproved"), std::string::npos) << run.output;
}

// Each mutation row breaks its own signature items; the start pair seen but
// never accepted ends the run with the unmatched stop.
TEST(StartProbeProgram, EachMutationRowFailsItsSignatureItems) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"call-site", "entry-lr,vs-route,contract-cache"},  // the scene is read only at the start site
      {"index-count", "indices,vertex-range"},
      {"atlas-fetch", "fetch0"},
      {"scale", "c38-c39"},
      {"offset", "c38-c39"},
      {"colour", "c40"},
  };
  for (const auto& [row, items] : rows) {
    SCOPED_TRACE(row);
    incident_tests::TempFolder folder;
    const fs::path journal = folder.Path() / "frames" / "journal.jsonl";
    const ProgramRun run = RunStartProbe(
        folder.Path(), {"QUENMARK_STANDIN_FRAMES=30", std::string("QUENMARK_STANDIN_MUTATE=") + row},
        {"--native_renderer_bootstrap_path=" + journal.string()});
    EXPECT_EQ(run.code, 86) << run.output;
    EXPECT_NE(run.output.find("native-d3d-start-occurrence-unmatched"), std::string::npos) << run.output;
    std::string output;
    EXPECT_EQ(Python(std::string(R"(
import json, os, sys
events = [json.loads(line) for line in open(os.path.join(sys.argv[1], "journal.jsonl"))]
census = [e for e in events if e["kind"] == "native-d3d-start-census"]
assert census and all(",".join(e["signature_failed"]) == ")") + items + R"(" for e in census), census[0]
assert not [e for e in events if e["kind"] in ("native-d3d-start-lot", "native-d3d-start-isolated")]
)", folder.Path() / "frames", output), 0) << output;
  }
}

namespace {

TEST(StateCaptureProgram, ShaderKeyCensusPairsTheStartScreenLookupsAndItsMaterial) {
  incident_tests::TempFolder folder;
  const fs::path journal = folder.Path() / "frames" / "journal.jsonl";
  // The start probe ends a diagnostics run at its chosen occurrence of the
  // start draws; the latest one, 8, leaves seven frames to the census.
  const ProgramRun run = RunStartScreen(folder.Path(), {"QUENMARK_STANDIN_FRAMES=7", "VANTOR_NATIVE_START_STOP_OCCURRENCE=8"},
                                        {"--native_renderer_bootstrap_path=" + journal.string(), "--crash_reporting=false"});
  ASSERT_EQ(run.code, 0) << run.output;
  std::string output;
  EXPECT_EQ(Python(R"(
import json, os, sys
d = sys.argv[1]
events = [json.loads(line) for line in open(os.path.join(d, "journal.jsonl"))]
summary = [e for e in events if e["kind"] == "native-d3d-shader-keys"]
assert len(summary) == 1, summary
s = summary[0]
assert (s["vs_lookups"], s["ps_lookups"], s["distinct"], s["pairs"], s["unpaired"]) == (7, 7, 2, 1, 0), s
assert (s["materials"], s["captures"], s["captures_without_keys"], s["captures_without_block"]) == (1, 7, 0, 0), s
assert s["file"] == os.path.join(d, "shader-keys.json"), s
text = open(s["file"], "rb").read()
assert not text.endswith(b"\n")
keys = json.loads(text)
assert [(l["stage"], l["lr"], l["name"], l["count"]) for l in keys["lookups"]] == [
    ("ps", "821082E0", "ps-002C5E01", 7), ("vs", "821082C0", "vs-000531B5", 7)], keys["lookups"]
pair = keys["pairs"][0]
assert (pair["lr"], pair["vs"], pair["ps"], pair["count"]) == ("821082C0", "vs-000531B5", "ps-002C5E01", 7), pair
material = keys["materials"][0]
assert (material["category"], material["lr"], material["count"]) == (5, "821082F0", 7), material
assert [len(material[k]) for k in ("material", "block", "texset")] == [64, 448, 128], material
assert material["keys"] == [{"vs_key": pair["vs_key"], "ps_key": pair["ps_key"], "count": 7}], material
)", folder.Path() / "frames", output), 0) << output;
}

}  // namespace

namespace {

TEST(StateCaptureProgram, StackSamplerNamesTheEngineAndSwapThreads) {
  incident_tests::TempFolder folder;
  const ProgramRun run = RunStartScreen(folder.Path(), {"VANTOR_NATIVE_SAMPLE_PERIOD_US=1000", "QUENMARK_STANDIN_FRAMES=7",
                                                       "VANTOR_NATIVE_START_STOP_OCCURRENCE=8"},
                                        {"--crash_reporting=false"});
  ASSERT_EQ(run.code, 0) << run.output;
  std::string summary;
  ASSERT_EQ(RunCommand("python3 " + ShellQuote(READ_SAMPLES_SCRIPT) + " " +
                           ShellQuote((folder.Path() / "frames" / "samples.bin").string()),
                       summary),
            0)
      << summary;
  std::string output;
  EXPECT_EQ(RunCommand("python3 -c " + ShellQuote(R"(
import json, sys
s = json.loads(sys.argv[1])
assert s["magic"] == "PRSAMPL1" and s["period"] == 1000, s
assert any(m.endswith("/quenmark") for m in s["modules"]), s["modules"]
names = set(s["threads"].values())
assert {"engine", "swap"} <= names, names
assert s["samples"] > 0 and 1 <= s["min_count"] and s["max_count"] <= 64, s
assert s["inside"] > 0.5, s["inside"]
assert s["marks"] > 0, s
)") + " " + ShellQuote(summary),
                       output),
            0)
      << output << summary;
}

}  // namespace
