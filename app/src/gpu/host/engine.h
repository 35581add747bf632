#pragma once
// The front of exactly one backend. Every engine operation runs on the engine
// owner thread (DeviceName, PrefetchPipeline and PrecompilePipeline also run
// beside it). The engine adds four things to the backend: the refusal order
// (a latched failure first, a missing backend second), incident records of the
// first device creation, frame submission and present, the checks of overlay
// textures and frames, and two composite operations (the idle wait after a
// failure and the release of everything that remains).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu/d3d12/backend.h"

namespace gpu {

class FailureChannel;

// Creates the backend of an API (0 Direct3D 12, 1 Vulkan) holding the engine's
// failure channel; none for an API this build cannot create.
using BackendFactory = std::function<std::unique_ptr<Backend>(std::uint8_t api, std::shared_ptr<FailureChannel>)>;
// Installs the process-wide backend factory (the backends, or a test's). Until
// one is installed every API answers "native-backend-unavailable".
void SetBackendFactory(BackendFactory factory);

// "d3d12", "vulkan" or "unknown".
const char* BackendKindName(std::uint8_t api);

class Engine {
 public:
  explicit Engine(std::shared_ptr<FailureChannel> failures);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Replaces the report with the failure refusal and answers true when a failure is latched.
  bool RefuseIfFailed(std::string& report);

  bool Initialize(std::string& report, const RenderMode& mode);
  std::string DeviceName();
  bool Release(std::string& report);
  bool AttachFrontend(std::uint64_t session, std::string& report);
  bool AdvanceFrontend(std::uint64_t session, std::string& report);
  bool ReleaseFrontend(std::uint64_t session, std::string& report);
  bool CreateSurface(const SurfaceDescription& description, std::string& report);
  bool DestroySurface(std::uint32_t key, std::string& report);
  bool EnsureSurface(const SurfaceDescription& description, std::string& report);
  bool Clear(const ClearRequest& request, std::uint64_t& sequence, std::string& report);
  bool WaitIdle(std::string& report);
  bool CloseFrame(FrameEndEvent frame_end, std::uint64_t& target, std::string& report);
  bool Attach(const quenmark::platform::NativeWindow& window, std::string& report, const PresentOptions& options);
  bool Detach(std::string& report);
  bool SetGamma(const std::uint16_t (&ramp)[768], std::string& report);
  bool SetVsync(bool vsync, std::string& report);
  bool Reconfigure(const RenderMode& mode, const PresentOptions& options, std::string& report);
  bool Stage(std::uint32_t surface_key, std::int32_t& slot, std::string& report);
  bool Present(std::uint32_t slot, bool capture, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
               std::uint32_t& height, std::string& report, bool* presented = nullptr);
  bool UploadUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& rgba, std::string& report);
  bool ReleaseUiTexture(std::uint32_t key, std::string& report);
  bool DrawUiFrame(UiFrame frame, std::string& report);
  std::string TextureStats();
  bool ReleaseTexture(std::uint32_t key, std::string& report);
  bool ReleaseSampled(std::uint32_t guest_address, std::string& report);
  bool ReleaseAll(std::string& report);
  bool Resolve(const ResolveRequest& request, std::uint64_t& sequence, std::string& report);
  bool Draw(const DrawRequest& request, std::uint64_t& sequence, std::string& report);
  std::string PipelineReport();
  std::vector<PipelineDesc> PipelineDescs();
  bool PreparePrecompile(std::string& report);
  bool PrecompilePipeline(const PipelineDesc& description, bool& present, std::string& report);
  void PrepareBatch(const std::vector<DrawRequest>& batch, std::string& report);
  bool PrefetchPipeline(const PipelineDesc& description);
  std::string PipelineStats();
  bool UploadTexture(const TextureUpload& upload, std::string& report);
  bool UploadBuffer(const BufferUpload& upload, std::string& report);
  bool ReleaseBuffer(std::uint64_t key, std::string& report);
  bool ReadTexture(std::uint32_t key, std::vector<std::uint8_t>& bytes, std::uint32_t& width, std::uint32_t& height,
                   std::string& report);
  bool ReadSampled(std::uint32_t guest_address, std::uint32_t level, std::vector<std::uint8_t>& bytes,
                   std::uint32_t& format, std::uint32_t& width, std::uint32_t& height, std::uint32_t& row_bytes,
                   std::string& report);
  bool ReadSurface(std::uint32_t surface_key, std::uint64_t after_fence, std::vector<std::uint8_t>& bytes,
                   std::uint32_t& width, std::uint32_t& height, std::string& report);

  std::uint8_t Api() const { return api_; }
  bool HasBackend() const { return backend_ != nullptr; }
  const std::shared_ptr<FailureChannel>& Failures() const { return failures_; }

 private:
  void ReportCreateFailure(const std::string& report);
  std::shared_ptr<FailureChannel> failures_;
  std::unique_ptr<Backend> backend_;
  std::uint8_t api_ = 0;
  bool first_frame_submit_pending_ = true;
  bool first_native_present_pending_ = true;
};

}  // namespace gpu
