// The process-wide UI layer of the native renderer. The interface code hands it
// textures and finished frames (through gpu::ui::ImmediateDrawer); every present
// delivers what changed since the previous delivery to the engine as texture
// uploads, texture releases and the new frame. It also holds the draw callback,
// run after every delivery to ask for the next interface frame, and the present
// callback, run once after the first frame that was really presented.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gpu/ui/ui_frame.h"

namespace gpu {
class Dispatcher;
}

namespace gpu::ui {

class Layer {
 public:
  // The program's layer (made on first use, destroyed at exit). Tests make
  // layers of their own.
  static Layer& Instance();

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Stores RGBA8 pixels (rows top to bottom, tightly packed) under a new id.
  // Ids start at 1 and are never reused, so a late release cannot remove a
  // newer texture.
  std::uint32_t AddTexture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels);
  // Forgets the texture; the engine is told at the next delivery when it had
  // received it. Unknown ids are ignored.
  void ReleaseTexture(std::uint32_t id);
  // The frame becomes the current frame, to be delivered once per engine.
  void SetFrame(UiFrame frame);
  // Replaces the draw callback (an empty function clears it).
  void SetDrawCallback(std::function<void()> callback);
  // Replaces the present callback (an empty function clears it); it runs once,
  // after the first present that succeeded and presented.
  void SetPresentCallback(std::function<void()> callback);
  // Called by the present operation after every present.
  void NotePresent(bool ok, bool presented);
  // Called with the report of a present that presented: notes its "size"
  // (both backends report the size of the image shown).
  void NotePresentedSize(std::string_view present_report);
  // The size of the last presented image: the menus' canvas, so that what they
  // draw and where the mouse lands agree with the screen even when the window's
  // size as SDL reports it is not the swapchain's. False before the first present.
  bool PresentedSize(std::uint32_t& width, std::uint32_t& height) const;
  // Forgets the engine delivered to, so the next delivery sends everything again.
  void ResetDelivery();
  // Posts what changed to the dispatcher's engine, then runs the draw
  // callback. False when a post was refused (the rest is not posted).
  bool Deliver(Dispatcher& dispatcher);

  // The current frame (none before the first drawer End).
  std::shared_ptr<const UiFrame> CurrentFrame() const;
  bool HasPresentCallback() const;
  bool HasDrawCallback() const;

 private:
  struct Texture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    bool uploaded = false;
  };

  // Declared in reverse order of destruction: the callbacks go first, then the
  // frame, the release list and the table.
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Texture> textures_;
  std::vector<std::uint32_t> pending_releases_;
  std::shared_ptr<const UiFrame> frame_;
  bool frame_delivered_ = true;
  const Dispatcher* delivered_to_ = nullptr;
  std::uint32_t next_id_ = 1;
  bool present_callback_set_ = false;
  std::function<void()> present_callback_;
  std::function<void()> draw_callback_;
  // Whether a refusal of each engine operation was logged (set on the engine
  // owner thread; the layer outlives the engines).
  std::atomic<bool> upload_logged_{false};
  std::atomic<bool> release_logged_{false};
  std::atomic<bool> frame_logged_{false};
  // Width in the high half, height in the low half; 0 before the first present.
  std::atomic<std::uint64_t> presented_size_{0};
};

}  // namespace gpu::ui
