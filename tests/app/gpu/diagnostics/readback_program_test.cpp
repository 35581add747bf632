// The front-buffer readbacks, transition captures and the frame trace through
// the real program on the stand-in title's start screen, under a private X
// server on lavapipe with the validation layer watching. An outside reader
// (python3) checks the journal and recomputes what the files must hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::EnvironmentChanges;
using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::StartProgram;
using quenmark::testing::WaitForProgram;
using quenmark::testing::TestFolder;

struct StartScreen {
  TestFolder folder;
  fs::path frames = folder.path / "frames";
  fs::path journal = frames / "journal.jsonl";
  fs::path log = folder.path / "quenmark.log", output = folder.path / "output.txt";
  std::string text;  // the program's output and log

  // Runs the start screen as a new user with the diagnostics on. The start
  // probe ends such a run at its chosen occurrence of the start draws; the
  // latest one, 8, leaves the first seven frames to the readbacks.
  Outcome Run(const EnvironmentChanges& extra) {
    EnvironmentChanges scene = {{"QUENMARK_STANDIN_SCENE", "start"}, {"VANTOR_NATIVE_START_STOP_OCCURRENCE", "8"}};
    scene.insert(scene.end(), extra.begin(), extra.end());
    return Wait(Start(scene));
  }
  // Starts the title's ordinary scene (or the one `extra` names) as a new
  // user with the diagnostics on, and returns at once.
  pid_t Start(const EnvironmentChanges& extra) {
    fs::create_directories(frames);
    fs::create_directories(folder.path / "home");
    ProgramOptions options;
    options.environment = {{"HOME", (folder.path / "home").string()},
                           {"VANTOR_NATIVE_DIAGNOSTICS", "1"},
                           {"VANTOR_NATIVE_FRAME_DIR", frames.string()},
                           {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                           {"VK_LOADER_DEBUG", "layer"}};
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return StartProgram(
        {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder.path / "data").string(),
         "--log_file=" + log.string(), "--native_renderer_bootstrap_path=" + journal.string(),
         "--show_startup_menu=false", "--check_for_updates=false", "--crash_reporting=false"},
        output, options);
  }
  // Waits for the started program to end and keeps its output and log.
  Outcome Wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const Outcome outcome = WaitForProgram(pid, limit);
    text = ReadText(output) + ReadText(log);
    return outcome;
  }
  // Waits up to a minute for the journal to hold `part`.
  bool JournalHas(const std::string& part) const {
    for (int i = 0; i < 600; ++i) {
      if (ReadText(journal).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Runs the reader with the frame folder as its argument; 0 when every check held.
  int Read(const std::string& script) {
    const fs::path file = folder.path / "reader.py";
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return -1;
    std::fputs(kReaderPrelude, out);
    std::fputs(script.c_str(), out);
    std::fclose(out);
    return std::system(("python3 '" + file.string() + "' '" + frames.string() + "' 2>&1").c_str());
  }
  void ExpectValidationClean() const {
    EXPECT_NE(text.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Validation Error"), std::string::npos) << text;
  }

  static constexpr const char* kReaderPrelude = R"(
import json, os, sys
d = sys.argv[1]
events = [json.loads(line) for line in open(os.path.join(d, "journal.jsonl"))]
def kind(k): return [e for e in events if e["kind"] == k]
def fnv64(data):
    h = 0xcbf29ce484222325
    for b in data: h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h
)";
};

// Swaps 1 to 4 carry the read front buffer; the reader recomputes the hash,
// both counts, the centre and the corner from the first swap's file.
TEST(ReadbackProgram, TheFirstFourSwapsReadTheFrontBuffer) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  StartScreen run;
  const Outcome outcome = run.Run({{"QUENMARK_STANDIN_FRAMES", "7"}});
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << outcome.code << run.text;
  EXPECT_EQ(run.Read(R"(
swaps = {e["swap"]: e["front_buffer"] for e in kind("native-d3d-swap")}
assert all(swaps[s]["read"] is True for s in (1, 2, 3, 4)), swaps
assert all(swaps[s] is None for s in (5, 6, 7)), swaps
first = swaps[1]
assert first["file"] == os.path.join(d, "swap-0001-1280x720.rgba"), first["file"]
data = open(first["file"], "rb").read()
assert len(data) == 1280 * 720 * 4
pixels = [data[i:i + 4] for i in range(0, len(data), 4)]
assert first["fnv64"] == fnv64(data), first["fnv64"]
assert first["nonblack_pixels"] == sum(1 for p in pixels if p[0] or p[1] or p[2]) > 0, first
assert first["opaque_pixels"] == sum(1 for p in pixels if p[3] == 255), first
assert first["center"] == list(pixels[360 * 1280 + 640]) and first["corner"] == list(pixels[0]), first
assert first["engine"]["read"] is True and first["engine"]["size"] == [1280, 720], first["engine"]
)"), 0);
  run.ExpectValidationClean();
}

// A capture every swap: each record names its reduced file, whose hash it
// carries; the first swap's is the 4 x 4 box filter of that swap's front buffer.
TEST(ReadbackProgram, EverySwapCapturesTheReducedFrontBuffer) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  StartScreen run;
  const Outcome outcome = run.Run({{"QUENMARK_STANDIN_FRAMES", "6"}, {"VANTOR_NATIVE_TRANSITION_CAPTURES", "1"}});
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << outcome.code << run.text;
  EXPECT_EQ(run.Read(R"(
captures = kind("native-d3d-transition-capture")
assert [c["swap"] for c in captures] == list(range(1, len(captures) + 1)) and len(captures) >= 6, captures
for c in captures:
    assert c["read"] is True and c["size"] == [320, 180] and c["engine"] is None, c
    data = open(os.path.join(d, c["file"]), "rb").read()
    assert len(data) == 230400 and fnv64(data) == c["fnv64"], c
assert captures[0]["file"] == "transition-00001-320x180.rgba" and captures[0]["reason"] == "periodic", captures[0]
frame = open(os.path.join(d, "swap-0001-1280x720.rgba"), "rb").read()
reduced = bytearray()
for y in range(180):
    for x in range(320):
        for c in range(4):
            s = sum(frame[((y * 4 + r) * 1280 + x * 4 + k) * 4 + c] for r in range(4) for k in range(4))
            reduced.append((s + 8) // 16)
assert bytes(reduced) == open(os.path.join(d, captures[0]["file"]), "rb").read()
)"), 0);
  run.ExpectValidationClean();
}

// A measurement run journals the captures' summary with its own.
TEST(ReadbackProgram, TheMeasurementJournalsTheTransitionSummary) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  StartScreen run;
  const Outcome outcome = run.Run({{"QUENMARK_STANDIN_FRAMES", "60"},
                                   {"VANTOR_NATIVE_MEASURE_SWAPS", "5"},
                                   {"VANTOR_NATIVE_TRANSITION_CAPTURES", "2"}});
  ASSERT_TRUE(outcome.exited && outcome.code == 86) << outcome.code << run.text;
  EXPECT_EQ(run.Read(R"(
summary = kind("native-d3d-transitions")
captures = kind("native-d3d-transition-capture")
assert len(summary) == 1 and captures, summary
s = summary[0]
assert (s["period"], s["captures"], s["failed"], s["max"]) == (2, len(captures), 0, 1200), s
assert all(c["swap"] % 2 == 0 or c["reason"] != "periodic" for c in captures), captures
assert events.index(summary[0]) > events.index(kind("native-d3d-measure")[0])
)"), 0);
  run.ExpectValidationClean();
}

// Measured with translation on the guest thread, every start draw times its
// evidence step (the start-probe check and its records) inside its "draw" slot.
TEST(ReadbackProgram, InlineTranslatedDrawsTimeTheirEvidence) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  StartScreen run;
  const Outcome outcome = run.Run({{"QUENMARK_STANDIN_FRAMES", "60"},
                                   {"VANTOR_NATIVE_MEASURE_SWAPS", "5"},
                                   {"VANTOR_NATIVE_DEFERRED_TRANSLATION", "0"}});
  ASSERT_TRUE(outcome.exited && outcome.code == 86) << outcome.code << run.text;
  EXPECT_EQ(run.Read(R"(
modes = kind("native-d3d-translation-mode")
assert len(modes) == 1 and modes[0]["deferred"] is False, modes
m = json.load(open(os.path.join(d, "measure-frames.json")))
slots = m["slots"]
n = len(slots)
draw, evidence = slots.index("draw"), slots.index("draw_evidence")
assert len(m["frames"]) == 5, m["frames"]
for f in m["frames"]:
    calls = f[3 + n:3 + 2 * n]
    assert calls[evidence] == calls[draw] == f[1] == 5, (calls[draw], calls[evidence], f[1])
    assert 0 < f[3 + evidence] <= f[3 + draw], f
)"),
            0);
  run.ExpectValidationClean();
}

// Each start frame the title waits on the fence of the frame before last
// before its heap blocks go back: the own BlockOnFence answers it (long done,
// so nothing is drained) and every measured frame times that one wait in its
// "fence_wait" slot.
TEST(ReadbackProgram, TheTitlesFenceWaitIsTimedInItsSlot) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  StartScreen run;
  const Outcome outcome = run.Run({{"QUENMARK_STANDIN_FRAMES", "60"}, {"VANTOR_NATIVE_MEASURE_SWAPS", "5"}});
  ASSERT_TRUE(outcome.exited && outcome.code == 86) << outcome.code << run.text;
  EXPECT_EQ(run.Read(R"(
waits = kind("native-d3d-fence-wait")
assert waits, "no fence wait"
for w in waits:
    assert w["lr"] == 0x82108230 and w["reason"] == 3, w
    assert w["fence"] == (w["counter_before"] - 4) % (1 << 32), w
    assert w["result"] == "done" and w["path"] == "none" and w["engine"] is None, w
m = json.load(open(os.path.join(d, "measure-frames.json")))
slots = m["slots"]
n = len(slots)
fence = slots.index("fence_wait")
assert fence == 25, slots
assert len(m["frames"]) == 5, m["frames"]
for f in m["frames"]:
    assert f[3 + n + fence] == 1 and f[3 + fence] > 0, f
)"),
            0);
  run.ExpectValidationClean();
}

// A swap number traces that frame's operations and reads its front buffer
// back once at its swap; "KEY" is no key mode and traces nothing.
TEST(ReadbackProgram, ASwapNumberTracesThatFrame) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  struct Case {
    const char* trace;
    const char* reader;
  };
  const Case cases[] = {
      {"6", R"(
ops = kind("native-d3d-frame-trace")
assert ops and all(o["swap"] == 6 for o in ops), ops
assert [o["n"] for o in ops] == list(range(1, len(ops) + 1)), ops
names = [o["op"] for o in ops]
# BeginTiling traces itself after its first-tile clear, EndTiling after its resolve.
assert names[:2] == ["clear", "begin-tiling"] and names.index("begin-tiling") < names.index("draw"), names
assert names.index("resolve") < names.index("end-tiling") == len(names) - 1, names
readback = kind("native-d3d-frame-trace-readback")
assert len(readback) == 1 and readback[0]["swap"] == 6 and readback[0]["ops"] == len(ops), readback
fronts = [t for t in readback[0]["textures"] if t["front"]]
assert len(fronts) == 1 and fronts[0]["read"] and fronts[0]["size"] == [1280, 720], readback
data = open(fronts[0]["file"], "rb").read()
pixels = [data[i:i + 4] for i in range(0, len(data), 4)]
assert fronts[0]["nonblack_pixels"] == sum(1 for p in pixels if p[0] or p[1] or p[2]), fronts
for s in readback[0]["sampled"]:
    assert s["file"] == "" or os.path.exists(s["file"]), s
)"},
      {"KEY", R"(
assert not kind("native-d3d-frame-trace") and not kind("native-d3d-frame-trace-readback")
assert not kind("native-d3d-frame-trace-armed")
assert not [f for f in os.listdir(d) if f.startswith("trace-")], os.listdir(d)
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    StartScreen run;
    const Outcome outcome = run.Run({{"QUENMARK_STANDIN_FRAMES", "7"}, {"VANTOR_NATIVE_FRAME_TRACE", c.trace}});
    ASSERT_TRUE(outcome.exited && outcome.code == 0) << outcome.code << run.text;
    EXPECT_EQ(run.Read(c.reader), 0);
    run.ExpectValidationClean();
  }
}

// The ordinary scene's textured quad (its texture at physical 0x110000) with
// the texture probe on it and frame 3 traced: every quad draw writes a probe
// record whose positions are the vertices the first draw record carried; the
// first draw record lists the texture by sampler name and the stream's floats;
// the traced frame's draw event carries the quad's state and, once for its
// signature, the fetch, vertex and texture detail read from guest memory.
TEST(ReadbackProgram, TheProbedTextureAndTheTracedFrameDescribeTheQuad) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  StartScreen run;
  const pid_t pid = run.Start({{"QUENMARK_STANDIN_FRAMES", "5"},
                               {"VANTOR_NATIVE_PROBE_TEXTURE", "1114112"},
                               {"VANTOR_NATIVE_FRAME_TRACE", "3"}});
  ASSERT_GT(pid, 0);
  const Outcome outcome = run.Wait(pid);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << outcome.code << run.text;
  EXPECT_EQ(run.Read(R"(
import struct
quad_lr = 0x82010C40
draws = kind("native-d3d-draw-indexed")
assert draws and draws[0]["draw"] == 1 and draws[0]["lr"] == quad_lr, draws[:1]
first = draws[0]
floats = first["stream0_floats"]
assert len(floats) == 20, first  # four vertices of x, y, z, u, v
assert first["indices"] == [0, 1, 2, 0, 2, 3], first
# On Vulkan variant 0 is the entry's own module: no variant is loaded.
assert (first["shader_variants"], first["texture_uploads"], first["texture_binding_reuses"]) == (0, 1, 0), first
textures = first["textures"]
assert len(textures) == 1 and isinstance(textures[0]["name"], str) and textures[0]["name"], textures
assert (textures[0]["reg"], textures[0]["base"], textures[0]["size"]) == (0, 1114112, [64, 64, 1]), textures

probes = [p for p in kind("native-d3d-probe-draw") if p["lr"] == quad_lr]
assert len(probes) == 5 and [p["swap"] for p in probes] == [1, 2, 3, 4, 5], probes
xyz = [floats[5 * v + k] for v in range(4) for k in range(3)]
for p in probes:
    assert (p["index_count"], p["base_vertex"]) == (6, 0), p
    assert p["positions"] == xyz, (p["positions"], xyz)
    assert len(p["c0_c3"]) == 16, p

traced = [o for o in kind("native-d3d-frame-trace") if o["op"] == "draw"]
quads = [o for o in traced if o["entry"] == "DrawIndexedVertices"]
badges = [o for o in traced if o["entry"] == "BeginVertices-quad"]
assert len(quads) == 1 and len(badges) == 1 and all(o["swap"] == 3 for o in traced), traced
q = quads[0]
assert q["lr"] == quad_lr and q["vs"] == "vs-000531B5" and q["ps"] == "ps-002C5E01", q
assert q["topology"] == "triangle-list" and q["index_count"] == 6 and q["base_vertex"] == 0, q
assert q["viewport"] == [0, 0, 1280, 720, 0, 1] and q["scissor"] == [0, 0, 1280, 720], q
assert len(q["depth"]) == 3 and isinstance(q["stencil"], bool) and q["color_mask"] == 15, q
assert len(q["cull"]) == 2 and isinstance(q["alpha_to_coverage"], bool), q
assert [(t["reg"], t["key"], t["size"], t["cube"]) for t in q["textures"]] == [(0, 1114112, [64, 64], False)], q
assert "diag" not in badges[0], badges[0]
diag = q["diag"]
assert len(diag["fetch"]) == 2 and [f[2] for f in diag["fetch"]] == [7, 17], diag["fetch"]
assert [v["index"] for v in diag["vertices"]] == [0, 1, 2], diag["vertices"]
def as_floats(words): return [struct.unpack("<f", struct.pack("<I", w))[0] for w in words]
for v in diag["vertices"]:
    position, texcoord = v["elements"]
    got = as_floats(position + texcoord)
    want = floats[5 * v["index"]:5 * v["index"] + 5]
    assert all(abs(a - b) < 1e-6 for a, b in zip(got, want)), (got, want)
assert len(diag["texture_records"]) == 1 and diag["vs_c"] is not None and diag["ps_c"], diag
)"),
            0);
  run.ExpectValidationClean();
}

// A player's keys in the running game: F9 held over several swaps schedules
// one run of key captures, and F10 in "key" mode arms one trace of the next
// frame, which is read back at its swap, with the copies around its inline
// quad.
TEST(ReadbackProgram, HeldF9AndF10CaptureAndTraceOnce) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  StartScreen run;
  const pid_t pid = run.Start({{"QUENMARK_STANDIN_FRAMES", "0"},
                               {"VANTOR_NATIVE_TRANSITION_CAPTURES", "100000"},
                               {"VANTOR_NATIVE_FRAME_TRACE", "key"}});
  ASSERT_GT(pid, 0);
  // The key stays down until the journal shows what it started, as a player
  // holds it until the game answers: on a loaded machine a short press can
  // begin and end between two swaps, which read the key's state.
  const auto hold_until = [&run](const char* key, const char* answer) {
    const bool pressed = std::system((std::string("xdotool keydown ") + key + " >/dev/null 2>&1").c_str()) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const bool answered = pressed && run.JournalHas(answer);
    const bool released = std::system((std::string("xdotool keyup ") + key + " >/dev/null 2>&1").c_str()) == 0;
    return answered && released;
  };
  const bool swapping = run.JournalHas("\"native-d3d-swap\"");
  EXPECT_TRUE(swapping);
  const bool captured = swapping && hold_until("F9", "\"key1+0\"");
  EXPECT_TRUE(captured);
  EXPECT_TRUE(captured && hold_until("F10", "native-d3d-frame-trace-armed"));
  EXPECT_TRUE(captured && run.JournalHas("native-d3d-frame-trace-readback"));
  std::system("xdotool key alt+F4 >/dev/null 2>&1");
  const Outcome outcome = run.Wait(pid, std::chrono::seconds(60));
  EXPECT_TRUE(outcome.exited) << run.text;
  EXPECT_EQ(run.Read(R"(
captures = kind("native-d3d-transition-capture")
reasons = [c["reason"] for c in captures]
assert reasons and all(r.startswith("key1+") for r in reasons), reasons
first = captures[0]["swap"]
assert reasons == ["key1+%d" % (c["swap"] - first) for c in captures] and len(captures) <= 90, reasons
assert all(c["read"] is True for c in captures), captures
armed = kind("native-d3d-frame-trace-armed")
assert len(armed) == 1 and armed[0]["trace"] == 1 and armed[0]["key"] == "F10", armed
target = armed[0]["target_swap"]
readback = kind("native-d3d-frame-trace-readback")
assert len(readback) == 1 and readback[0]["swap"] == target, readback
fronts = [t for t in readback[0]["textures"] if t["front"]]
assert len(fronts) == 1 and fronts[0]["read"] and os.path.exists(fronts[0]["file"]), readback
ops = kind("native-d3d-frame-trace")
assert ops and all(o["swap"] == target for o in ops), ops
assert [o["op"] for o in ops][:2] == ["clear", "begin-tiling"] and "draw" in [o["op"] for o in ops], ops
# The corner badge, drawn inline, runs between two copies of its target; both
# are read back with the frame.
quads = [o for o in ops if o["op"] == "quad-take"]
assert len(quads) == 1 and quads[0]["taken_by"] == "EndTiling" and quads[0]["index_count"] == 6, quads
copies = [quads[0]["before"], quads[0]["after"]]
assert all(c["copied"] for c in copies) and copies[0]["key"] != copies[1]["key"], copies
read = {t["key"]: t for t in readback[0]["textures"] if t["read"]}
assert all(c["key"] in read for c in copies), (copies, list(read))
)"), 0);
  run.ExpectValidationClean();
}

}  // namespace
