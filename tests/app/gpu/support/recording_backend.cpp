/*
 * Stands in for a graphics device by writing down what it is asked and replying from a script
 * shared with the test. Most operations go through Slot, which lists the call, runs the test's
 * hook and then takes the next scripted answer; requests worth inspecting are copied into the
 * script first. The script's mutex is not recursive, so the helpers take it themselves and are
 * called without it held. The end of the code holds the factory installer, a gate for blocking
 * threads and a frame-completion environment on a plain thread.
 */
#include "recording_backend.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gpu/host/device_owner.h"
#include "gpu/host/engine.h"
#include "gpu/host/pipeline_keys.h"
#include "vantor/thread.h"

namespace gpu::testing {

// Answers queue up per name: after a false and then a true for "Clear", the first Clear fails, the
// second succeeds and the third gets the default. Slots that add a key need the full name, such as
// "ReleaseBuffer:5".
void BackendScript::Answer(const std::string& name, bool ok, std::string report) {
  std::lock_guard lock(mutex);
  answers[name].emplace_back(ok, std::move(report));
}

std::vector<std::string> BackendScript::Names() {
  std::lock_guard lock(mutex);
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.name);
  return names;
}

// Matches the whole name, so a recorded draw counts under "Draw:" plus its shader's name and not
// under "Draw".
std::size_t BackendScript::Count(const std::string& name) {
  std::lock_guard lock(mutex);
  std::size_t count = 0;
  for (const auto& call : calls) count += call.name == name ? 1 : 0;
  return count;
}

RecordingBackend::RecordingBackend(std::shared_ptr<BackendScript> script, std::uint8_t api)
    : script_(std::move(script)), api_(api) {}

RecordingBackend::~RecordingBackend() {
  std::lock_guard lock(script_->mutex);
  ++script_->destroyed;
}

// Takes the lock itself. Callers keep the request before they call Slot, so requests that are then
// answered with a failure are listed too.
template <typename T>
void RecordingBackend::Keep(std::vector<T>& list, const T& request) {
  std::lock_guard lock(script_->mutex);
  if (script_->record) list.push_back(request);
}

// The hook is copied under the lock and called after it is released, so it can block or call Names
// and Count without a deadlock. It runs even when recording is off.
void RecordingBackend::Note(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(script_->mutex);
    if (script_->record) script_->calls.push_back({name, vantor::thread::current_thread_system_id()});
    hook = script_->on_call;
  }
  if (hook) hook(name);
}

// The answer is looked up after Note returns, so the hook can still script the reply to the very
// call it is told about. Without a scripted answer, "Clear" reports {"Clear":true}.
bool RecordingBackend::Slot(const std::string& name, std::string& report) {
  Note(name);
  std::lock_guard lock(script_->mutex);
  auto found = script_->answers.find(name);
  if (found != script_->answers.end() && !found->second.empty()) {
    // The pair is moved out before pop_front destroys it. The emptied queue stays in the map,
    // hence the empty check above.
    auto [ok, text] = std::move(found->second.front());
    found->second.pop_front();
    report = std::move(text);
    return ok;
  }
  report = "{\"" + name + "\":true}";
  return true;
}

bool RecordingBackend::Initialize(std::string& report, const RenderMode&) { return Slot("Initialize", report); }
std::string RecordingBackend::DeviceName() { return api_ == 0 ? "recording-d3d12" : "recording-vulkan"; }
bool RecordingBackend::Release(std::string& report) { return Slot("Release", report); }
bool RecordingBackend::AttachFrontend(std::uint64_t, std::string& report) { return Slot("AttachFrontend", report); }
bool RecordingBackend::AdvanceFrontend(std::uint64_t, std::string& report) { return Slot("AdvanceFrontend", report); }
bool RecordingBackend::ReleaseFrontend(std::uint64_t, std::string& report) { return Slot("ReleaseFrontend", report); }
bool RecordingBackend::CreateSurface(const SurfaceDescription& description, std::string& report) {
  Keep(script_->created_surfaces, description);
  return Slot("CreateSurface", report);
}
// The key is written in decimal: surface 0x1000 is noted and scripted as "DestroySurface:4096".
bool RecordingBackend::DestroySurface(std::uint32_t key, std::string& report) {
  return Slot("DestroySurface:" + std::to_string(key), report);
}
bool RecordingBackend::EnsureSurface(const SurfaceDescription& description, std::string& report) {
  Keep(script_->ensured_surfaces, description);
  return Slot("EnsureSurface", report);
}
bool RecordingBackend::Clear(const ClearRequest& request, std::uint64_t& sequence, std::string& report) {
  Keep(script_->clears, request);
  sequence = 0;
  return Slot("Clear", report);
}
bool RecordingBackend::WaitIdle(std::string& report) { return Slot("WaitIdle", report); }
bool RecordingBackend::WaitIdleWithoutSubmit(std::string& report) { return Slot("WaitIdleWithoutSubmit", report); }
bool RecordingBackend::CloseFrame(FrameEndEvent frame_end, std::uint64_t& target, std::string& report) {
  target = 0;
  // Nothing runs on a device here: the frame's work is done once it is closed.
  const bool ok = Slot("CloseFrame", report);
  // The event is set only on success; a scripted failure leaves the frame's end unsignalled, and a
  // null event is skipped.
  if (ok && frame_end) frame_end->Set();
  return ok;
}
bool RecordingBackend::Attach(const quenmark::platform::NativeWindow&, std::string& report, const PresentOptions&) {
  return Slot("Attach", report);
}
bool RecordingBackend::Detach(std::string& report) { return Slot("Detach", report); }
bool RecordingBackend::SetGamma(const std::uint16_t (&)[768], std::string& report) { return Slot("SetGamma", report); }
bool RecordingBackend::SetVsync(bool, std::string& report) { return Slot("SetVsync", report); }
bool RecordingBackend::Reconfigure(const RenderMode&, const PresentOptions&, std::string& report) {
  return Slot("Reconfigure", report);
}
bool RecordingBackend::Stage(std::uint32_t, std::int32_t& slot, std::string& report) {
  // The slot stays -1 even when the answer is true; Present ignores the slot it is given.
  slot = -1;
  return Slot("Stage", report);
}
bool RecordingBackend::Present(std::uint32_t, bool capture, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                               std::uint32_t& height, std::string& report, bool* presented) {
  // Outputs are reset first, so a failed Present, or one without capture, leaves no pixels and a
  // zero size.
  pixels.clear();
  width = 0;
  height = 0;
  if (presented != nullptr) *presented = false;
  const bool ok = Slot("Present", report);
  bool shown;
  {
    // Read only after Slot has returned, because Slot takes the same lock; a change the hook makes
    // to the script therefore counts for this Present.
    std::lock_guard lock(script_->mutex);
    shown = script_->shown;
    if (ok && capture) {
      pixels = script_->present_pixels;
      width = script_->present_width;
      height = script_->present_height;
    }
  }
  if (ok && presented != nullptr) *presented = shown;
  return ok;
}
bool RecordingBackend::UploadUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint8_t>& rgba, std::string& report) {
  // The first four bytes are read, so rgba must hold at least one pixel; bytes 255, 0, 16, 128 are
  // noted as ff001080.
  NoteUi(fmt::format("upload {} {}x{} {:02x}", key, width, height, fmt::join(rgba.begin(), rgba.begin() + 4, "")));
  return Slot("UploadUiTexture", report);
}
bool RecordingBackend::ReleaseUiTexture(std::uint32_t key, std::string& report) {
  NoteUi(fmt::format("release {}", key));
  return Slot("ReleaseUiTexture", report);
}
bool RecordingBackend::DrawUiFrame(UiFrame frame, std::string& report) {
  NoteUi(fmt::format("frame {}", frame.draws.size()));
  return Slot("DrawUiFrame", report);
}
// Does not look at the record flag, so interface operations are kept even when other calls are
// not.
void RecordingBackend::NoteUi(std::string text) {
  std::lock_guard lock(script_->mutex);
  script_->ui.push_back(std::move(text));
}
std::string RecordingBackend::TextureStats() {
  // Uses Note and not Slot, so the call is listed but its reply cannot be scripted.
  Note("TextureStats");
  return R"({"textures":0})";
}
bool RecordingBackend::ReleaseTexture(std::uint32_t key, std::string& report) {
  return Slot("ReleaseTexture:" + std::to_string(key), report);
}
bool RecordingBackend::ReleaseSampled(std::uint32_t address, std::string& report) {
  return Slot("ReleaseSampled:" + std::to_string(address), report);
}
bool RecordingBackend::ReleaseRemaining(ReleaseList& remaining, std::string& report) {
  {
    // Copied before Slot, so the list is filled in even when the scripted answer is a failure.
    std::lock_guard lock(script_->mutex);
    remaining = script_->remaining;
  }
  return Slot("ReleaseRemaining", report);
}
bool RecordingBackend::Resolve(const ResolveRequest& request, std::uint64_t& sequence, std::string& report) {
  Keep(script_->resolves, request);
  sequence = 0;
  return Slot("Resolve", report);
}
bool RecordingBackend::Draw(const DrawRequest& request, std::uint64_t& sequence, std::string& report) {
  sequence = 0;
  const bool ok = Slot("Draw", report);
  // Runs for failed draws too, once the answer has been taken.
  if (script_->on_draw) script_->on_draw(request);
  std::lock_guard lock(script_->mutex);
  // The shader's name is added last, so hooks and scripted answers see plain "Draw" while the list
  // ends up with "Draw:" and the name.
  if (script_->record) script_->calls.back().name += ":" + request.vertex_shader.name;
  return ok;
}
std::string RecordingBackend::PipelineReport() {
  Note("PipelineReport");
  return "[]";
}
std::vector<PipelineDesc> RecordingBackend::PipelineDescs() {
  Note("PipelineDescs");
  return {};
}
bool RecordingBackend::PreparePrecompile(std::string& report) { return Slot("PreparePrecompile", report); }
bool RecordingBackend::PrecompilePipeline(const PipelineDesc& description, bool& present, std::string& report) {
  present = false;
  // A success lists two calls, the slot's name and then the description; a scripted failure lists
  // only the first.
  return Slot("PrecompilePipeline", report) && Described("precompiled", description);
}
void RecordingBackend::PrepareBatch(const std::vector<DrawRequest>& batch) {
  Note("PrepareBatch:" + std::to_string(batch.size()));
}
bool RecordingBackend::PrefetchPipeline(const PipelineDesc& description) {
  Note("PrefetchPipeline");
  return Described("prefetched", description);
}

// The line goes through Note, so it appears among the calls and reaches the hook. A null element
// list is written as 0 elements.
bool RecordingBackend::Described(const char* what, const PipelineDesc& d) {
  // "<what> <key> <vs>|<ps> kind <vs kind>/<ps kind> modules <0/1><0/1> elements <n> a2c <0/1>"
  Note(fmt::format("{} {:016x} {}|{} kind {}/{} modules {}{} elements {} a2c {}", what, HashPipelineDesc(d),
                   d.vertex_shader.name, d.pixel_shader.name, d.vertex_shader.package_kind,
                   d.pixel_shader.package_kind, d.vertex_shader.module ? 1 : 0, d.pixel_shader.module ? 1 : 0,
                   d.vertex_elements ? d.vertex_elements->size() : 0, d.state.alpha_to_coverage));
  return true;
}
std::string RecordingBackend::PipelineStats() {
  Note("PipelineStats");
  return R"("precompiled":0)";
}
bool RecordingBackend::UploadTexture(const TextureUpload& upload, std::string& report) {
  Keep(script_->texture_uploads, upload);
  return Slot("UploadTexture", report);
}
bool RecordingBackend::UploadBuffer(const BufferUpload& upload, std::string& report) {
  Keep(script_->buffer_uploads, upload);
  return Slot("UploadBuffer", report);
}
bool RecordingBackend::ReleaseBuffer(std::uint64_t key, std::string& report) {
  return Slot("ReleaseBuffer:" + std::to_string(key), report);
}
// The key is ignored: every texture reads back the same scripted image, which is filled in even if
// the answer is a failure.
bool RecordingBackend::ReadTexture(std::uint32_t, std::vector<std::uint8_t>& bytes, std::uint32_t& width,
                                   std::uint32_t& height, std::string& report) {
  {
    std::lock_guard lock(script_->mutex);
    bytes = script_->read_back;
    width = script_->read_width;
    height = script_->read_height;
  }
  return Slot("ReadTexture", report);
}
bool RecordingBackend::ReadSampled(std::uint32_t, std::uint32_t, std::vector<std::uint8_t>& bytes,
                                   std::uint32_t& format, std::uint32_t& width, std::uint32_t& height,
                                   std::uint32_t& row_bytes, std::string& report) {
  // No image can be scripted here; even a successful answer comes with empty bytes and zero sizes.
  bytes.clear();
  format = width = height = row_bytes = 0;
  return Slot("ReadSampled", report);
}
bool RecordingBackend::ReadSurface(std::uint32_t, std::uint64_t, std::vector<std::uint8_t>& bytes,
                                   std::uint32_t& width, std::uint32_t& height, std::string& report) {
  {
    std::lock_guard lock(script_->mutex);
    bytes = script_->read_back;
    width = script_->read_width;
    height = script_->read_height;
  }
  return Slot("ReadSurface", report);
}

// The factory and each backend share ownership of the script, so the test can still read it after
// the backends are gone, and backends for either API write to the same lists.
std::shared_ptr<BackendScript> InstallRecordingBackends() {
  auto script = std::make_shared<BackendScript>();
  SetBackendFactory([script](std::uint8_t api, std::shared_ptr<FailureChannel>) -> std::unique_ptr<Backend> {
    return std::make_unique<RecordingBackend>(script, api);
  });
  return script;
}

// The gate never closes again, so later waits return at once. Notifying after the lock is released
// lets a woken thread take it straight away.
void Gate::Open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  signal_.notify_all();
}

void Gate::Wait() {
  std::unique_lock lock(mutex_);
  // The condition covers both spurious wakeups and a gate opened before the wait began.
  signal_.wait(lock, [this] { return open_; });
}

bool Gate::IsOpen() {
  std::lock_guard lock(mutex_);
  return open_;
}

// The callbacks hold references to owner and thread, so both must outlive the returned
// environment.
host::frame_completion::Environment PublishingCompletion(DeviceOwner& owner, std::thread& thread) {
  host::frame_completion::Environment e;
  e.publish = [&owner](std::uint32_t fence) { return owner.CompleteFrameEnd(fence, nullptr); };
  e.posted_failure = [](std::string&) { return false; };
  e.start_thread = [&thread](std::function<int()> body, std::uint32_t& guest_thread) {
    // The thread object must not be joinable at this point, since assigning over a running thread
    // ends the process. The body's result is dropped.
    thread = std::thread(body);
    guest_thread = 7;
    return true;
  };
  e.join_thread = [&thread](std::uint32_t) {
    // The check makes a join harmless when no thread was started or it was already joined; the id
    // passed in is ignored.
    if (thread.joinable()) thread.join();
    return 0;
  };
  e.stop = [](const char*, std::uint32_t, std::uint32_t, int) { host::frame_completion::Close(); };
  return e;
}

}  // namespace gpu::testing
