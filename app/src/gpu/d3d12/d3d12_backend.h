/*
 * Declares the object through which the engine drives Direct3D 12, while the device objects stay
 * behind an incomplete State type. Initialize creates the device, queue and fence and makes its
 * caller the owner thread. Uploads record into one open batch, which CloseFrame and WaitIdle
 * submit under a rising fence value; that value later decides when memory can be reused. A
 * frontend session can be attached between Initialize and Release, and Release refuses while it is
 * held. Operations that fail return false and give the cause as JSON in report.
 */
#pragma once
// The Direct3D 12 implementation of the backend interface. The object holds
// only its state record; every operation runs on the engine owner thread
// (except DeviceName and PrecompilePipeline, as the interface says).

#include <memory>
#include <string>

#include "gpu/d3d12/backend.h"

namespace gpu {
class FailureChannel;
}

namespace gpu::d3d12 {

// Left incomplete so that users of this header need none of the Direct3D headers.
struct State;

class Backend final : public gpu::Backend {
 public:
  // Only stores the channel, which may be null; no device exists until Initialize.
  explicit Backend(std::shared_ptr<FailureChannel> failures);
  // Release; a refused release ends the process (exit code 88).
  ~Backend() override;

  // Refused while an interface from an earlier call is held, even if that call failed partway;
  // Release must run in between.
  bool Initialize(std::string& report, const RenderMode& mode) override;
  std::string DeviceName() override;
  // A false result has two meanings: either the release was refused and the device objects are
  // kept, or all was released but the device was removed or the debug messages were not
  // acceptable. The report tells them apart.
  bool Release(std::string& report) override;
  // The session number must not be zero, and only one session can be attached at a time.
  bool AttachFrontend(std::uint64_t session, std::string& report) override;
  bool AdvanceFrontend(std::uint64_t session, std::string& report) override;
  bool ReleaseFrontend(std::uint64_t session, std::string& report) override;
  bool CreateSurface(const SurfaceDescription& description, std::string& report) override;
  bool DestroySurface(std::uint32_t key, std::string& report) override;
  bool EnsureSurface(const SurfaceDescription& description, std::string& report) override;
  bool Clear(const ClearRequest& request, std::uint64_t& sequence, std::string& report) override;
  bool WaitIdle(std::string& report) override;
  // Waits only for work already submitted; an open batch stays open and is not covered by the
  // result.
  bool WaitIdleWithoutSubmit(std::string& report) override;
  // On success target holds the fence value after which frame_end is set, and on refusal it is 0.
  bool CloseFrame(FrameEndEvent frame_end, std::uint64_t& target, std::string& report) override;
  bool Attach(const quenmark::platform::NativeWindow& window, std::string& report,
              const PresentOptions& options) override;
  bool Detach(std::string& report) override;
  bool SetGamma(const std::uint16_t (&ramp)[768], std::string& report) override;
  bool SetVsync(bool vsync, std::string& report) override;
  bool Reconfigure(const RenderMode& mode, const PresentOptions& options, std::string& report) override;
  bool Stage(std::uint32_t surface_key, std::int32_t& slot, std::string& report) override;
  bool Present(std::uint32_t slot, bool capture, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
               std::uint32_t& height, std::string& report, bool* presented) override;
  bool UploadUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& rgba, std::string& report) override;
  bool ReleaseUiTexture(std::uint32_t key, std::string& report) override;
  bool DrawUiFrame(UiFrame frame, std::string& report) override;
  std::string TextureStats() override;
  bool ReleaseTexture(std::uint32_t key, std::string& report) override;
  bool ReleaseSampled(std::uint32_t guest_address, std::string& report) override;
  bool ReleaseRemaining(ReleaseList& remaining, std::string& report) override;
  bool Resolve(const ResolveRequest& request, std::uint64_t& sequence, std::string& report) override;
  bool Draw(const DrawRequest& request, std::uint64_t& sequence, std::string& report) override;
  std::string PipelineReport() override;
  std::vector<PipelineDesc> PipelineDescs() override;
  bool PreparePrecompile(std::string& report) override;
  bool PrecompilePipeline(const PipelineDesc& description, bool& present, std::string& report) override;
  void PrepareBatch(const std::vector<DrawRequest>& batch) override;
  bool PrefetchPipeline(const PipelineDesc& description) override;
  std::string PipelineStats() override;
  bool UploadTexture(const TextureUpload& upload, std::string& report) override;
  bool UploadBuffer(const BufferUpload& upload, std::string& report) override;
  bool ReleaseBuffer(std::uint64_t key, std::string& report) override;
  bool ReadTexture(std::uint32_t key, std::vector<std::uint8_t>& bytes, std::uint32_t& width, std::uint32_t& height,
                   std::string& report) override;
  bool ReadSampled(std::uint32_t guest_address, std::uint32_t level, std::vector<std::uint8_t>& bytes,
                   std::uint32_t& format, std::uint32_t& width, std::uint32_t& height, std::uint32_t& row_bytes,
                   std::string& report) override;
  bool ReadSurface(std::uint32_t surface_key, std::uint64_t after_fence, std::vector<std::uint8_t>& bytes,
                   std::uint32_t& width, std::uint32_t& height, std::string& report) override;

  // The state record, for the backend's own tests and measurements.
  State& state() { return *state_; }

 private:
  // The destructor is defined in the source file because unique_ptr needs the complete State type
  // to delete it.
  std::unique_ptr<State> state_;
};

std::unique_ptr<gpu::Backend> CreateBackend(std::shared_ptr<FailureChannel> failures);

}  // namespace gpu::d3d12
