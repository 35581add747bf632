/*
 * Opens the controls document as a modal screen and closes it again. Open keeps the configuration
 * and both callbacks and registers the object as listener for a fixed set of events; Close removes
 * those listeners before it drops the document and the callbacks.
 */
#include "menu/controls_screen.h"

namespace quenmark::menu {
namespace {
constexpr const char* kEvents[] = {"click", "keydown", "mouseover", "focus"};
}

bool Controls::Open(Rml::Context* context, controls::Config config, SaveCallback save, std::function<void()> close,
                    const std::string& status, bool over_setup) {
  // Reopening first drops the previous document and callbacks, so a failed open leaves the screen
  // closed.
  Close();
  if (!context) return false;
  document_ = context->LoadDocument("controls.rml");
  if (!document_) return false;
  config_ = std::move(config);
  save_ = std::move(save);
  close_ = std::move(close);
  document_->SetClass("setup", over_setup);
  if (Rml::Element* line = document_->GetElementById("controls-status")) {
    line->SetInnerRML(Rml::StringUtilities::EncodeRml(status));
  }
  // Focus events do not bubble, so the document sees them only in the capture phase.
  for (const char* event : kEvents) document_->AddEventListener(event, this, std::string_view(event) == "focus");
  document_->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document);
  return true;
}

void Controls::Close() {
  capture_state_ = 0;
  if (!document_) return;
  // The capture flag must match the one used in Open, or the listener would not be found.
  for (const char* event : kEvents) document_->RemoveEventListener(event, this, std::string_view(event) == "focus");
  document_->Close();
  document_ = nullptr;
  save_ = nullptr;
  close_ = nullptr;
}

void Controls::Layout(int32_t, int32_t, float) {}
void Controls::OnKey(uint16_t, bool, bool) {}
void Controls::OnMouseButton(int32_t, bool) {}
void Controls::OnMouseMove(int32_t, int32_t, float, float) {}
void Controls::Update(bool) {}
void Controls::UpdateHints(bool) {}
void Controls::ProcessEvent(Rml::Event&) {}

}  // namespace quenmark::menu
