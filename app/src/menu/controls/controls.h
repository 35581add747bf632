// The controls screen of the menu layer: the four player profiles with their
// device choice, pad and key bindings, deadzones, sensitivity and vibration.
// Every accepted change is validated and saved at once; events only store one
// deferred action, which the per-frame step runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <RmlUi/Core.h>

#include "controls/config.h"
#include "controls/devices.h"
#include "controls/key_capture.h"

namespace quenmark::menu {

// Display text as RML: "&", "<", ">" and the double quote become entities.
std::string EscapeRml(const std::string& text);
// One button carrying the action attributes "command", "index" and "slot";
// a width of 1 or more becomes an inline width in dp.
std::string ButtonMarkup(const std::string& id, const std::string& label, const std::string& command, int32_t index,
                         int32_t slot, bool disabled, const std::string& cls, int32_t width);
// A sidebar entry leading to a page, with its marker after the label.
std::string CategoryButton(const std::string& id, const std::string& label, int32_t index, bool selected,
                           bool disabled, const std::string& marker);
std::string HeadingMarkup(const std::string& title, const std::string& text);
// The game command of a binding, in the current language.
std::string CommandLabel(uint64_t binding);
// What a pad binding reads as, "—" for none.
std::string PadSourceLabel(const controls::PadSource& source);
// Focuses the first enabled button of the subtree in document order.
bool FocusFirstButton(Rml::Element* element);

class Controls final : public Rml::EventListener {
 public:
  using SaveCallback = std::function<bool(const controls::Config&)>;

  // Pages of the screen.
  static constexpr uint32_t kPageDevice = 0;
  static constexpr uint32_t kPageButtons = 1;
  static constexpr uint32_t kPageDirections = 2;
  static constexpr uint32_t kPageTriggers = 3;
  static constexpr uint32_t kPageSticks = 4;
  static constexpr uint32_t kPageRumble = 5;
  static constexpr uint32_t kPageDeadzones = 6;
  static constexpr uint32_t kPageRestore = 7;
  static constexpr uint32_t kPageTransfer = 8;

  ~Controls() override;

  bool Open(Rml::Context* context, controls::Config config, SaveCallback save, std::function<void()> close,
            std::string menu_key, bool setup);
  void Close();
  bool Autosave(controls::Config candidate, const std::string& focus);
  const controls::Device* SelectedDevice() const;

  // Once per frame from the menu layer's input poll.
  void Update(bool active);
  void UpdateHints(bool pad);
  void ShowCaptureState();
  void UpdateReadouts();
  void Layout(int32_t width, int32_t height, float ratio);
  void Build(std::string focus);

  std::string NumberRow(const std::string& key, const std::string& label, double value, double scale) const;
  std::string MappingRows(const std::vector<uint64_t>& bindings) const;

  const char* CategoryId() const;
  void FocusDetail();
  void FocusCategory();

  void ProcessEvent(Rml::Event& event) override;
  void RunCommand(const std::string& command, int32_t index, int32_t slot);
  void Adjust(const std::string& key, int32_t step);
  void ChooseDevice(int32_t index);
  void ConfirmTransfer();

  void StartBinding(int64_t binding, int64_t slot);
  void OnKey(uint16_t key, bool down, bool repeat);
  void OnMouseButton(uint32_t button, bool down);
  void OnMouseMove(int32_t x, int32_t y, float dx, float dy);
  void Capture(const std::string& text);

  Rml::ElementDocument* document() const { return document_; }
  int32_t capture_state() const { return capture_.state; }
  uint32_t page() const { return page_; }
  size_t player() const { return player_; }
  const controls::Config& config() const { return config_; }
  const std::string& status() const { return status_; }
  bool has_pending_action() const { return static_cast<bool>(pending_action_); }

 private:
  void Defer(std::function<void()> action) { pending_action_ = std::move(action); }
  void SelectPlayer(int32_t index);
  void Restore();
  void Identify(int32_t index);
  void RumbleTest();
  void Back(bool inside_detail);
  void ShowError(const std::string& text);
  void StepCapture(bool active);
  bool TransferStillHolds(const controls::Inventory& snapshot) const;
  std::string DevicePage() const;
  std::string TriggerPage(bool keyboard) const;
  std::string SticksPage(bool keyboard) const;
  std::string RumblePage(const controls::Device* device) const;
  std::string DeadzonePage(const controls::Device* device, bool unavailable) const;
  std::string RestorePage() const;
  std::string TransferPage() const;

  Rml::ElementDocument* document_ = nullptr;
  Rml::Context* context_ = nullptr;
  controls::Config config_;
  std::shared_ptr<const controls::Inventory> inventory_;
  size_t player_ = 0;
  uint32_t page_ = 0;
  bool pad_hints_ = false;
  std::string menu_key_;
  std::string status_;
  SaveCallback save_;
  std::function<void()> close_;
  std::function<void()> pending_action_;
  controls::KeyCapture capture_;
  std::set<uint16_t> held_keys_;
  uint32_t held_buttons_ = 0;
  bool mouse_origin_set_ = false;
  int32_t mouse_origin_x_ = 0;
  int32_t mouse_origin_y_ = 0;
  std::string pending_modifier_;
  bool rebuild_after_capture_ = false;
  std::string transfer_device_;
  std::string transfer_name_;
  int32_t transfer_holder_ = -1;
  uint64_t transfer_instance_ = 0;
  uint64_t transfer_generation_ = 0;
  bool test_running_ = false;
};

}  // namespace quenmark::menu
