#pragma once
// A backend for tests: every slot records its call (with the calling thread)
// and answers as scripted, so the engine and the dispatcher can be tested
// without a graphics device.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/d3d12/backend.h"
#include "gpu/host/frame_completion.h"

namespace gpu::testing {

struct Call {
  std::string name;  // the slot's name; draws add ":" and the vertex shader's name
  std::uint32_t thread = 0;
};

// Shared between the test and every backend the factory creates.
struct BackendScript {
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<SurfaceDescription> created_surfaces;  // CreateSurface's requests, in order
  std::vector<BufferUpload> buffer_uploads;          // UploadBuffer's jobs, in order
  std::vector<SurfaceDescription> ensured_surfaces;  // EnsureSurface's requests, in order
  std::vector<ClearRequest> clears;                  // Clear's requests, in order
  std::vector<ResolveRequest> resolves;              // Resolve's requests, in order
  std::vector<TextureUpload> texture_uploads;        // UploadTexture's jobs, in order
  // The image ReadTexture and ReadSurface answer (RGBA8 texels).
  std::vector<std::uint8_t> read_back;
  std::uint32_t read_width = 0, read_height = 0;
  // Interface operations in order: "upload <key> <width>x<height> <first pixel in hex>", "release <key>",
  // "frame <draw count>".
  std::vector<std::string> ui;
  // Scripted answers per slot name, taken in order; without one a slot answers
  // true with {"<name>":true}.
  std::map<std::string, std::deque<std::pair<bool, std::string>>> answers;
  ReleaseList remaining;
  bool shown = true;  // what Present reports as shown
  // The image a capturing Present answers (BGRA8 rows).
  std::vector<std::uint8_t> present_pixels;
  std::uint32_t present_width = 0, present_height = 0;
  // Called at the start of every slot, outside the script lock (tests block here).
  std::function<void(const std::string& name)> on_call;
  // Called with every drawn request, outside the script lock.
  std::function<void(const DrawRequest& request)> on_draw;
  int destroyed = 0;
  bool record = true;  // false: calls are answered but not kept (long benchmark runs)

  void Answer(const std::string& name, bool ok, std::string report);
  std::vector<std::string> Names();
  std::size_t Count(const std::string& name);
};

class RecordingBackend final : public Backend {
 public:
  RecordingBackend(std::shared_ptr<BackendScript> script, std::uint8_t api);
  ~RecordingBackend() override;

  bool Initialize(std::string& report, const RenderMode& mode) override;
  std::string DeviceName() override;
  bool Release(std::string& report) override;
  bool AttachFrontend(std::uint64_t session, std::string& report) override;
  bool AdvanceFrontend(std::uint64_t session, std::string& report) override;
  bool ReleaseFrontend(std::uint64_t session, std::string& report) override;
  bool CreateSurface(const SurfaceDescription& description, std::string& report) override;
  bool DestroySurface(std::uint32_t key, std::string& report) override;
  bool EnsureSurface(const SurfaceDescription& description, std::string& report) override;
  bool Clear(const ClearRequest& request, std::uint64_t& sequence, std::string& report) override;
  bool WaitIdle(std::string& report) override;
  bool WaitIdleWithoutSubmit(std::string& report) override;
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
  bool ReadTexture(std::uint32_t key, std::vector<std::uint8_t>& bytes, std::uint32_t& width,
                   std::uint32_t& height, std::string& report) override;
  bool ReadSampled(std::uint32_t guest_address, std::uint32_t level, std::vector<std::uint8_t>& bytes,
                   std::uint32_t& format, std::uint32_t& width, std::uint32_t& height, std::uint32_t& row_bytes,
                   std::string& report) override;
  bool ReadSurface(std::uint32_t surface_key, std::uint64_t after_fence, std::vector<std::uint8_t>& bytes,
                   std::uint32_t& width, std::uint32_t& height, std::string& report) override;

 private:
  bool Slot(const std::string& name, std::string& report);
  // Notes a pipeline description's facts as one call; answers true.
  bool Described(const char* what, const PipelineDesc& description);
  void Note(const std::string& name);
  // Keeps a request in one of the script's lists (while recording).
  template <typename T>
  void Keep(std::vector<T>& list, const T& request);
  void NoteUi(std::string text);

  std::shared_ptr<BackendScript> script_;
  std::uint8_t api_;
};

// Makes the engine create recording backends for both APIs.
std::shared_ptr<BackendScript> InstallRecordingBackends();

}  // namespace gpu::testing
namespace gpu {
class DeviceOwner;
}
namespace gpu::testing {

// A frame-completion thread on a plain thread that publishes each completed
// frame through the owner; the thread is joined into `thread` at the end.
host::frame_completion::Environment PublishingCompletion(DeviceOwner& owner, std::thread& thread);

// A one-shot gate for tests: Wait blocks until Open.
class Gate {
 public:
  void Open();
  void Wait();
  bool IsOpen();

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool open_ = false;
};

}  // namespace gpu::testing
