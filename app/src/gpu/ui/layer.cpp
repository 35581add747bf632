/*
 * Keeps the interface's textures and current frame under one mutex and turns their changes into
 * work for an engine. AddTexture, ReleaseTexture and SetFrame touch only this state; Deliver
 * collects the difference under the lock and posts it after unlocking. The uploaded flags, the
 * pending releases and frame_delivered_ describe what the dispatcher in delivered_to_ was sent, so
 * a change of dispatcher resets them together. The presented size stays outside the mutex, as one
 * atomic word.
 */
#include "gpu/ui/layer.h"

#include <spdlog/logger.h>

#include <atomic>
#include <charconv>
#include <string>
#include <utility>

#include "gpu/host/core_log.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"

namespace gpu::ui {
namespace {

// One warning per operation kind for the life of the layer: a refused
// interface operation leaves the renderer running without that texture or frame.
void Logged(std::atomic<bool>& flag, const char* operation, const std::string& report) {
  // exchange tests and sets in one step, so of two failures at the same moment just one gets past.
  // The flag is spent even when there is no logger.
  if (flag.exchange(true)) return;
  if (auto* logger = host::CoreLogger()) logger->warn("[quenmark] UI layer: {} failed: {}", operation, report);
}

// What one upload needs, copied under the lock. The shared pixels stay alive when ReleaseTexture
// erases the table entry before the posted operation has run.
struct Upload {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
};

}  // namespace

Layer& Layer::Instance() {
  static Layer layer;
  return layer;
}

std::uint32_t Layer::AddTexture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  std::lock_guard lock(mutex_);
  const std::uint32_t id = next_id_++;
  // The table keeps the pixels after the upload, because another engine may need them again.
  textures_.emplace(id, Texture{width, height, std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)),
                                false});
  return id;
}

void Layer::ReleaseTexture(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  const auto it = textures_.find(id);
  if (it == textures_.end()) return;
  // A texture added and released between two deliveries was not handed over, so no release is
  // queued for it.
  if (it->second.uploaded) pending_releases_.push_back(id);
  textures_.erase(it);
}

void Layer::SetFrame(UiFrame frame) {
  // The allocation happens before the lock is taken. A second frame set before the next delivery
  // replaces the first, which is then not drawn.
  auto shared = std::make_shared<const UiFrame>(std::move(frame));
  std::lock_guard lock(mutex_);
  frame_ = std::move(shared);
  frame_delivered_ = false;
}

void Layer::SetDrawCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  draw_callback_ = std::move(callback);
}

void Layer::SetPresentCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  present_callback_ = std::move(callback);
  present_callback_set_ = static_cast<bool>(present_callback_);
}

std::shared_ptr<const UiFrame> Layer::CurrentFrame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

bool Layer::HasPresentCallback() const {
  std::lock_guard lock(mutex_);
  return present_callback_set_;
}

bool Layer::HasDrawCallback() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(draw_callback_);
}

void Layer::NotePresent(bool ok, bool presented) {
  if (!ok || !presented) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    if (!present_callback_set_) return;
    // Moved out and cleared under the lock but called after it: the mutex is not recursive, so a
    // callback that sets the next present callback would otherwise deadlock.
    callback = std::move(present_callback_);
    present_callback_ = nullptr;
    present_callback_set_ = false;
  }
  if (callback) callback();
}

void Layer::NotePresentedSize(std::string_view present_report) {
  constexpr std::string_view kSize = R"("size":[)";
  const std::size_t at = present_report.find(kSize);
  if (at == std::string_view::npos) return;
  const char* end = present_report.data() + present_report.size();
  std::uint32_t width = 0, height = 0;
  const auto [after_width, width_error] = std::from_chars(present_report.data() + at + kSize.size(), end, width);
  // from_chars skips no spaces, so the comma must follow the width directly: "size":[1280,720]
  // gives 1280 and 720. On a mismatch the earlier size stays.
  if (width_error != std::errc{} || after_width == end || *after_width != ',') return;
  if (std::from_chars(after_width + 1, end, height).ec != std::errc{} || width == 0 || height == 0) return;
  // One word keeps the pair consistent for readers: 1280 by 720 becomes 0x00000500000002D0. Zero
  // sizes were refused above, so 0 can mean that nothing was presented.
  presented_size_.store(std::uint64_t{width} << 32 | height, std::memory_order_relaxed);
}

bool Layer::PresentedSize(std::uint32_t& width, std::uint32_t& height) const {
  const std::uint64_t size = presented_size_.load(std::memory_order_relaxed);
  if (size == 0) return false;
  width = static_cast<std::uint32_t>(size >> 32);
  height = static_cast<std::uint32_t>(size);
  return true;
}

void Layer::ResetDelivery() {
  std::lock_guard lock(mutex_);
  // Deliver compares addresses, and a new dispatcher may get the address of a destroyed one;
  // without this reset it would pass for the old one.
  delivered_to_ = nullptr;
}

bool Layer::Deliver(Dispatcher& dispatcher) {
  std::vector<Upload> uploads;
  std::vector<std::uint32_t> releases;
  std::shared_ptr<const UiFrame> frame;
  std::function<void()> draw_callback;
  {
    std::lock_guard lock(mutex_);
    if (delivered_to_ != &dispatcher) {
      // A new engine receives every live texture and the current frame again;
      // what the old engine was to release is not its business.
      delivered_to_ = &dispatcher;
      for (auto& [id, texture] : textures_) texture.uploaded = false;
      pending_releases_.clear();
      frame_delivered_ = frame_ == nullptr;
    }
    for (auto& [id, texture] : textures_) {
      if (texture.uploaded) continue;
      uploads.push_back(Upload{id, texture.width, texture.height, texture.pixels});
      // Marked while still locked, so a ReleaseTexture that comes before the post queues its
      // release for a later delivery.
      texture.uploaded = true;
    }
    releases.swap(pending_releases_);
    if (!frame_delivered_) frame = frame_;
    frame_delivered_ = true;
    draw_callback = draw_callback_;
  }

  // Uploads are posted ahead of the frame that may use them. The lambda lets a refused post end
  // the posting while the draw callback below still runs.
  const bool posted = [&] {
    for (Upload& upload : uploads) {
      const bool accepted = dispatcher.Post([this, upload = std::move(upload)](Engine& engine, std::string& report) {
        if (!engine.UploadUiTexture(upload.id, upload.width, upload.height, *upload.pixels, report)) {
          Logged(upload_logged_, "upload", report);
        }
        return true;
      });
      if (!accepted) return false;
    }
    for (const std::uint32_t id : releases) {
      const bool accepted = dispatcher.Post([this, id](Engine& engine, std::string& report) {
        if (!engine.ReleaseUiTexture(id, report)) Logged(release_logged_, "release", report);
        return true;
      });
      if (!accepted) return false;
    }
    if (frame) {
      const bool accepted = dispatcher.Post([this, frame = std::move(frame)](Engine& engine, std::string& report) {
        if (!engine.DrawUiFrame(*frame, report)) Logged(frame_logged_, "frame", report);
        return true;
      });
      if (!accepted) return false;
    }
    return true;
  }();
  // Called without the lock, so the callback may itself add textures or set the next frame.
  if (draw_callback) draw_callback();
  return posted;
}

}  // namespace gpu::ui
