/*
 * Drives the native presentation through a fixed series of checks on the real window and then ends
 * the process with a verdict. Proof runs the steps in order: engine work goes through the
 * dispatcher to the engine's thread, window changes go to the UI thread, and the proof waits for
 * each before it goes on. Every step lands in ProofSteps, which keeps the combined verdict and the
 * JSON text. A test pattern drawn once into a proof surface is the picture for all presents, so
 * that surface has to live until the detach step. The exit code is 86 when all steps held,
 * otherwise 88.
 */
#include "gpu/diagnostics/present_proof.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include <vantor/runtime.h>
#include <vantor/ui/window.h>
#include <vantor/ui/windowed_app_context.h>

#include "gpu/diagnostics/frame_files.h"
#include "gpu/diagnostics/frame_measurement.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/stop.h"
#include "gpu/settings/live_settings.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/window.h"
#include "platform/bounded_read.h"

namespace gpu {
namespace {

constexpr int kDone = 86, kFailed = 88;
// The four keys must stay distinct: the undefined-content check relies on kUndefinedTexture never
// receiving the drawn pattern, and the release check on kReleasedTexture being its own texture.
constexpr std::uint32_t kProofSurface = 0xFFFF0001, kSecondSurface = 0xFFFF0002;
constexpr std::uint32_t kUndefinedTexture = 0xFFFF0003, kReleasedTexture = 0xFFFF0004;
constexpr std::uint32_t kWidth = 1280, kHeight = 720;
// 121 presents give 120 intervals between them.
constexpr int kVsyncPresents = 121;
// A ramp of 768 decimal words with spaces fits many times over.
constexpr size_t kMaxProofRampBytes = 64 * 1024;

using quenmark::platform::NativeWindow;

std::string Bool(bool value) { return value ? "true" : "false"; }

// The runtime's display window and its UI thread. (The presentation has the
// same accessors; the proof keeps to the host so that it links without the
// presentation's frame path.)
vantor::ui::Window* ProofWindow() {
  vantor::Runtime* runtime = host::InstalledRuntime();
  return runtime != nullptr ? runtime->display_window() : nullptr;
}

// False when there is no runtime, no app context or the call itself failed; a result of `function`
// has to travel through its captures. Callers capture locals by reference, which holds only
// because the call is synchronous.
bool RunOnUiThread(std::function<void()> function) {
  vantor::Runtime* runtime = host::InstalledRuntime();
  return runtime != nullptr && runtime->app_context() != nullptr &&
         runtime->app_context()->CallInUIThreadSynchronous(std::move(function));
}

// "file" and "sha256" of a written frame-folder file, both null for no bytes.
std::string WriteProofFile(std::string_view name, const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() ? R"("file":null,"sha256":null)" : WriteFrameBytes(name, bytes.data(), bytes.size());
}

// One operation on the engine owner thread; its report, "null" when it left
// none. False and "null" without a dispatcher.
std::pair<bool, std::string> RunProofOperation(EngineOperation operation) {
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher == nullptr) return {false, "null"};
  std::string report;
  // Operations capture the caller's locals by reference and the caller reads them right
  // afterwards, so all of this relies on Run coming back only when the operation is over.
  const bool ok = dispatcher->Run(std::move(operation), report);
  return {ok, host::JsonValueOrString(report)};
}

// A failed query reads as 0x0, which matches none of the sizes the proof asks for.
std::pair<std::uint32_t, std::uint32_t> ClientSize(const NativeWindow& window) {
  std::uint32_t width = 0, height = 0;
  if (!quenmark::platform::WindowClientSize(window, width, height)) return {0, 0};
  return {width, height};
}

// Checks `done` every 10 ms for up to timeout_ms; true once it holds.
template <typename Done>
bool PollFor(int timeout_ms, Done done) {
  for (int i = 0; i < timeout_ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the final sleep. With 2000 ms there are 200 checks in the loop and this
  // one, so a condition that comes true during the last 10 ms still counts.
  return done();
}

bool WaitForClientSize(const NativeWindow& window, std::uint32_t width, std::uint32_t height, int timeout_ms) {
  const std::pair<std::uint32_t, std::uint32_t> wanted{width, height};
  return PollFor(timeout_ms, [&] { return ClientSize(window) == wanted; });
}

// Waits up to timeout_ms for the client size to leave `size`; true once it has.
bool WaitWhileClientSize(const NativeWindow& window, std::pair<std::uint32_t, std::uint32_t> size, int timeout_ms) {
  return PollFor(timeout_ms, [&] { return ClientSize(window) != size; });
}

std::pair<std::uint32_t, std::uint32_t> MonitorSize(const NativeWindow& window) {
  std::uint32_t width = 0, height = 0;
  quenmark::platform::WindowMonitorSize(window, width, height);
  return {width, height};
}

// Three things have to hold: the UI thread ran the call, the platform accepted the resize, and the
// client area really reached the size within two seconds. The wait runs on the calling thread, so
// the UI thread stays free to process the change.
bool SetClientSize(const NativeWindow& window, std::uint32_t width, std::uint32_t height) {
  bool resized = false;
  const bool ran =
      RunOnUiThread([&] { resized = quenmark::platform::ResizeWindowClient(window, width, height); });
  return ran && resized && WaitForClientSize(window, width, height, 2000);
}

SurfaceDescription Surface(std::uint32_t key) {
  SurfaceDescription surface;
  surface.key = key;
  surface.width = kWidth;
  surface.height = kHeight;
  surface.samples = 1;
  return surface;
}

ResolveRequest ResolveInto(std::uint32_t source, std::uint32_t destination) {
  ResolveRequest resolve;
  resolve.source_key = source;
  resolve.destination_key = destination;
  resolve.destination_width = kWidth;
  resolve.destination_height = kHeight;
  resolve.sample = -1;
  return resolve;
}

// Four bands of 180 rows, gray, red, green and blue, each of 256 columns five
// pixels wide rising from 0 to 1.
bool DrawPattern(Engine& engine, std::string& out) {
  // The pattern fills the surface exactly: 256 columns of 5 pixels make 1280, 4 bands of 180 rows
  // make 720. Each cell is a clear of its own, 1024 in all.
  if (!engine.CreateSurface(Surface(kProofSurface), out)) return false;
  for (std::int32_t band = 0; band < 4; ++band) {
    for (std::int32_t i = 0; i < 256; ++i) {
      const float level = static_cast<float>(i) / 255.0f;
      ClearRequest clear;
      clear.color_keys = {kProofSurface, 0, 0, 0};
      clear.clear_color = 1;
      // Band 0 drives all three channels and bands 1 to 3 one each. Band 1 with i = 255 fills x
      // 1275 to 1280 and y 180 to 360 with full red.
      clear.color = {band == 0 || band == 1 ? level : 0.0f, band == 0 || band == 2 ? level : 0.0f,
                     band == 0 || band == 3 ? level : 0.0f, 1.0f};
      clear.depth = 1.0f;
      clear.rect = {5 * i, 180 * band, 5 * i + 5, 180 * band + 180};
      std::uint64_t fence = 0;
      if (!engine.Clear(clear, fence, out)) return false;
    }
  }
  // Success means the clears have finished on the GPU, not merely that they were submitted.
  return engine.WaitIdle(out);
}

// Stage chooses the slot that Present then shows, so the two belong together in one operation.
// `pixels`, `width` and `height` are Present's outputs; their use depends on `capture`.
bool StagePresent(Engine& engine, bool capture, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                  std::uint32_t& height, std::string& out) {
  std::int32_t slot = -1;
  if (!engine.Stage(kProofSurface, slot, out)) return false;
  return engine.Present(static_cast<std::uint32_t>(slot), capture, pixels, width, height, out);
}

bool StagePresent(Engine& engine, std::string& out) {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  return StagePresent(engine, false, pixels, width, height, out);
}

// One run of the proof on one window. The context, the window and the native handle must outlive
// it; the steps gathered in steps_ decide how it ends.
class Proof {
 public:
  Proof(PPCContext& ctx, vantor::ui::Window* window, NativeWindow native)
      : ctx_(ctx), window_(window), native_(native) {}

  // The order matters: Setup draws and attaches what the later steps present, and the release
  // check still reads the proof surface, so it comes before the detach that destroys it.
  // [[noreturn]] holds only as long as StopInOrder does not come back.
  [[noreturn]] void Run() {
    Setup();
    Resize("1280x720", 1280, 720);
    Vsync(true);
    Vsync(false);
    // Both vsync modes were forced for measuring, so the applied setting is put back before the
    // resizes. It is read here on the calling thread and carried into the operation by value.
    const auto [restored, restore_report] = RunProofOperation(
        [vsync = AppliedSettings().vsync](Engine& engine, std::string& out) { return engine.SetVsync(vsync, out); });
    steps_.Record("vsync-restored", restored, "\"engine\":" + restore_report);
    // One size wider than the 16:9 picture (1600x720 is about 2.22), one narrower (960x720 is
    // 1.33) and one of the same shape at half the size.
    Resize("1600x720", 1600, 720);
    Resize("960x720", 960, 720);
    Resize("640x360", 640, 360);
    Fullscreen();
    // Back to the first size after fullscreen, under a label of its own so that its capture does
    // not overwrite the file of the first step.
    Resize("restored", 1280, 720);
    UndefinedRefused();
    DeferredRelease();
    const auto [detached, detach_report] = RunProofOperation([](Engine& engine, std::string& out) {
      // The surface is destroyed only after a successful detach; a failed detach skips it and
      // fails the step.
      return engine.Detach(out) && engine.DestroySurface(kProofSurface, out);
    });
    steps_.Record("detach", detached, "\"engine\":" + detach_report);
    std::string stats;
    RunProofOperation([&stats](Engine& engine, std::string&) {
      stats = engine.TextureStats();
      return true;
    });
    // Recorded as ok whatever the numbers say: the step is there to be read, not to judge.
    steps_.Record("resources-after-detach", true, "\"engine\":" + host::JsonValueOrString(stats));

    const std::string ramp_path =
        quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PRESENT_PROOF_RAMP").value_or("");
    const std::string report = ProofReport(ramp_path, steps_.all_ok(), steps_.text());
    const auto folder = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_FRAME_DIR");
    // Without a frame folder no report is written, but the steps are in the journal and the exit
    // code still carries the verdict.
    if (folder && !folder->empty()) {
      const std::string file = WriteFrameText("present-proof.json", report);
      host::RecordJournal("native-present-proof", fmt::format(R"("all_ok":{},{})", Bool(steps_.all_ok()), file));
    }
    if (steps_.all_ok()) StopInOrder(&ctx_, host::kPresentProofComplete, kDone);
    StopInOrder(&ctx_, "native-present-proof-failed", kFailed);
  }

 private:
  std::string Window() const { return quenmark::platform::DescribeWindow(native_); }

  // Prepares everything the later steps share: a window out of fullscreen, the gamma ramp, the
  // pattern and the attached window. Each part is recorded even after an earlier one failed, and
  // only the check at the end stops the run.
  void Setup() {
    LeaveFullscreen();
    steps_.Record("window", true, Window());
    const ProofRamp ramp = ReadProofRamp(quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PRESENT_PROOF_RAMP"));
    bool gamma = false;
    std::string gamma_report = "null";
    // Only a complete ramp of 768 words is applied. With a missing or shorter one `gamma` stays
    // false, so the whole setup fails.
    if (ramp.words == 768) {
      std::tie(gamma, gamma_report) =
          RunProofOperation([&ramp](Engine& engine, std::string& out) { return engine.SetGamma(ramp.ramp, out); });
    }
    steps_.Record("gamma", gamma, fmt::format(R"("words":{},"engine":{})", ramp.words, gamma_report));
    const auto [pattern, pattern_report] = RunProofOperation(DrawPattern);
    steps_.Record("pattern", pattern, "\"clears\":1024,\"engine\":" + pattern_report);
    // vsync, tearing allowed, 2 buffers, latency 1, neutral brightness, no
    // effects, then the sharpening values.
    const PresentOptions options{true, true, 2, 1, 0.5f, 0, 0, 0.0f, 0.2f, 4};
    const auto [attached, attach_report] = RunProofOperation(
        [native = native_, options](Engine& engine, std::string& out) { return engine.Attach(native, out, options); });
    steps_.Record("attach", attached, "\"engine\":" + attach_report);
    // The later steps would only repeat the same failure, so the process stops here with 88,
    // before present-proof.json is written.
    if (!steps_.all_ok()) StopInOrder(&ctx_, "native-present-proof-setup-failed", kFailed);
  }

  // The resize and the picture are two steps. The capture also runs after a failed resize; it
  // compares the picture with the swapchain size the engine reports, not with the size requested
  // here.
  void Resize(const std::string& label, std::uint32_t width, std::uint32_t height) {
    const bool resized = SetClientSize(native_, width, height);
    steps_.Record(label + "-resize", resized, fmt::format(R"("requested":[{},{}],{})", width, height, Window()));
    Capture(label);
  }

  // Presents once without reading back, then once more with capture, and checks the second. If the
  // first present fails the second is not tried, and the check reports "capture-present-failed".
  void Capture(const std::string& label) {
    const auto [first_ok, first] = RunProofOperation([](Engine& engine, std::string& out) { return StagePresent(engine, out); });
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    bool captured = false;
    std::string engine_report = "null";
    if (first_ok) {
      std::tie(captured, engine_report) = RunProofOperation([&](Engine& engine, std::string& out) {
        return StagePresent(engine, true, pixels, width, height, out);
      });
    }
    // The name carries the presented size, such as present-proof-640x360-640x360.bgra. Without
    // pixels no file is written and its members are null.
    const std::string file = WriteProofFile(fmt::format("present-proof-{}-{}x{}.bgra", label, width, height), pixels);
    const ProofCaptureCheck check = CheckProofCapture(captured, width, height, pixels.size(), engine_report);
    steps_.Record(label, check.ok,
                  fmt::format(R"("first":{},"engine":{},{},{},"reason":{})", first, engine_report, file, Window(),
                              check.reason != nullptr ? host::JsonString(check.reason) : "null"));
  }

  // Measures the time between presents in one vsync mode. The step judges only whether the calls
  // succeeded; the intervals are reported without a limit, so slow or uneven pacing does not fail
  // the proof.
  void Vsync(bool on) {
    auto [ok, set] = RunProofOperation([on](Engine& engine, std::string& out) { return engine.SetVsync(on, out); });
    std::string last = "null";
    std::vector<std::int64_t> counters;
    if (ok) {
      for (int i = 0; i < kVsyncPresents; ++i) {
        std::tie(ok, last) = RunProofOperation([](Engine& engine, std::string& out) { return StagePresent(engine, out); });
        // Read after the operation has come back, so an interval spans the whole round trip
        // through the dispatcher as this thread sees it. The first present has no interval of its
        // own.
        counters.push_back(quenmark::platform::QueryCounter());
        if (!ok) break;
      }
    }
    const std::vector<std::uint64_t> intervals = ProofIntervals(counters, quenmark::platform::CounterFrequency());
    steps_.Record(on ? "vsync-on" : "vsync-off", ok,
                  fmt::format(R"("frames":{},{},"set":{},"last":{},{})", kVsyncPresents, ProofIntervalMembers(intervals),
                              set, last, Window()));
  }

  // The resizes need a window of its own size: a player's fullscreen start is
  // left before the first of them.
  void LeaveFullscreen() {
    bool was_fullscreen = false;
    RunOnUiThread([this, &was_fullscreen] {
      was_fullscreen = window_->IsFullscreen();
      if (was_fullscreen) window_->SetFullscreen(false);
    });
    // Leaving fullscreen can take effect after the call returns, so this waits up to 3 seconds for
    // the client area to stop being monitor-sized. The outcome is not recorded; a window that
    // stays fullscreen shows up in the resize steps.
    if (was_fullscreen) WaitWhileClientSize(native_, MonitorSize(native_), 3000);
  }

  void Fullscreen() {
    const auto [monitor_width, monitor_height] = MonitorSize(native_);
    // Entering counts only when the client area equals the monitor size within 3 seconds. Leaving,
    // further down, asks merely for a different size, because the exact one is set by the
    // "restored" resize that follows.
    const bool entered = RunOnUiThread([this] { window_->SetFullscreen(true); }) &&
                         WaitForClientSize(native_, monitor_width, monitor_height, 3000);
    steps_.Record("fullscreen-enter", entered,
                  fmt::format(R"("monitor_size":[{},{}],{})", monitor_width, monitor_height, Window()));
    Capture("fullscreen");
    const bool left = RunOnUiThread([this] { window_->SetFullscreen(false); }) &&
                      WaitWhileClientSize(native_, {monitor_width, monitor_height}, 3000);
    steps_.Record("fullscreen-leave", left, Window());
  }

  // A stage of a texture that was never written must be refused.
  void UndefinedRefused() {
    std::string stage = "null";
    const auto [ok, report] = RunProofOperation([&stage](Engine& engine, std::string& out) {
      std::uint64_t fence = 0;
      // The second surface is created but never cleared, so the resolve below copies undefined
      // content into the texture. Clearing it first would take away what the step tests.
      if (!engine.CreateSurface(Surface(kSecondSurface), out)) return false;
      if (!engine.Resolve(ResolveInto(kSecondSurface, kUndefinedTexture), fence, out)) return false;
      std::int32_t slot = -1;
      std::string stage_report;
      // The refusal goes into a report of its own, because here a failed Stage is the wanted
      // result and must not appear as the operation's error.
      const bool staged = engine.Stage(kUndefinedTexture, slot, stage_report);
      stage = host::JsonValueOrString(stage_report);
      if (staged) return false;
      return engine.DestroySurface(kSecondSurface, out);
    });
    // A refusal alone is not enough: the report must name undefined content, so a Stage that fails
    // for another reason fails the step.
    steps_.Record("a11-undefined-refused", ok && stage.find("native-present-content-undefined") != std::string::npos,
                  fmt::format(R"("resolve":{},"stage":{})", report, stage));
  }

  // A released texture the GPU may still read waits as retired until idle.
  void DeferredRelease() {
    std::string before, release, retired, after;
    const auto [ok, report] = RunProofOperation([&](Engine& engine, std::string& out) {
      std::uint64_t fence = 0;
      // The resolve gives the GPU work on the texture just before its release. An idle wait
      // between the two would let the release happen at once, and nothing would be deferred.
      if (!engine.Resolve(ResolveInto(kProofSurface, kReleasedTexture), fence, out)) return false;
      before = engine.TextureStats();
      const bool released = engine.ReleaseTexture(kReleasedTexture, release);
      retired = engine.TextureStats();
      const bool idle = engine.WaitIdle(out);
      after = engine.TextureStats();
      // Three facts are needed together: the release says it was deferred, one texture is retired
      // right after it, and none is left after the idle wait. The texts are searched without
      // blanks around the colon, so the engine has to write its JSON that compactly.
      return released && idle && release.find("\"deferred\":true") != std::string::npos &&
             retired.find("\"retired_textures\":1") != std::string::npos &&
             after.find("\"retired_textures\":0") != std::string::npos;
    });
    steps_.Record("d750-deferred", ok,
                  fmt::format(R"("engine":{},"before":{},"release":{},"retired":{},"after":{})", report,
                              host::JsonValueOrString(before), host::JsonValueOrString(release),
                              host::JsonValueOrString(retired), host::JsonValueOrString(after)));
  }

  PPCContext& ctx_;
  vantor::ui::Window* window_;
  NativeWindow native_;
  ProofSteps steps_;
};

}  // namespace

// Decided once per process: diagnostics must be on and the variable exactly "1". Later changes to
// either have no effect.
bool PresentProofEnabled() {
  static const bool enabled = [] {
    const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PRESENT_PROOF");
    return DiagnosticsOn() && value && *value == "1";
  }();
  return enabled;
}

// One failed step keeps the verdict false for good. `detail` must be one or more finished JSON
// members without braces, since it is placed after a comma; the same members go to the journal
// and, wrapped in braces, into the comma-separated list for the report.
void ProofSteps::Record(std::string_view name, bool ok, std::string_view detail) {
  all_ok_ = all_ok_ && ok;
  const std::string members = fmt::format(R"("step":{},"ok":{},{})", host::JsonString(name), Bool(ok), detail);
  host::RecordJournal("native-present-proof-step", members);
  text_ += fmt::format("{}{{{}}}", text_.empty() ? "" : ",", members);
}

// Reads decimal words until the first text that is not a number, the end, or 768 words; "12 300 x"
// gives two. No path or an unreadable file gives zero words, which Setup treats as a failed gamma
// step.
ProofRamp ReadProofRamp(const std::optional<std::string>& path) {
  ProofRamp ramp;
  if (!path || path->empty()) return ramp;
  std::string text;
  if (quenmark::platform::ReadBoundedFile(*path, kMaxProofRampBytes, text, quenmark::platform::FinalLink::Follow) !=
      quenmark::platform::BoundedReadStatus::Read) {
    return ramp;
  }
  const char* cursor = text.c_str();
  unsigned value = 0;
  int used = 0;
  // %u skips leading blanks itself, and %n stores how far it read without adding to the result, so
  // 1 means a word was found and `used` is the distance to the next.
  while (ramp.words < 768 && std::sscanf(cursor, "%u%n", &value, &used) == 1) {
    ramp.ramp[ramp.words++] = static_cast<std::uint16_t>(value);
    cursor += used;
  }
  return ramp;
}

std::string ProofReport(std::string_view ramp_path, bool all_ok, std::string_view steps) {
  std::string path(ramp_path);
  // A path such as C:\a\ramp.txt is reported as C:/a/ramp.txt, so it reads the same on every
  // platform.
  for (char& c : path) c = c == '\\' ? '/' : c;
  return fmt::format(
      R"({{"schema":"native-4-4c-present-proof-v1","pattern":"1280x720, bands of 180 rows gray/red/green/blue, level x/5","ramp":{},"all_ok":{},"steps":[{}]}})"
      "\n",
      host::JsonString(path), Bool(all_ok), steps);
}

// Turns n counter values into n - 1 intervals in microseconds; fewer than two values, or a
// frequency that is not positive, give an empty list and no division by zero.
std::vector<std::uint64_t> ProofIntervals(const std::vector<std::int64_t>& counters, std::int64_t frequency) {
  std::vector<std::uint64_t> intervals;
  if (frequency <= 0) return intervals;
  for (std::size_t i = 1; i < counters.size(); ++i) {
    const std::int64_t ticks = counters[i] - counters[i - 1];
    // A counter that ran backwards counts as 0. Multiplying before dividing keeps the precision:
    // 166667 ticks at 10000000 per second give 16666, while dividing first would give 0.
    intervals.push_back(static_cast<std::uint64_t>(ticks > 0 ? ticks : 0) * 1'000'000 / static_cast<std::uint64_t>(frequency));
  }
  return intervals;
}

std::string ProofIntervalMembers(const std::vector<std::uint64_t>& intervals) {
  return fmt::format(R"("interval_us":{{"p5":{},"median":{},"p95":{},"max":{}}},"intervals_us":[{}])",
                     TakePercentile(intervals, 5), TakePercentile(intervals, 50), TakePercentile(intervals, 95),
                     TakePercentile(intervals, 100), fmt::join(intervals, ","));
}

ProofCaptureCheck CheckProofCapture(bool captured, std::uint32_t width, std::uint32_t height, std::size_t bytes,
                                    std::string_view present_report) {
  // The tests go from the cheapest cause to the most specific, and the first that fails names the
  // reason. The reasons are string literals, so the returned pointer stays valid.
  if (!captured) return {false, "capture-present-failed"};
  if (width == 0 || height == 0) return {false, "presented-size-zero"};
  // Four bytes per pixel without row padding: 1280x720 needs 3686400. The product is formed in
  // size_t so that it does not wrap at 32 bits where size_t is wider.
  if (bytes != std::size_t{width} * height * 4) return {false, "presented-bytes-differ-from-size"};
  // With exceptions off, text that is not JSON gives a discarded value. That is no object, so it
  // ends as "swapchain-size-unreported" below.
  const nlohmann::json report = nlohmann::json::parse(present_report, nullptr, false);
  const nlohmann::json* size = nullptr;
  if (report.is_object() && report.contains("size")) size = &report["size"];
  // The elements are looked at only once the array is known to hold two. Negative or fractional
  // numbers are not unsigned and count as unreported.
  if (size == nullptr || !size->is_array() || size->size() != 2 || !(*size)[0].is_number_unsigned() ||
      !(*size)[1].is_number_unsigned()) {
    return {false, "swapchain-size-unreported"};
  }
  if ((*size)[0].get<std::uint64_t>() != width || (*size)[1].get<std::uint64_t>() != height) {
    return {false, "presented-size-differs-from-swapchain"};
  }
  return {true, nullptr};
}

void PresentProof(PPCContext& ctx) {
  vantor::ui::Window* window = ProofWindow();
  const NativeWindow native =
      window != nullptr && window->sdl_window() != nullptr
          ? quenmark::platform::MakeNativeWindow(quenmark::platform::HandleOfSdlWindow(window->sdl_window()))
          : NativeWindow{};
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // Proof uses the window without checking it again, so a missing window, dispatcher or native
  // handle has to end the process here. The step is recorded first, so the journal shows which of
  // them was absent.
  if (window == nullptr || dispatcher == nullptr || native.valid == 0) {
    ProofSteps steps;
    steps.Record("window", false,
                 fmt::format(R"("dispatcher":{},"hwnd":{})", Bool(dispatcher != nullptr), native.window));
    StopInOrder(&ctx, "native-present-proof-no-window", kFailed);
  }
  Proof(ctx, window, native).Run();
}

}  // namespace gpu
