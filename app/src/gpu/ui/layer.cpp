#include "gpu/ui/layer.h"

#include <utility>

namespace gpu::ui {

Layer& Layer::Instance() {
  static Layer layer;
  return layer;
}

void Layer::SetPresentCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  present_callback_ = std::move(callback);
  present_callback_set_ = static_cast<bool>(present_callback_);
}

void Layer::SetDrawCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  draw_callback_ = std::move(callback);
}

bool Layer::HasPresentCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_callback_set_;
}

bool Layer::HasDrawCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(draw_callback_);
}

void Layer::OnFramePresented() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = std::move(present_callback_);
    present_callback_ = nullptr;
    present_callback_set_ = false;
  }
  if (callback) callback();
}

}  // namespace gpu::ui
