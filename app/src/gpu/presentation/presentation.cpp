/*
 * Hands the swap's display work to the engine through the active dispatcher and stops when a
 * required step cannot be queued. AttachPresentation has to succeed first: it runs the engine's
 * attach, registers PresentFrame as the frame poster and only then raises the attached flag. From
 * then on PostStageFront creates a shared record whose slot the staging operation fills, and
 * PresentFrame posts the operation that reads that slot. Counters in host::Presentation() number
 * the posts and limit how many reach the journal.
 */
#include "gpu/presentation/presentation.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gpu/diagnostics/frame_files.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/outside.h"
#include "gpu/host/presentation_counts.h"
#include "gpu/host/stop.h"
#include "gpu/settings/live_settings.h"
#include "gpu/ui/layer.h"
#include "vantor/byte_order.h"
#include "vantor/runtime.h"
#include "vantor/ui/window.h"
#include "vantor/ui/windowed_app_context.h"

namespace gpu {
namespace {

constexpr int kFatal = 88;
constexpr std::uint32_t kGammaRamp = 14988;

// Guards test_window, which SetPresentationWindowForTest may replace while another thread asks for
// the current window.
std::mutex test_window_mutex;
quenmark::platform::NativeWindow test_window;

// The whole text must parse as a decimal number: "12" gives 12, while "12x", an empty text and an
// unset variable give 0, which the callers treat as switched off.
std::uint64_t ReadUnsigned(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return end != nullptr && *end == '\0' ? value : 0;
}

}  // namespace

// The acquire pairs with the release store in AttachPresentation, so a thread that sees true also
// sees the work done before it.
bool PresentationAttached() { return host::Presentation().attached.load(std::memory_order_acquire); }

vantor::ui::Window* CurrentWindow() {
  vantor::Runtime* runtime = host::InstalledRuntime();
  return runtime != nullptr ? runtime->display_window() : nullptr;
}

// A valid test window wins over the runtime's. With neither, the result is an empty window whose
// valid is 0, which callers have to check.
quenmark::platform::NativeWindow CurrentNativeWindow() {
  {
    std::lock_guard lock(test_window_mutex);
    if (test_window.valid != 0) return test_window;
  }
  vantor::ui::Window* window = CurrentWindow();
  if (window == nullptr || window->sdl_window() == nullptr) return {};
  return quenmark::platform::MakeNativeWindow(quenmark::platform::HandleOfSdlWindow(window->sdl_window()));
}

void SetPresentationWindowForTest(quenmark::platform::NativeWindow window) {
  std::lock_guard lock(test_window_mutex);
  test_window = window;
}

// Returns false without running the function when there is no runtime or app context; otherwise
// the caller blocks until the UI thread has run it.
bool RunOnUiThread(std::function<void()> function) {
  vantor::Runtime* runtime = host::InstalledRuntime();
  if (runtime == nullptr || runtime->app_context() == nullptr) return false;
  return runtime->app_context()->CallInUIThreadSynchronous(std::move(function));
}

void AttachPresentation(const PPCContext* ctx) {
  host::IncidentEvent("swapchain-attach", "begin", "");
  const quenmark::platform::NativeWindow window = CurrentNativeWindow();
  if (window.valid == 0) StopInOrder(ctx, "present-window-missing", kFatal);
  // Stays false when no dispatcher is active, so that case takes the same fatal path as a failed
  // attach, with an empty report.
  bool attached = false;
  std::string report;
  if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
    const PresentOptions options = PresentOptionsOf(AppliedSettings());
    attached = dispatcher->Run(
        [window, options](Engine& engine, std::string& out) { return engine.Attach(window, out, options); }, report);
  }
  host::RecordJournal("native-present-attach",
                      fmt::format(R"("attached":{},"engine":{},{})", attached, host::JsonValueOrString(report),
                                  quenmark::platform::DescribeWindow(window)));
  host::IncidentEvent("swapchain-attach", attached ? "end" : "failed", report);
  if (!attached) {
    host::IncidentFatal("present-attach-failed", report);
    StopInOrder(ctx, "present-attach-failed", kFatal);
  }
  host::frame_completion::SetFramePoster(&PresentFrame);
  // Raised last: until then PresentFrame answers true without posting, so no present can reach an
  // engine that has no swapchain.
  host::Presentation().attached.store(true, std::memory_order_release);
}

void PostGammaRamp(const PPCContext* ctx, std::uint8_t* base, std::uint32_t device) {
  // The ramp is copied out of guest memory now, because the operation runs later and the title may
  // have rewritten its words by then. The shared pointer keeps the 768 words (1536 bytes) alive
  // until the operation is gone.
  auto ramp = std::make_shared<std::uint16_t[]>(768);
  for (std::uint32_t i = 0; i < 768; ++i) {
    ramp[i] = vantor::load_and_swap<std::uint16_t>(base + device + kGammaRamp + 2 * i);
  }
  const std::uint64_t post = host::Presentation().gamma_posts.fetch_add(1) + 1;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  const bool posted = dispatcher != nullptr && dispatcher->Post([ramp, post](Engine& engine, std::string& report) {
    std::uint16_t words[768];
    for (int i = 0; i < 768; ++i) words[i] = ramp[i];
    const bool ok = engine.SetGamma(words, report);
    // Only the first four ramps are journaled, and only with diagnostics on.
    if (DiagnosticsOn() && post <= 4) {
      host::RecordJournal("native-present-gamma",
                          fmt::format(R"("post":{},"engine":{})", post, host::JsonValueOrString(report)));
    }
    return ok;
  });
  // A missing dispatcher and a refused post are handled alike; an error inside SetGamma instead
  // comes back through the operation's own result.
  if (!posted) {
    RecordPostedFailure("Swap-gamma-ramp");
    StopInOrder(ctx, "Swap-gamma-ramp-post", kFatal);
  }
}

// Returns before staging has run. The operation writes record->slot later, so the slot means
// nothing to the caller yet; pass the same record on to PresentFrame, whose operation must run
// after this one.
std::shared_ptr<host::FramePresent> PostStageFront(const PPCContext* ctx, std::uint32_t front, std::uint64_t swap,
                                                   bool capture) {
  auto record = std::make_shared<host::FramePresent>();
  record->front = front;
  record->swap = swap;
  record->capture = capture;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  const bool posted = dispatcher != nullptr && dispatcher->Post([record](Engine& engine, std::string& report) {
    return engine.Stage(record->front, record->slot, report);
  });
  if (!posted) {
    RecordPostedFailure("Swap-stage-front");
    StopInOrder(ctx, "Swap-stage-front-post", kFatal);
  }
  return record;
}

std::uint64_t PresentCaptureCount() {
  // Read once and kept, so changing the variable later has no effect.
  static const std::uint64_t count = DiagnosticsOn() ? ReadUnsigned("VANTOR_NATIVE_PRESENT_CAPTURES") : 0;
  return count;
}

bool PresentFrame(const std::shared_ptr<host::FramePresent>& record) {
  if (!record || !PresentationAttached()) return true;
  const std::uint64_t post = host::Presentation().presents_posted.fetch_add(1) + 1;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher == nullptr) return false;
  // The UI layer's frame goes first; its result does not decide the present.
  ui::Layer::Instance().Deliver(*dispatcher);
  return dispatcher->Post([record, post](Engine& engine, std::string& report) {
    // With a count of 3, presents 1 to 3 are captured, and after that only those whose record asks
    // for it.
    const bool capture = post <= PresentCaptureCount() || record->capture;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    bool presented = false;
    const bool ok = engine.Present(static_cast<std::uint32_t>(record->slot), capture, pixels, width, height, report,
                                   &presented);
    // Present can succeed without showing a frame, so the size is noted only when both flags are
    // true, while NotePresent hears of every outcome.
    if (ok && presented) ui::Layer::Instance().NotePresentedSize(report);
    ui::Layer::Instance().NotePresent(ok, presented);
    const std::uint64_t done = host::Presentation().presents_done.fetch_add(1) + 1;
    // Captures and failures are journaled even with diagnostics off; with them on, the first eight
    // presents and every 300th are added.
    if (capture || !ok || (DiagnosticsOn() && (done <= 8 || done % 300 == 0))) {
      std::string file = R"("file":null,"sha256":null)";
      if (capture) WriteFrameFile(file, fmt::format("present-swap-{:04}-{}x{}.bgra", record->swap, width, height), pixels);
      host::RecordJournal("native-present-frame",
                          fmt::format(R"("present":{},"swap":{},"front":{},"engine":{},{})", done, record->swap,
                                      record->front, host::JsonValueOrString(report), file));
    }
    return ok;
  });
}

// Empty bytes, as from a capture that returned no pixels, write no file and give null members.
void WriteFrameFile(std::string& out, std::string_view name, const std::vector<std::uint8_t>& bytes) {
  out = bytes.empty() ? R"("file":null,"sha256":null)" : WriteFrameBytes(name, bytes.data(), bytes.size());
}



void CloseAfterSwaps(std::uint64_t swap) {
  static const std::uint64_t after = DiagnosticsOn() ? ReadUnsigned("VANTOR_NATIVE_CLOSE_AFTER_SWAPS") : 0;
  // Compares for equality, so the close request is made at that one swap and not repeated at later
  // ones.
  if (after == 0 || swap != after) return;
  const bool posted = quenmark::platform::RequestWindowClose(CurrentNativeWindow());
  host::RecordJournal("native-close-posted",
                      fmt::format(R"("swap":{},"posted":{},"message":"close-box")", swap, posted));
}

void PresentationStats(std::string& out) { out = host::PresentationCounts(); }

void FrameEndStats(DeviceOwner& owner, std::string& out) { out = owner.FrameEndCounts(); }

}  // namespace gpu
