// The process-wide UI layer of the native renderer: the overlay the menus draw
// into, with one draw callback and a one-shot present callback that runs after
// the next presented frame.
#pragma once

#include <functional>
#include <mutex>

namespace gpu::ui {

class Layer {
 public:
  // The process-wide layer, made on first use.
  static Layer& Instance();

  // Replaces the present callback (an empty function clears it). The present
  // path takes it out once, after the next frame was presented, and runs it on
  // the presenting thread, so a callback runs at most once.
  void SetPresentCallback(std::function<void()> callback);
  // Replaces the draw callback (an empty function clears it).
  void SetDrawCallback(std::function<void()> callback);

  bool HasPresentCallback() const;
  bool HasDrawCallback() const;
  // Called by the present path after a frame was presented: runs the present
  // callback once, outside the layer's lock.
  void OnFramePresented();

 private:
  Layer() = default;

  mutable std::mutex mutex_;
  std::function<void()> present_callback_;
  bool present_callback_set_ = false;
  std::function<void()> draw_callback_;
};

}  // namespace gpu::ui
