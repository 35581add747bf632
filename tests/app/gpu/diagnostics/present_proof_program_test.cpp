// The present proof through the real program under a private X server on
// lavapipe: the proof takes the title's thread once the device engines exist,
// and an outside reader (python3) checks its report, journal and captures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "program_runner.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

// What a run leaves for the checks: how the program ended, the folder with its report, journal and
// captures, and its printed output joined with its log.
struct ProofRun {
  Outcome outcome;
  fs::path frames;
  std::string output;
};

// A ramp file of `count` numbers; runs the proof with it.
ProofRun RunProof(const TestFolder& folder, int count) {
  // The ramp lies beside the frames folder, not inside it; the report check looks for ramp.txt in
  // the parent of frames.
  const fs::path frames = folder.path / "frames", home = folder.path / "home", ramp = folder.path / "ramp.txt";
  fs::create_directories(frames);
  fs::create_directories(home);
  {
    // The inner scope closes the stream, so the numbers are on disk before the program starts.
    std::ofstream out(ramp);
    // Multiplying by 257 spreads 0..255 over the full 16-bit range: 1 becomes 257 and 255 becomes
    // 65535. A count of 768 gives three such runs of 256. Sixteen numbers go on a line, so the
    // values are separated by both spaces and newlines.
    for (int i = 0; i < count; ++i) out << (i % 256) * 257 << (i % 16 == 15 ? "\n" : " ");
  }
  ProgramOptions options;
  // The loader's "layer" debug output is needed as well as the validation layer itself: it prints
  // the line that proves the layer was loaded.
  options.environment = {{"HOME", home.string()},
                         {"VANTOR_NATIVE_DIAGNOSTICS", "1"},
                         {"VANTOR_NATIVE_PRESENT_PROOF", "1"},
                         {"VANTOR_NATIVE_PRESENT_PROOF_RAMP", ramp.string()},
                         {"VANTOR_NATIVE_FRAME_DIR", frames.string()},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                         {"VK_LOADER_DEBUG", "layer"}};
  const fs::path log = folder.path / "quenmark.log", output = folder.path / "output.txt";
  // Started as a new player starts it (fullscreen): the proof leaves fullscreen itself.
  ProofRun run;
  // The journal is placed in the frames folder too, so the Python checks need only one folder
  // argument.
  run.outcome = RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                            "--data_root=" + (folder.path / "data").string(), "--log_file=" + log.string(),
                            "--show_startup_menu=false", "--check_for_updates=false", "--crash_reporting=false",
                            "--native_renderer_bootstrap_path=" + (frames / "journal.jsonl").string()},
                           output, options);
  run.frames = frames;
  // Loader and validation messages are searched for in the printed output and the log together, so
  // it does not matter which of the two receives them.
  run.output = quenmark::testing::ProgramOutput(output, folder.path / "data") + ReadText(log);
  // Guards the next check: if the layer were not loaded, there would be no validation errors to
  // find and that check would pass for nothing. Both are EXPECTs because ASSERT macros cannot be
  // used in a function that returns a value.
  EXPECT_NE(run.output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos);
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  return run;
}

int Python(const char* script, const fs::path& frames) {
  // The script is passed in single quotes, so the shell leaves its double quotes and brackets
  // alone. It must not contain a single quote itself, not even an apostrophe in a Python comment,
  // as that would end the argument early.
  const std::string command = "python3 -c '" + std::string(script) + "' '" + frames.string() + "' 2>&1";
  // This is the status from system(), to be compared with 0 only; a failed Python assert makes it
  // nonzero and prints its message into the test output.
  return std::system(command.c_str());
}

TEST(PresentProofProgram, EveryStepIsJournalledAndEachCaptureMatchesItsDigest) {
  // The screen size is part of the expectations: the fullscreen-enter step must report a client
  // and monitor size of 1920 x 1080.
  vantor::test::XvfbDisplay display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  // 768 is the full ramp, and the gamma step must report the same number of words.
  const ProofRun run = RunProof(folder, 768);
  ASSERT_TRUE(run.outcome.exited) << run.output;
  // 86 is the exit code of a completed proof; a failed set-up ends with 88, as the next test
  // shows.
  EXPECT_EQ(run.outcome.code, 86) << run.output;
  EXPECT_NE(run.output.find("native-present-proof-complete"), std::string::npos) << run.output;
  // Ties three records together. The journal must list the same steps in the same order as the
  // report, each capture must hash to the digest in its step, and the journal's single proof event
  // must hold the digest of the report file, which is why that file is read as bytes. A capture's
  // size comes from its name, at 4 bytes a pixel: 1280x720 means 3686400 bytes. The 121 frames of
  // a vsync step give 120 intervals, one between each pair of neighbours.
  EXPECT_EQ(Python(R"(
import hashlib, json, os, sys
d = sys.argv[1]
text = open(os.path.join(d, "present-proof.json"), "rb").read()
report = json.loads(text)
assert report["schema"] == "native-4-4c-present-proof-v1", report["schema"]
assert report["ramp"] == os.path.join(os.path.dirname(d), "ramp.txt"), report["ramp"]
steps = {s["step"]: s for s in report["steps"]}
names = ["window", "gamma", "pattern", "attach", "1280x720-resize", "1280x720", "vsync-on", "vsync-off",
         "vsync-restored", "1600x720-resize", "1600x720", "960x720-resize", "960x720", "640x360-resize", "640x360",
         "fullscreen-enter", "fullscreen", "fullscreen-leave", "restored-resize", "restored",
         "a11-undefined-refused", "d750-deferred", "detach", "resources-after-detach"]
assert [s["step"] for s in report["steps"]] == names, [s["step"] for s in report["steps"]]
failed = [n for n in names if not steps[n]["ok"]]
assert failed == [] and report["all_ok"] is True, failed
assert steps["a11-undefined-refused"]["stage"]["reason"] == "native-present-content-undefined", steps["a11-undefined-refused"]
assert steps["gamma"]["words"] == 768 and steps["pattern"]["clears"] == 1024
for label, size in [("1280x720", [1280, 720]), ("1600x720", [1600, 720]), ("960x720", [960, 720]),
                    ("640x360", [640, 360]), ("restored", [1280, 720])]:
    assert steps[label + "-resize"]["client"] == size, steps[label + "-resize"]
for label in ["1280x720", "1600x720", "960x720", "640x360", "fullscreen", "restored"]:
    step = steps[label]
    data = open(os.path.join(d, step["file"]), "rb").read()
    assert step["file"].startswith("present-proof-" + label + "-"), step["file"]
    w, h = map(int, step["file"].rsplit("-", 1)[1].split(".")[0].split("x"))
    assert len(data) == w * h * 4, (label, len(data))
    assert hashlib.sha256(data).hexdigest() == step["sha256"], label
    assert step["reason"] is None and [w, h] == step["engine"]["size"], step
for name in ["vsync-on", "vsync-off"]:
    v = steps[name]
    assert v["frames"] == 121 and len(v["intervals_us"]) == 120, name
    assert v["interval_us"]["max"] == max(v["intervals_us"]), name
assert steps["fullscreen-enter"]["client"] == steps["fullscreen-enter"]["monitor_size"] == [1920, 1080]
# Without a window manager the full-screen window keeps its surface: the
# swapchain made for the new client size has the extent of the surface, and
# that is the size the capture must have, not the client size SDL reports.
assert steps["fullscreen"]["engine"]["generation"] > steps["640x360"]["engine"]["generation"], steps["fullscreen"]
assert steps["d750-deferred"]["release"]["deferred"] is True, steps["d750-deferred"]
events = [json.loads(line) for line in open(os.path.join(d, "journal.jsonl"))]
journalled = [e["step"] for e in events if e["kind"] == "native-present-proof-step"]
assert journalled == names, journalled
proof = [e for e in events if e["kind"] == "native-present-proof"]
assert len(proof) == 1 and proof[0]["sha256"] == hashlib.sha256(text).hexdigest(), proof
)", run.frames), 0) << run.output.substr(0, 4000);
}

// One number too few fails the gamma step, but the set-up does not break off there: pattern and
// attach still run and are journalled as good before the program exits with 88.
TEST(PresentProofProgram, AShortRampStopsTheSetUp) {
  vantor::test::XvfbDisplay display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  const ProofRun run = RunProof(folder, 767);
  // Stops here on another exit code, since the files checked below only make sense for a failed
  // set-up.
  ASSERT_TRUE(run.outcome.exited && run.outcome.code == 88) << run.outcome.code << run.output;
  EXPECT_NE(run.output.find("native-present-proof-setup-failed"), std::string::npos) << run.output;
  // No report is written after a failed set-up, which leaves the journal as the record of what
  // happened.
  EXPECT_FALSE(fs::exists(run.frames / "present-proof.json"));
  // The whole step list is compared, so a resize or capture step after attach would fail the check
  // too. The gamma entry must give the count it found, 767, and a null engine result.
  EXPECT_EQ(Python(R"(
import json, os, sys
events = [json.loads(line) for line in open(os.path.join(sys.argv[1], "journal.jsonl"))]
steps = [e for e in events if e["kind"] == "native-present-proof-step"]
assert [(s["step"], s["ok"]) for s in steps] == [("window", True), ("gamma", False), ("pattern", True),
                                                 ("attach", True)], steps
assert steps[1]["words"] == 767 and steps[1]["engine"] is None, steps[1]
)", run.frames), 0);
}

}  // namespace
