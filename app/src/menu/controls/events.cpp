// Events and commands of the controls screen. Events store one deferred
// action; the per-frame step runs it outside RmlUi's dispatch.
#include <cmath>

#include <fmt/format.h>

#include "menu/controls/controls.h"
#include "menu/texts.h"

namespace quenmark::menu {
namespace {
// Identify passes this as both rumble strengths, so its pulse does not depend on the player's own
// rumble_low and rumble_high.
constexpr double kIdentifyStrength = 0.35;
constexpr int32_t kIdentifyMs = 250;
constexpr int32_t kRumbleTestMs = 5000;

// Walks up from element, which itself counts as inside. A null container gives false, because the
// loop ends before a null element could be compared with it.
bool Inside(Rml::Element* element, Rml::Element* container) {
  for (; element; element = element->GetParentNode()) {
    if (element == container) return true;
  }
  return false;
}
// Cuts at the first dash only, so "minus-deadzone-0" gives "deadzone-0", the key that Adjust
// expects. An id without a dash comes back whole.
std::string IdSuffix(const std::string& id) {
  const size_t dash = id.find('-');
  return dash == std::string::npos ? id : id.substr(dash + 1);
}
}  // namespace

// Resolves the target to its nearest ancestor with a command attribute, then queues the matching
// action. The lambdas capture copied strings and numbers, not element pointers, so they do not
// depend on the element still existing when they run.
void Controls::ProcessEvent(Rml::Event& event) {
  // While an input is being captured, the event is swallowed here, so the key being bound cannot
  // also navigate or press a button.
  if (capture_.state != controls::KeyCapture::kIdle) {
    event.StopImmediatePropagation();
    return;
  }
  Rml::Element* acting = event.GetTargetElement();
  if (!acting || !document_) return;
  // The walk also stops at the document, so Escape and the page keys work when no command element
  // has the focus. Running out of parents means the target is not under this document.
  while (acting != document_ && !acting->HasAttribute("command")) {
    acting = acting->GetParentNode();
    if (!acting) return;
  }
  const std::string& type = event.GetType();
  if (type == "mouseover") {
    // Hovering moves the focus, so mouse and keyboard act on the same button.
    if (acting->GetTagName() == "button" && !acting->HasAttribute("disabled")) acting->Focus(false);
    return;
  }
  if (type == "focus") {
    acting->ScrollIntoView(Rml::ScrollIntoViewOptions(Rml::ScrollAlignment::Nearest, Rml::ScrollAlignment::Nearest,
                                                      Rml::ScrollBehavior::Instant, Rml::ScrollParentage::All));
    return;
  }
  // Comes after the focus branch: a disabled element still scrolls into view but queues no action.
  if (acting->HasAttribute("disabled")) return;
  const std::string command = acting->GetAttribute<Rml::String>("command", "");
  const int32_t index = acting->GetAttribute<int>("index", 0);
  const int32_t slot = acting->GetAttribute<int>("slot", 0);
  if (type == "keydown") {
    const int key = event.GetParameter<int>("key_identifier", 0);
    if (key == Rml::Input::KI_ESCAPE) {
      // Worked out now, while the element that received the key is known; the deferred Back only
      // gets the answer.
      const bool inside_detail = Inside(acting, document_->GetElementById("controls-detail"));
      Defer([this, inside_detail] { Back(inside_detail); });
      event.StopPropagation();
    } else if (key == Rml::Input::KI_PRIOR || key == Rml::Input::KI_NEXT) {
      const int32_t step = key == Rml::Input::KI_PRIOR ? -1 : 1;
      // The sum may leave the range of players. Page Up on player 0 sends -1, which SelectPlayer
      // wraps to 3.
      Defer([this, step] { RunCommand("player", static_cast<int32_t>(player_) + step, 0); });
      event.StopPropagation();
    } else if (key == Rml::Input::KI_RIGHT && Inside(acting, document_->GetElementById("controls-sidebar"))) {
      // Right treats the sidebar entry's index as a page number, whatever its command attribute
      // says.
      Defer([this, index] { RunCommand("page", index, 0); });
      event.StopPropagation();
    } else if ((key == Rml::Input::KI_LEFT || key == Rml::Input::KI_RIGHT) && command == "adjust") {
      // The direction comes from the key, not from the button: Right on "minus-rumble-0" still
      // raises "rumble-0" by one step.
      const std::string suffix = IdSuffix(acting->GetId());
      const int32_t step = key == Rml::Input::KI_LEFT ? -1 : 1;
      Defer([this, suffix, step] { Adjust(suffix, step); });
      event.StopPropagation();
    }
    return;
  }
  if (type == "click") {
    if (command == "adjust") {
      const std::string suffix = IdSuffix(acting->GetId());
      // For a click the step is the button's index attribute, which NumberRow sets to -1 or 1.
      Defer([this, suffix, index] { Adjust(suffix, index); });
    } else {
      Defer([this, command, index, slot] { RunCommand(command, index, slot); });
    }
  }
}

// Goes back one level at a time: from the restore and transfer pages to the device page, from the
// detail pane to the sidebar, and from the sidebar out of the screen.
void Controls::Back(bool inside_detail) {
  if (page_ == kPageRestore || page_ == kPageTransfer) {
    page_ = kPageDevice;
    Build("device-category");
  } else if (inside_detail) {
    FocusCategory();
  } else {
    RunCommand("close", 0, 0);
  }
}

void Controls::RunCommand(const std::string& command, int32_t index, int32_t slot) {
  // ProcessEvent tests this when the event arrives. This test covers the moment the deferred
  // action runs, when a capture may have begun.
  if (capture_.state != controls::KeyCapture::kIdle) return;
  controls::DeviceMonitor& monitor = controls::DeviceMonitor::Get();
  if (command == "page") {
    monitor.StopRumbleTest();
    page_ = static_cast<uint32_t>(index);
    status_.clear();
    Build(page_ == kPageRestore ? "restore-cancel" : "");
    FocusDetail();
  } else if (command == "close") {
    if (close_) {
      // Close sets close_ to null. Calling through a copy keeps the running function alive if the
      // callback closes this screen.
      std::function<void()> copy = close_;
      copy();
    }
  } else if (command == "mouse" || command == "deadzones") {
    // Edits go into a copy that is handed to Autosave, so config_ is not changed here before the
    // save. The other editing methods follow the same pattern.
    controls::Config candidate = config_;
    controls::Player& p = candidate.players[player_];
    if (command == "mouse") {
      p.mouse = !p.mouse;
    } else {
      p.deadzones = !p.deadzones;
    }
    Autosave(std::move(candidate), "");
  } else if (command == "player") {
    SelectPlayer(index);
  } else if (command == "bind") {
    StartBinding(index, slot);
  } else if (command == "device") {
    ChooseDevice(index);
  } else if (command == "transfer") {
    ConfirmTransfer();
  } else if (command == "restore") {
    // A restore is accepted only from its confirmation page, so a queued command that runs after
    // the page has changed does nothing.
    if (page_ == kPageRestore) Restore();
  } else if (command == "identify") {
    // Identify indexes the device list without a check of its own, so a null inventory or an index
    // out of range must be stopped here.
    if (inventory_ && index >= 0 && static_cast<size_t>(index) < inventory_->devices.size()) Identify(index);
  } else if (command == "rumble") {
    RumbleTest();
  }
}

// Keeps the current page if it suits the new player's device. Otherwise it falls back to the
// device page, as with a keyboard on the deadzones page or a device without rumble on the rumble
// page.
void Controls::SelectPlayer(int32_t index) {
  controls::DeviceMonitor::Get().StopRumbleTest();
  // The % operator keeps the sign of its left side, hence the added 4: -1 becomes 3, and 4 becomes
  // 0.
  player_ = static_cast<size_t>(((index % 4) + 4) % 4);
  const controls::Device* device = SelectedDevice();
  if (!device || page_ == kPageRestore || page_ == kPageTransfer || (page_ == kPageDeadzones && device->keyboard) ||
      (page_ == kPageRumble && !device->rumble)) {
    page_ = kPageDevice;
  }
  status_.clear();
  Build(page_ == kPageDevice ? "device-category" : "");
}

void Controls::Restore() {
  controls::DeviceMonitor::Get().StopRumble();
  controls::Config candidate = config_;
  controls::ResetPlayer(candidate.players[player_]);
  // A failed save leaves the player on the restore page with nothing rebuilt here.
  if (!Autosave(std::move(candidate), "")) return;
  if (SelectedDevice()) {
    page_ = kPageButtons;
    // The id that MappingRows gives to the first slot of binding 0.
    Build("bind-0-0");
  } else {
    page_ = kPageDevice;
    Build("device-category");
  }
}

void Controls::Identify(int32_t index) {
  const controls::Device& entry = inventory_->devices[static_cast<size_t>(index)];
  const bool started =
      controls::DeviceMonitor::Get().TestRumble(entry.id, kIdentifyStrength, kIdentifyStrength, kIdentifyMs);
  status_ = TextForKey(started ? "c-identifying" : "c-rumble-failed");
  Build(fmt::format("identify-{}", index));
}

// Acts as a toggle: a running test is stopped, otherwise one starts with the player's own
// strengths. Without a device only the rebuild happens.
void Controls::RumbleTest() {
  controls::DeviceMonitor& monitor = controls::DeviceMonitor::Get();
  if (!monitor.TestDevice().empty()) {
    monitor.StopRumbleTest();
    status_.clear();
  } else if (const controls::Device* device = SelectedDevice()) {
    const controls::Player& p = config_.players[player_];
    const bool started = monitor.TestRumble(device->id, p.rumble_low, p.rumble_high, kRumbleTestMs);
    status_ = TextForKey(started ? "c-testing" : "c-rumble-failed");
  }
  Build("rumble-test");
}

// Changes one setting by whole hundredths. The key selects the field and its limits; a deadzone or
// rumble key whose last digit is out of range changes and saves nothing.
void Controls::Adjust(const std::string& key, int32_t step) {
  if (!SelectedDevice()) return;
  controls::Config candidate = config_;
  controls::Player& p = candidate.players[player_];
  double* value = nullptr;
  double lowest = 0, highest = 0;
  const bool rumble = key.size() >= 7 && key.rfind("rumble-", 0) == 0;
  // Strengths stay fixed while a test runs, which matches the disabled buttons in NumberRow.
  if (rumble && !controls::DeviceMonitor::Get().TestDevice().empty()) return;
  if (key.size() > 8 && key.rfind("deadzone-", 0) == 0) {
    double* fields[] = {&p.left_stick, &p.right_stick, &p.left_trigger, &p.right_trigger};
    const char last = key.back();
    // This also rejects a bare "deadzone-", whose last character is the dash, before the digit is
    // used as an array index.
    if (last < '0' || last > '3') return;
    value = fields[last - '0'];
    highest = 0.95;
  } else if (key == "sensitivity") {
    value = &p.sensitivity;
    lowest = 0.01;
    highest = 10;
  } else if (rumble) {
    if (key.back() != '0' && key.back() != '1') return;
    value = key.back() == '0' ? &p.rumble_low : &p.rumble_high;
    highest = 1;
  }
  // Rounding to whole hundredths stops floating-point error from building up over many steps: 0.35
  // with step 1 becomes 36 / 100. A sensitivity of 0.01 with step -1 rounds to 0 and is clamped
  // back to 0.01.
  if (value) *value = std::clamp(std::round(*value * 100 + step) / 100, lowest, highest);
  Autosave(std::move(candidate), (step < 0 ? "minus-" : "plus-") + key);
}

// An index of -2 means automatic choice, any other negative index means no device, and the rest
// are positions in the displayed inventory.
void Controls::ChooseDevice(int32_t index) {
  controls::DeviceMonitor& monitor = controls::DeviceMonitor::Get();
  monitor.StopRumbleTest();
  if (index == -2 || index < 0) {
    if (index == -2) {
      for (size_t n = 0; n < controls::kPlayerCount; ++n) {
        // Only one player may be on "auto", so the request is dropped if another player already
        // has it.
        if (n != player_ && config_.players[n].device == "auto") return;
      }
    }
    controls::Config candidate = config_;
    candidate.version = 1;
    controls::AssignDevice(candidate, player_, index == -2 ? "auto" : "", "");
    Autosave(std::move(candidate), "device-category");
    return;
  }
  if (!inventory_ || static_cast<size_t>(index) >= inventory_->devices.size()) return;
  const controls::Device chosen = inventory_->devices[static_cast<size_t>(index)];
  std::shared_ptr<const controls::Inventory> fresh = monitor.Snapshot();
  const controls::Device* found = fresh->Find(chosen.id);
  // The list on screen may be older than the fresh snapshot. The same id with another instance
  // also counts as a change, so the list is refreshed and the user has to choose again.
  if (!found || found->instance != chosen.instance) {
    status_ = TextForKey("c-device-changed");
    inventory_ = std::move(fresh);
    Build("device-category");
    return;
  }
  int32_t holder = -1;
  for (size_t n = 0; n < controls::kPlayerCount; ++n) {
    if (config_.players[n].device == found->id) holder = static_cast<int32_t>(n);
  }
  const std::string name = found->keyboard ? std::string(TextForKey("keyboard-mouse")) : found->name;
  // A device held by another player is not taken at once. Its identity is stored and the transfer
  // page asks first; a device the player already holds is simply assigned again.
  if (holder >= 0 && static_cast<size_t>(holder) != player_) {
    transfer_device_ = found->id;
    transfer_name_ = name;
    transfer_holder_ = holder;
    transfer_instance_ = found->instance;
    transfer_generation_ = fresh->generation;
    page_ = kPageTransfer;
    Build("transfer-cancel");
    return;
  }
  monitor.StopRumbleTest();
  controls::Config candidate = config_;
  candidate.version = 1;
  controls::AssignDevice(candidate, player_, found->id, name);
  Autosave(std::move(candidate), "device-category");
}

void Controls::ConfirmTransfer() {
  controls::DeviceMonitor& monitor = controls::DeviceMonitor::Get();
  std::shared_ptr<const controls::Inventory> fresh = monitor.Snapshot();
  const controls::Device* found = fresh->Find(transfer_device_);
  // The devices may have changed while the question was on screen, so the transfer is checked
  // against a fresh snapshot. TransferStillHolds must reject a missing device, because found is
  // dereferenced below without another test.
  if (page_ != kPageTransfer || !TransferStillHolds(*fresh)) {
    page_ = kPageDevice;
    status_ = TextForKey("c-device-changed");
    inventory_ = std::move(fresh);
    Build("device-category");
    return;
  }
  monitor.StopRumbleTest();
  controls::Config candidate = config_;
  candidate.version = 1;
  controls::AssignDevice(candidate, player_, found->id, found->name);
  // If the save fails, the page and the stored transfer target stay as they are, so the user can
  // confirm again.
  if (Autosave(std::move(candidate), "")) {
    page_ = kPageDevice;
    transfer_device_.clear();
    Build("device-category");
  }
}

}  // namespace quenmark::menu
