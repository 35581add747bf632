// Opening, closing and saving of the controls screen, and its per-frame step.
#include <fmt/format.h>

#include "controls/key_text.h"
#include "menu/controls/controls.h"
#include "menu/texts.h"

namespace quenmark::menu {
namespace {
// Opens and closes the screen, saves changes and drives it once per frame. Update runs the
// deferred action, takes a fresh device snapshot, drops a transfer that no longer holds, advances
// a running capture and refreshes the readouts. A finished capture becomes a changed copy of the
// settings that goes through Autosave, which replaces config_ only after a successful save. Build
// runs whenever the shown state has changed.
constexpr const char* kEvents[] = {"click", "keydown", "mouseover", "focus"};
// Focus does not bubble, so the scroll-into-view listener sits in the capture
// phase; the other three bubble up to the document.
bool CapturePhase(const char* event) { return std::string_view(event) == "focus"; }
constexpr double kRestThreshold = 0.35;
constexpr double kAxisCapture = 0.55;

std::optional<controls::CaptureInput> PadInput(const controls::Device& device) {
  const controls::Reading& r = device.reading;
  if (r.buttons != 0) {
    // Keeps the lowest set bit, so several buttons pressed at once give one binding: 0x0C becomes
    // 0x04. Buttons win over axes.
    const uint16_t lowest = static_cast<uint16_t>(r.buttons & (~r.buttons + 1u));
    return controls::CaptureInput{{controls::kPadButton, lowest, 1}, {}};
  }
  for (int32_t axis = 0; axis < 6; ++axis) {
    const double value = r.axes[static_cast<size_t>(axis)];
    // The limit itself does not count: 0.55 is ignored, 0.6 gives direction 1 and -0.6 gives -1.
    if (device.has_axis[static_cast<size_t>(axis)] && (value > kAxisCapture || value < -kAxisCapture)) {
      return controls::CaptureInput{{controls::kPadAxis, axis, value > 0 ? 1 : -1}, {}};
    }
  }
  return std::nullopt;
}
}  // namespace

// The menu layer closes the screen before destroying it.
Controls::~Controls() = default;

bool Controls::Open(Rml::Context* context, controls::Config config, SaveCallback save, std::function<void()> close,
                    std::string menu_key, bool setup) {
  // Must come first, because it clears the context and the callbacks that are set below.
  Close();
  context_ = context;
  config_.version = config.version;
  for (size_t i = 0; i < controls::kPlayerCount; ++i) config_.players[i] = std::move(config.players[i]);
  save_ = std::move(save);
  close_ = std::move(close);
  menu_key_ = std::move(menu_key);
  inventory_ = controls::DeviceMonitor::Get().Snapshot();
  player_ = 0;
  page_ = kPageDevice;
  if (!context_) return false;
  document_ = context_->LoadDocument("controls.rml");
  if (!document_) return false;
  document_->SetClass("setup", setup);
  for (const char* event : kEvents) document_->AddEventListener(event, this, CapturePhase(event));
  Build("device-category");
  document_->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document, Rml::ScrollFlag::Auto);
  // Showing the document with this flag moves the focus to the document itself, so the focus set
  // by Build has to be set again.
  if (Rml::Element* entry = document_->GetElementById("device-category")) entry->Focus(false);
  return true;
}

void Controls::Close() {
  controls::DeviceMonitor::Get().StopRumbleTest();
  // Drops an action still waiting, so it cannot run on a closed screen or on the next one opened.
  pending_action_ = nullptr;
  capture_.Reset();
  held_keys_.clear();
  held_buttons_ = 0;
  mouse_origin_set_ = false;
  pending_modifier_.clear();
  rebuild_after_capture_ = false;
  test_running_ = false;
  if (document_) {
    // The phase must be the same as when the listener was added, or RmlUi does not find it.
    for (const char* event : kEvents) document_->RemoveEventListener(event, this, CapturePhase(event));
    document_->Close();
  }
  document_ = nullptr;
  context_ = nullptr;
  save_ = nullptr;
  close_ = nullptr;
  status_.clear();
}

bool Controls::Autosave(controls::Config candidate, const std::string& focus) {
  // Validation comes before saving, so the callback gets only valid settings. On failure config_
  // keeps its old values and the rebuild shows them again.
  if (!controls::Validate(candidate) || !save_ || !save_(candidate)) {
    status_ = TextForKey("save-failed");
    Build(focus);
    return false;
  }
  config_.version = candidate.version;
  for (size_t i = 0; i < controls::kPlayerCount; ++i) config_.players[i] = std::move(candidate.players[i]);
  status_.clear();
  Build(focus);
  return true;
}

const controls::Device* Controls::SelectedDevice() const {
  if (!inventory_) return nullptr;
  return controls::ResolveDevice(config_, player_, *inventory_);
}

bool Controls::TransferStillHolds(const controls::Inventory& snapshot) const {
  const controls::Device* entry = snapshot.Find(transfer_device_);
  // A new generation alone ends the transfer, even if the device is still there. The holder's
  // range is tested before it is used as an index.
  return entry && entry->instance == transfer_instance_ && snapshot.generation == transfer_generation_ &&
         transfer_holder_ >= 0 && transfer_holder_ < static_cast<int32_t>(controls::kPlayerCount) &&
         config_.players[static_cast<size_t>(transfer_holder_)].device == transfer_device_;
}

void Controls::Update(bool active) {
  // The action is moved out before it runs, so it may close the screen or defer another action
  // without destroying itself. The document is tested only afterwards for the same reason.
  if (std::function<void()> action = std::exchange(pending_action_, nullptr)) action();
  if (!document_) return;
  controls::DeviceMonitor& monitor = controls::DeviceMonitor::Get();
  if (!active) {
    monitor.StopRumbleTest();
    // Releases may not arrive while inactive, and a key left in the set would block later
    // captures.
    held_keys_.clear();
    held_buttons_ = 0;
  }
  std::shared_ptr<const controls::Inventory> fresh = monitor.Snapshot();
  const bool changed = !inventory_ || fresh->generation != inventory_->generation;
  inventory_ = std::move(fresh);
  if (changed) {
    if (capture_.state != controls::KeyCapture::kIdle) {
      // A rebuild would replace the markup in the middle of a capture, so StepCapture does it
      // afterwards.
      rebuild_after_capture_ = true;
    } else {
      Build("");
    }
  }
  if (page_ == kPageTransfer && !TransferStillHolds(*inventory_)) {
    page_ = kPageDevice;
    transfer_device_.clear();
    status_ = TextForKey("c-device-changed");
    Build("device-category");
  }
  if (capture_.state != controls::KeyCapture::kIdle) StepCapture(active);
  const bool testing = !monitor.TestDevice().empty();
  // Compares with the last frame, so the page is rebuilt only when a test starts or ends.
  if (testing != test_running_) {
    test_running_ = testing;
    if (!testing) status_.clear();
    Build("");
  }
  UpdateReadouts();
}

void Controls::StepCapture(bool active) {
  const controls::Device* target = inventory_->Find(capture_.target.device);
  // There is no return after the cancel: the steps below still have to collect the result and
  // update the display.
  if (!target || !active || target->instance != capture_.target.instance) capture_.Cancel();
  bool released = active && held_keys_.empty() && held_buttons_ == 0;
  // Every pad must be at rest, not only the target.
  for (const controls::Device& device : inventory_->devices) {
    if (!device.keyboard && !device.reading.IsAtRest(kRestThreshold)) released = false;
  }
  std::optional<controls::CaptureInput> input;
  // Keyboard targets get their input through Capture instead.
  if (target && !target->keyboard && capture_.state == controls::KeyCapture::kListening) input = PadInput(*target);
  const bool was_listening = capture_.state == controls::KeyCapture::kListening;
  const bool was_running = capture_.state != controls::KeyCapture::kIdle;
  capture_.Step(released, input);
  if (was_listening != (capture_.state == controls::KeyCapture::kListening) ||
      was_running != (capture_.state != controls::KeyCapture::kIdle)) {
    UpdateHints(pad_hints_);
  }
  if (std::optional<controls::CaptureResult> result = capture_.TakeResult()) {
    const controls::CaptureTarget t = capture_.target;
    if (result->outcome == controls::kCaptureCancelled) {
      // An empty status after Escape, a message when the device is gone.
      status_ = target ? std::string() : std::string(TextForKey("c-device-changed"));
    } else if (t.player < controls::kPlayerCount && t.binding < controls::kBindingCount) {
      const bool cleared = result->outcome == controls::kCaptureCleared;
      controls::Config candidate = config_;
      controls::Player& p = candidate.players[t.player];
      if (t.keyboard) {
        controls::SetKey(p, t.binding, t.slot, cleared ? std::string() : result->input.key);
      } else {
        // A pad binding has one source, so the slot matters only for keys.
        p.pad[t.binding] = cleared ? controls::PadSource{} : result->input.pad;
      }
      // Returns the focus to the button of the binding, for example "bind-3-1" for binding 3, slot
      // 1.
      Autosave(std::move(candidate), fmt::format("bind-{}-{}", t.binding, t.slot));
    }
    ShowCaptureState();
  }
  // Makes up for the rebuild that Update postponed.
  if (capture_.state == controls::KeyCapture::kIdle && rebuild_after_capture_) {
    rebuild_after_capture_ = false;
    Build("");
  }
}

}  // namespace quenmark::menu
