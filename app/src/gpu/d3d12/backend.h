/*
 * Defines the abstract class through which the engine drives a graphics API, with the settings it
 * takes. Initialize receives a RenderMode, Attach receives PresentOptions, and Reconfigure
 * receives both, which ValidateReconfigure compares with the current mode. A picture reaches the
 * window through Attach, then Stage, which yields a slot, then Present, which takes one, until
 * Detach. Results come back through reference parameters, with the report string carrying the
 * details.
 */
#pragma once
// The interface between the renderer's engine and one graphics API, shared by
// the Direct3D 12 and Vulkan backends: 43 operations in a fixed slot order,
// each (where it can fail) answering a success flag and a one-line JSON report.
// Every operation runs on the engine owner thread, except DeviceName (any
// thread) and PrecompilePipeline (the pipeline compiler threads).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/d3d12/backend_records.h"
#include "gpu/host/draw_request.h"
#include "gpu/host/pipeline_desc.h"
#include "gpu/ui/ui_frame.h"

namespace vantor::thread {
// A forward declaration is enough because the event is only held through a shared_ptr here; code
// that creates one needs the full type.
class Event;
}
namespace quenmark::platform {
// Only passed by reference, so this header does not pull in the platform's window header.
struct NativeWindow;
}

namespace gpu {

class FailureChannel;

// The defaults lie within the limits of ValidateReconfigure. Its api and device cannot be changed
// by a reconfigure, only the scales and the sample count.
struct RenderMode {
  // Both limits are allowed and each axis is checked separately, so 1.0 by 2.0 passes while 4.5 or
  // NaN on either axis does not.
  float scale_x = 1.0f;  // 1.0 to 4.0
  float scale_y = 1.0f;
  // 0 stands for no multisampling; 1 is refused by ValidateReconfigure.
  std::int32_t msaa_samples = 0;  // 0, 2, 4 or 8
  // Compared as plain text on a reconfigure, so changing from empty to an adapter's name is
  // refused even if it is the adapter already in use.
  std::string device;             // adapter name; empty: the platform's default choice
  std::uint8_t api = 0;           // 0 Direct3D 12, 1 Vulkan
};

// The defaults pass every check in ValidateReconfigure. The Direct3D 12 Attach itself checks only
// the buffer count and the frame latency before it stores the options.
struct PresentOptions {
  bool vsync = true;
  // A request only: the Direct3D 12 attach report lists it separately from the tearing flag the
  // swap chain really has.
  bool allow_tearing = true;
  std::uint32_t buffers = 2;            // 2 or 3
  std::uint32_t max_frame_latency = 1;  // 1 to 3
  // From 0 to 1 on a reconfigure.
  float brightness = 0.5f;              // 0.5 leaves the image unchanged
  std::uint8_t present_effect = 0;      // 0 bilinear, 1 CAS, 2 FSR
  std::uint8_t swap_post_effect = 0;    // 0 none, 1 FXAA, 2 extreme FXAA
  // From 0 to 1 on a reconfigure.
  float cas_additional_sharpness = 0.0f;
  // From 0 to 2 on a reconfigure, a wider range than the CAS value above.
  float fsr_sharpness_reduction = 0.2f;
  std::uint32_t fsr_max_passes = 4;  // 1 to 4
};

// The check every Reconfigure request passes before anything changes.
bool ValidateReconfigure(const RenderMode& current, const RenderMode& requested, const PresentOptions& options);

using FrameEndEvent = std::shared_ptr<vantor::thread::Event>;

// Everything but the destructor is pure virtual, so a backend must implement each operation before
// it can be created. The trailing numbers give the slot order, so inserting or moving a function
// shifts all those after it.
class Backend {
 public:
  // Virtual, so that deleting a backend through this interface also runs the derived destructor.
  virtual ~Backend() = default;                                                               // 0
  virtual bool Initialize(std::string& report, const RenderMode& mode) = 0;                   // 1
  virtual std::string DeviceName() = 0;                                                       // 2
  virtual bool Release(std::string& report) = 0;                                              // 3
  virtual bool AttachFrontend(std::uint64_t session, std::string& report) = 0;                // 4
  virtual bool AdvanceFrontend(std::uint64_t session, std::string& report) = 0;               // 5
  virtual bool ReleaseFrontend(std::uint64_t session, std::string& report) = 0;               // 6
  virtual bool CreateSurface(const SurfaceDescription& description, std::string& report) = 0; // 7
  virtual bool DestroySurface(std::uint32_t key, std::string& report) = 0;                    // 8
  virtual bool EnsureSurface(const SurfaceDescription& description, std::string& report) = 0; // 9
  virtual bool Clear(const ClearRequest& request, std::uint64_t& sequence, std::string& report) = 0;  // 10
  virtual bool WaitIdle(std::string& report) = 0;                                                     // 11
  virtual bool WaitIdleWithoutSubmit(std::string& report) = 0;                                        // 12
  // The event is passed by value, so the backend can hold its own share and keep it alive after
  // the caller lets go.
  virtual bool CloseFrame(FrameEndEvent frame_end, std::uint64_t& target, std::string& report) = 0;   // 13
  // In the Direct3D 12 backend this is refused while a swap chain exists, so a change of window
  // needs Detach first.
  virtual bool Attach(const quenmark::platform::NativeWindow& window, std::string& report,
                      const PresentOptions& options) = 0;                                             // 14
  // The Direct3D 12 version also empties the stage slots, so a slot number obtained earlier no
  // longer leads to a picture.
  virtual bool Detach(std::string& report) = 0;                                                       // 15
  // The reference to an array fixes the length at compile time: a ramp without exactly 768 entries
  // does not compile.
  virtual bool SetGamma(const std::uint16_t (&ramp)[768], std::string& report) = 0;                   // 16
  virtual bool SetVsync(bool vsync, std::string& report) = 0;                                         // 17
  // Changes settings within the same API and device; a request for another of either does not pass
  // ValidateReconfigure.
  virtual bool Reconfigure(const RenderMode& mode, const PresentOptions& options, std::string& report) = 0;  // 18
  // The slot comes back signed but Present takes it unsigned, so check the success flag before
  // converting it.
  virtual bool Stage(std::uint32_t surface_key, std::int32_t& slot, std::string& report) = 0;         // 19
  virtual bool Present(std::uint32_t slot, bool capture, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                       std::uint32_t& height, std::string& report, bool* presented) = 0;              // 20
  virtual bool UploadUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height,
                               const std::vector<std::uint8_t>& rgba, std::string& report) = 0;       // 21
  virtual bool ReleaseUiTexture(std::uint32_t key, std::string& report) = 0;                          // 22
  // Takes the frame by value, so a caller that no longer needs it can move it in.
  virtual bool DrawUiFrame(UiFrame frame, std::string& report) = 0;                                   // 23
  virtual std::string TextureStats() = 0;                                                             // 24
  virtual bool ReleaseTexture(std::uint32_t key, std::string& report) = 0;                            // 25
  virtual bool ReleaseSampled(std::uint32_t guest_address, std::string& report) = 0;                  // 26
  virtual bool ReleaseRemaining(ReleaseList& remaining, std::string& report) = 0;                     // 27
  virtual bool Resolve(const ResolveRequest& request, std::uint64_t& sequence, std::string& report) = 0;  // 28
  virtual bool Draw(const DrawRequest& request, std::uint64_t& sequence, std::string& report) = 0;        // 29
  virtual std::string PipelineReport() = 0;                                                               // 30
  virtual std::vector<PipelineDesc> PipelineDescs() = 0;                                                  // 31
  virtual bool PreparePrecompile(std::string& report) = 0;                                                // 32
  // Runs on the compiler threads and may overlap work on the owner thread, so an implementation
  // must guard whatever state the two share.
  virtual bool PrecompilePipeline(const PipelineDesc& description, bool& present, std::string& report) = 0;  // 33
  virtual void PrepareBatch(const std::vector<DrawRequest>& batch) = 0;                                      // 34
  virtual bool PrefetchPipeline(const PipelineDesc& description) = 0;                                        // 35
  virtual std::string PipelineStats() = 0;                                                                   // 36
  virtual bool UploadTexture(const TextureUpload& upload, std::string& report) = 0;                          // 37
  virtual bool UploadBuffer(const BufferUpload& upload, std::string& report) = 0;                            // 38
  virtual bool ReleaseBuffer(std::uint64_t key, std::string& report) = 0;                                    // 39
  virtual bool ReadTexture(std::uint32_t key, std::vector<std::uint8_t>& bytes, std::uint32_t& width,
                           std::uint32_t& height, std::string& report) = 0;                                  // 40
  // A row's size in bytes is returned along with the format, so a reader can step through the rows
  // without deriving it from the width.
  virtual bool ReadSampled(std::uint32_t guest_address, std::uint32_t level, std::vector<std::uint8_t>& bytes,
                           std::uint32_t& format, std::uint32_t& width, std::uint32_t& height,
                           std::uint32_t& row_bytes, std::string& report) = 0;                                  // 41
  virtual bool ReadSurface(std::uint32_t surface_key, std::uint64_t after_fence, std::vector<std::uint8_t>& bytes,
                           std::uint32_t& width, std::uint32_t& height, std::string& report) = 0;            // 42
};

// The process-wide owner epoch shared by both backends: a successful
// Initialize takes the current value and advances it. 0 when exhausted.
std::uint64_t TakeOwnerEpoch();

}  // namespace gpu
