#pragma once
// The presentation of the title's frames: attaching the backend to the game
// window once, the gamma ramp, staging the front buffer, presenting the staged
// frame after the UI layer, the frame captures and the developer switch that
// closes the window after a given swap. Everything reaches the backend as an
// operation posted to the engine owner thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/presentation/frame_present.h"
#include "platform/window.h"

struct PPCContext;
namespace vantor::ui {
class Window;
}

namespace gpu {

class DeviceOwner;

void AttachPresentation(const PPCContext* ctx);
void PostGammaRamp(const PPCContext* ctx, std::uint8_t* base, std::uint32_t device);
std::shared_ptr<host::FramePresent> PostStageFront(const PPCContext* ctx, std::uint32_t front, std::uint64_t swap,
                                                   bool capture);
// True when there is nothing to present; otherwise whether the present was posted.
bool PresentFrame(const std::shared_ptr<host::FramePresent>& record);

void PresentationStats(std::string& out);
void FrameEndStats(DeviceOwner& owner, std::string& out);
bool PresentationAttached();

vantor::ui::Window* CurrentWindow();
quenmark::platform::NativeWindow CurrentNativeWindow();
bool RunOnUiThread(std::function<void()> function);
// out: the "file" and "sha256" members naming the written capture.
void WriteFrameFile(std::string& out, std::string_view name, const std::vector<std::uint8_t>& bytes);
void CloseAfterSwaps(std::uint64_t swap);
// The first presents captured (VANTOR_NATIVE_PRESENT_CAPTURES, diagnostics only).
std::uint64_t PresentCaptureCount();

// Tests: the window the presentation attaches to in place of the runtime's.
void SetPresentationWindowForTest(quenmark::platform::NativeWindow window);

}  // namespace gpu
