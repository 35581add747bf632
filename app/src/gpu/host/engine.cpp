/*
 * Forwards engine calls to a single backend and reports problems as a false result with a JSON
 * text. Initialize obtains the backend from the installed factory; until it succeeds in doing so,
 * calls that need a backend answer with a fixed "not initialized" report or an empty value. Calls
 * such as Draw, Clear, the uploads and the reads first ask the shared failure channel and refuse
 * once a failure is latched. Frontend sessions, Detach, SetVsync and the releases other than
 * DestroySurface skip that question and still reach the backend. Frame submission and present also
 * leave incident records, with two flags marking the first of each.
 */
#include "gpu/host/engine.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "gpu/host/failure_channel.h"
#include "gpu/host/outside.h"

namespace gpu {
namespace {

constexpr const char* kNotInitialized = R"({"reason":"native-backend-not-initialized"})";

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

BackendFactory& Factory() {
  static BackendFactory factory;
  return factory;
}

// Returns false so that it can stand as the other arm of the conditional in the forwarding
// methods.
bool NotInitialized(std::string& report) {
  report = kNotInitialized;
  return false;
}

bool FiniteNonNegative(float value) { return std::isfinite(value) && value >= 0.0f; }

// Keys 3 and 7 give "3,7"; an empty list gives an empty text, which the caller's brackets turn
// into a valid empty array.
template <typename Key>
std::string JoinKeys(const std::vector<Key>& keys) {
  std::string text;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(keys[i]);
  }
  return text;
}

// Releases every key in order; the first refusal becomes the report
// {"released":false,"<member>":<key>,"engine":<backend report>}.
template <typename Key, typename ReleaseOne>
bool ReleaseEach(const std::vector<Key>& keys, const char* member, std::string& report, ReleaseOne release) {
  // Collects the backend's text for one key at a time, so the caller's report stays untouched
  // unless a release is refused. Keys after the refused one are not tried, and those already
  // released stay released.
  std::string working;
  for (const Key key : keys) {
    if (!release(key, working)) {
      // The backend's text goes in without quotes, so it has to be a JSON value itself. Doubled
      // braces print as single ones: in the closing run of three, the first ends the placeholder
      // and the other two print one brace.
      report = fmt::format(R"({{"released":false,"{}":{},"engine":{}}})", member, key, working);
      return false;
    }
  }
  return true;
}

}  // namespace

// Affects later Initialize calls on engines that have no backend yet; an engine that already has
// one keeps it.
void SetBackendFactory(BackendFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factory() = std::move(factory);
}

const char* BackendKindName(std::uint8_t api) {
  switch (api) {
    case 0: return "d3d12";
    case 1: return "vulkan";
    default: return "unknown";
  }
}

Engine::Engine(std::shared_ptr<FailureChannel> failures) : failures_(std::move(failures)) {}

Engine::~Engine() {
  // The backend was given the same failure channel, so it is torn down while the engine still
  // holds its own reference.
  backend_.reset();
  failures_.reset();
}

bool Engine::RefuseIfFailed(std::string& report) {
  // An engine built without a channel never refuses here. When the answer is false the report is
  // left as it was.
  if (!failures_ || !failures_->Failed()) return false;
  report = failures_->Refusal();
  return true;
}

bool Engine::Initialize(std::string& report, const RenderMode& mode) {
  const std::uint8_t kind = mode.api;
  const char* name = BackendKindName(kind);
  host::IncidentEvent("device-create", "begin", name);
  host::IncidentMetadata("backend_active", name);
  // A backend stays in place even when its own Initialize fails, so a repeated call initializes
  // the same object again and does not go back to the factory.
  if (!backend_) {
    api_ = kind;
    if (kind == 0 || kind == 1) {
      BackendFactory factory;
      {
        std::lock_guard lock(FactoryMutex());
        // Copied under the lock and called outside it, so a slow device creation does not block
        // SetBackendFactory, and a factory that calls it does not deadlock.
        factory = Factory();
      }
      // Calling an empty std::function would throw; skipping it leads to the unavailable report
      // below.
      if (factory) backend_ = factory(kind, failures_);
    }
    // Reached for an unknown API number, for no installed factory and for a factory that returned
    // null; the report is the same for the three.
    if (!backend_) {
      report = fmt::format(R"({{"operation":"native-backend-unavailable","api":"{}","readiness_criteria_met":false}})",
                           name);
      ReportCreateFailure(report);
      return false;
    }
  }
  const bool ok = backend_->Initialize(report, mode);
  host::IncidentEvent("device-create", ok ? "end" : "failed", report);
  if (!ok) ReportCreateFailure(report);
  return ok;
}

void Engine::ReportCreateFailure(const std::string& report) {
  // A candidate that another backend may replace leaves only the event.
  if (failures_ && failures_->IncidentReportDeferred()) return;
  host::IncidentFatal("device-create", report);
}

std::string Engine::DeviceName() { return backend_ ? backend_->DeviceName() : std::string(); }

bool Engine::Release(std::string& report) {
  // Having nothing to release counts as success here, unlike in the other release calls, which
  // answer "not initialized". The backend object itself is kept after a release.
  if (!backend_) {
    report = R"({"released":true,"backend":null})";
    return true;
  }
  return backend_->Release(report);
}

bool Engine::AttachFrontend(std::uint64_t session, std::string& report) {
  return backend_ ? backend_->AttachFrontend(session, report) : NotInitialized(report);
}

bool Engine::AdvanceFrontend(std::uint64_t session, std::string& report) {
  return backend_ ? backend_->AdvanceFrontend(session, report) : NotInitialized(report);
}

bool Engine::ReleaseFrontend(std::uint64_t session, std::string& report) {
  return backend_ ? backend_->ReleaseFrontend(session, report) : NotInitialized(report);
}

bool Engine::CreateSurface(const SurfaceDescription& description, std::string& report) {
  // Asked before the backend check so that a latched failure is the reason reported, even when
  // there is no backend either. The methods below that start with this line follow the same order.
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->CreateSurface(description, report) : NotInitialized(report);
}

bool Engine::DestroySurface(std::uint32_t key, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->DestroySurface(key, report) : NotInitialized(report);
}

bool Engine::EnsureSurface(const SurfaceDescription& description, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->EnsureSurface(description, report) : NotInitialized(report);
}

bool Engine::Clear(const ClearRequest& request, std::uint64_t& sequence, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->Clear(request, sequence, report) : NotInitialized(report);
}

bool Engine::WaitIdle(std::string& report) {
  // Comes before the failure check because both waits below need a backend.
  if (!backend_) return NotInitialized(report);
  if (!failures_ || !failures_->Failed()) return backend_->WaitIdle(report);
  std::string submitted;
  // After a failure, work already submitted is still waited for, but nothing new is submitted. The
  // call returns false however that wait ends.
  backend_->WaitIdleWithoutSubmit(submitted);
  // The insertion starts with a comma and goes one character before the end, so the refusal must
  // be an object with at least one member and nothing after its brace. {"reason":"x"} becomes
  // {"reason":"x","submitted_work_idle":null} when the wait left no text.
  report = failures_->Refusal();
  // Insert the submitted-work state just before the refusal's closing brace.
  report.insert(report.size() - 1, ",\"submitted_work_idle\":" + (submitted.empty() ? std::string("null") : submitted));
  return false;
}

bool Engine::CloseFrame(FrameEndEvent frame_end, std::uint64_t& target, std::string& report) {
  if (RefuseIfFailed(report)) return false;  // the frame end is released with the argument
  // Read once so that the begin and end records agree. A refusal above returns earlier and leaves
  // the flag set for the next call.
  const bool first = first_frame_submit_pending_;
  if (first) host::IncidentEvent("first-frame-submit", "begin", "");
  bool ok = false;
  if (backend_) {
    ok = backend_->CloseFrame(std::move(frame_end), target, report);
  } else {
    NotInitialized(report);
  }
  if (first) host::IncidentEvent("first-frame-submit", ok ? "end" : "failed", report);
  // Cleared after one attempt whether it worked or not, whereas the present flag below can stay
  // set over several calls.
  first_frame_submit_pending_ = false;
  // Applies to any failed frame, not just the first, and also to a missing backend.
  if (!ok) host::IncidentFatal("frame-submit", report);
  return ok;
}

bool Engine::Attach(const quenmark::platform::NativeWindow& window, std::string& report,
                    const PresentOptions& options) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->Attach(window, report, options) : NotInitialized(report);
}

// Does not ask about a latched failure, so the backend can still be detached from its window after
// one.
bool Engine::Detach(std::string& report) { return backend_ ? backend_->Detach(report) : NotInitialized(report); }

bool Engine::SetGamma(const std::uint16_t (&ramp)[768], std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->SetGamma(ramp, report) : NotInitialized(report);
}

bool Engine::SetVsync(bool vsync, std::string& report) {
  return backend_ ? backend_->SetVsync(vsync, report) : NotInitialized(report);
}

bool Engine::Reconfigure(const RenderMode& mode, const PresentOptions& options, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->Reconfigure(mode, options, report) : NotInitialized(report);
}

bool Engine::Stage(std::uint32_t surface_key, std::int32_t& slot, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->Stage(surface_key, slot, report) : NotInitialized(report);
}

bool Engine::Present(std::uint32_t slot, bool capture, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                     std::uint32_t& height, std::string& report, bool* presented) {
  // Set before any return, so a refused call also leaves a defined value.
  if (presented != nullptr) *presented = false;
  if (RefuseIfFailed(report)) return false;
  const bool first = first_native_present_pending_;
  if (first) host::IncidentEvent("first-native-present", "begin", "");
  // Separate from ok because the backend can succeed without having shown anything.
  bool shown = false;
  bool ok = false;
  if (backend_) {
    ok = backend_->Present(slot, capture, pixels, width, height, report, &shown);
  } else {
    NotInitialized(report);
  }
  host::IncidentProgress(host::kLaneGpu);
  if (first) {
    // A call that succeeds without showing leaves the flag set. If the first present shows nothing
    // and the second does, the records read begin, begin, end.
    if (!ok) {
      host::IncidentEvent("first-native-present", "failed", report);
      first_native_present_pending_ = false;
    } else if (shown) {
      host::IncidentEvent("first-native-present", "end", report);
      first_native_present_pending_ = false;
    }
  }
  if (!ok) host::IncidentFatal("native-present", report);
  if (presented != nullptr) *presented = ok && shown;
  return ok;
}

bool Engine::UploadUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height,
                             const std::vector<std::uint8_t>& rgba, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  // The size limits are tested first and the product is taken in 64 bits, so it cannot overflow:
  // the largest texture needs 8192 * 8192 * 4 = 268435456 bytes. A 256 by 128 texture must come
  // with exactly 131072 bytes.
  const bool valid = width <= 8192 && height <= 8192 && key != 0 && width != 0 && height != 0 &&
                     rgba.size() == std::uint64_t{width} * height * 4;
  if (!valid) {
    report = fmt::format(
        R"({{"uploaded":false,"reason":"native-ui-texture-description","key":{},"size":[{},{}],"bytes":{}}})", key,
        width, height, rgba.size());
    return false;
  }
  return backend_ ? backend_->UploadUiTexture(key, width, height, rgba, report) : NotInitialized(report);
}

bool Engine::ReleaseUiTexture(std::uint32_t key, std::string& report) {
  return backend_ ? backend_->ReleaseUiTexture(key, report) : NotInitialized(report);
}

// Checks the whole frame before handing it on, so one bad draw refuses the frame with that draw's
// index and the backend sees none of it. A latched failure is not asked about here.
bool Engine::DrawUiFrame(UiFrame frame, std::string& report) {
  const auto refuse = [&report](const char* reason, std::size_t draw) {
    report = fmt::format(R"({{"set":false,"reason":"{}","draw":{}}})", reason, draw);
    return false;
  };
  if (!FiniteNonNegative(frame.canvas[0]) || !FiniteNonNegative(frame.canvas[1])) {
    // No draw is at fault here, so the index is a plain 0.
    return refuse("native-ui-frame-space", 0);
  }
  const std::uint64_t index_count = frame.indices.size();
  const std::int64_t vertex_count = static_cast<std::int64_t>(frame.vertices.size());
  for (std::size_t i = 0; i < frame.draws.size(); ++i) {
    const UiDraw& draw = frame.draws[i];
    if (draw.scissor) {
      // Rectangles are checked only where the draw uses them, and only for being finite; negative
      // values pass.
      for (const float value : draw.scissor_rect) {
        if (!std::isfinite(value)) return refuse("native-ui-frame-scissor", i);
      }
    }
    // Written as a subtraction so that a huge count cannot wrap a sum, and the first test keeps
    // the subtraction from going below zero. With 6 indices, a draw from 3 may use 3 but not 4,
    // and an empty draw from 6 passes.
    if (draw.first_index > index_count || draw.index_count > index_count - draw.first_index) {
      return refuse("native-ui-frame-indices", i);
    }
    for (std::uint64_t n = 0; n < draw.index_count; ++n) {
      // Signed 64-bit arithmetic makes a negative result visible: offset -2 with index 1 gives -1
      // and is refused. The range check above keeps the index read inside the list.
      const std::int64_t vertex = std::int64_t{draw.vertex_offset} + frame.indices[draw.first_index + n];
      if (vertex < 0 || vertex >= vertex_count) return refuse("native-ui-frame-vertices", i);
    }
  }
  return backend_ ? backend_->DrawUiFrame(std::move(frame), report) : NotInitialized(report);
}

// Answers with an empty JSON object when there is no backend, as PipelineReport answers with an
// empty array, so the text still parses.
std::string Engine::TextureStats() { return backend_ ? backend_->TextureStats() : std::string("{}"); }

bool Engine::ReleaseTexture(std::uint32_t key, std::string& report) {
  return backend_ ? backend_->ReleaseTexture(key, report) : NotInitialized(report);
}

bool Engine::ReleaseSampled(std::uint32_t guest_address, std::string& report) {
  return backend_ ? backend_->ReleaseSampled(guest_address, report) : NotInitialized(report);
}

bool Engine::ReleaseAll(std::string& report) {
  if (!backend_) return NotInitialized(report);
  ReleaseList remaining;
  if (!backend_->ReleaseRemaining(remaining, report)) return false;
  Backend& backend = *backend_;
  // Calls the backend directly and not the engine's own DestroySurface, which would refuse after a
  // latched failure. The chain stops at the first refusal, so the groups after it are not touched
  // and the report names the key that failed.
  if (!ReleaseEach(remaining.surfaces, "surface", report,
                   [&](std::uint32_t key, std::string& out) { return backend.DestroySurface(key, out); }) ||
      !ReleaseEach(remaining.textures, "texture", report,
                   [&](std::uint32_t key, std::string& out) { return backend.ReleaseTexture(key, out); }) ||
      !ReleaseEach(remaining.sampled, "sampled", report,
                   [&](std::uint32_t address, std::string& out) { return backend.ReleaseSampled(address, out); }) ||
      !ReleaseEach(remaining.buffers, "buffer", report,
                   [&](std::uint64_t key, std::string& out) { return backend.ReleaseBuffer(key, out); })) {
    return false;
  }
  std::string idle;
  // Waits after the releases, and the counts are read after the wait. If the wait fails, the
  // result is false although the resources were released.
  const bool idle_ok = backend_->WaitIdle(idle);
  const std::string counts = backend_->TextureStats();
  // Surfaces and textures are listed by key, sampled textures and buffers only as totals: surfaces
  // 3 and 7 with five sampled textures give "surfaces":[3,7] and "sampled":5. Empty texts become
  // null to keep the report valid JSON.
  report = fmt::format(
      R"({{"released":{},"surfaces":[{}],"textures":[{}],"sampled":{},"buffers":{},"idle":{},"counts":{}}})", idle_ok,
      JoinKeys(remaining.surfaces), JoinKeys(remaining.textures), remaining.sampled.size(), remaining.buffers.size(),
      idle.empty() ? "null" : idle, counts.empty() ? "null" : counts);
  return idle_ok;
}

bool Engine::Resolve(const ResolveRequest& request, std::uint64_t& sequence, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->Resolve(request, sequence, report) : NotInitialized(report);
}

bool Engine::Draw(const DrawRequest& request, std::uint64_t& sequence, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->Draw(request, sequence, report) : NotInitialized(report);
}

std::string Engine::PipelineReport() { return backend_ ? backend_->PipelineReport() : std::string("[]"); }

std::vector<PipelineDesc> Engine::PipelineDescs() {
  return backend_ ? backend_->PipelineDescs() : std::vector<PipelineDesc>();
}

bool Engine::PreparePrecompile(std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->PreparePrecompile(report) : NotInitialized(report);
}

bool Engine::PrecompilePipeline(const PipelineDesc& description, bool& present, std::string& report) {
  // Cleared first so that the caller reads a defined value even without a backend.
  present = false;
  return backend_ ? backend_->PrecompilePipeline(description, present, report) : NotInitialized(report);
}

void Engine::PrepareBatch(const std::vector<DrawRequest>& batch, std::string&) {
  // There is no result to return, so a batch that cannot be prepared is dropped without a word;
  // the unnamed report argument is never written.
  if (!backend_ || (failures_ && failures_->Failed())) return;
  backend_->PrepareBatch(batch);
}

bool Engine::PrefetchPipeline(const PipelineDesc& description) {
  return backend_ ? backend_->PrefetchPipeline(description) : false;
}

std::string Engine::PipelineStats() { return backend_ ? backend_->PipelineStats() : std::string(); }

bool Engine::UploadTexture(const TextureUpload& upload, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->UploadTexture(upload, report) : NotInitialized(report);
}

bool Engine::UploadBuffer(const BufferUpload& upload, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->UploadBuffer(upload, report) : NotInitialized(report);
}

// Goes through after a latched failure, unlike UploadBuffer, so buffers can still be given back.
bool Engine::ReleaseBuffer(std::uint64_t key, std::string& report) {
  return backend_ ? backend_->ReleaseBuffer(key, report) : NotInitialized(report);
}

bool Engine::ReadTexture(std::uint32_t key, std::vector<std::uint8_t>& bytes, std::uint32_t& width,
                         std::uint32_t& height, std::string& report) {
  // A refusal leaves the bytes and the size as the caller passed them, so they mean nothing unless
  // the call returns true. The same holds for the two reads below.
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->ReadTexture(key, bytes, width, height, report) : NotInitialized(report);
}

bool Engine::ReadSampled(std::uint32_t guest_address, std::uint32_t level, std::vector<std::uint8_t>& bytes,
                         std::uint32_t& format, std::uint32_t& width, std::uint32_t& height, std::uint32_t& row_bytes,
                         std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->ReadSampled(guest_address, level, bytes, format, width, height, row_bytes, report)
                  : NotInitialized(report);
}

bool Engine::ReadSurface(std::uint32_t surface_key, std::uint64_t after_fence, std::vector<std::uint8_t>& bytes,
                         std::uint32_t& width, std::uint32_t& height, std::string& report) {
  if (RefuseIfFailed(report)) return false;
  return backend_ ? backend_->ReadSurface(surface_key, after_fence, bytes, width, height, report)
                  : NotInitialized(report);
}

}  // namespace gpu
