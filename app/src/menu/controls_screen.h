// The controls screen object of the menu layer, in its least form: it opens
// "controls.rml" modally with its listeners and closes it again. Pages,
// bindings and captures belong to the controls screen's own work; the
// per-frame and input operations are accepted and do nothing yet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <RmlUi/Core.h>

#include "controls/config.h"

namespace quenmark::menu {

class Controls final : public Rml::EventListener {
 public:
  using SaveCallback = std::function<bool(const controls::Config&)>;

  bool Open(Rml::Context* context, controls::Config config, SaveCallback save, std::function<void()> close,
            const std::string& status, bool over_setup);
  void Close();
  void Layout(int32_t width, int32_t height, float dp_ratio);
  void OnKey(uint16_t virtual_key, bool down, bool previous_state);
  void OnMouseButton(int32_t button, bool down);
  void OnMouseMove(int32_t x, int32_t y, float relative_x, float relative_y);
  void Update(bool window_focused);
  void UpdateHints(bool pad);
  void ProcessEvent(Rml::Event& event) override;

  Rml::ElementDocument* document() const { return document_; }
  int32_t capture_state() const { return capture_state_; }
  int32_t page() const { return page_; }

 private:
  Rml::ElementDocument* document_ = nullptr;
  int32_t capture_state_ = 0;
  int32_t page_ = 0;
  controls::Config config_;
  SaveCallback save_;
  std::function<void()> close_;
};

}  // namespace quenmark::menu
