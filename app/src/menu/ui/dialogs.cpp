// The menu layer's modal dialogs: a title, a message and a row of buttons,
// built from the last action to the first.
#include <fmt/format.h>

#include "menu/ui/menu_ui.h"

namespace quenmark::menu {

using Rml::StringUtilities::EncodeRml;

// The width depends on the label's UTF-8 bytes, not its letters, so Cyrillic text gets more room
// per letter. Up to 12 bytes give 140, 13 give 8 * 13 + 40 = 144, and 25 give 240, where the limit
// takes over without a jump.
int32_t DialogButtonWidth(size_t label_bytes) {
  if (label_bytes < 13) return 140;
  if (label_bytes <= 25) return static_cast<int32_t>(8 * label_bytes + 40);
  return 240;
}

// Only notes the choice; Draw runs the action later, because running it closes the dialog and
// destroys this listener and its list of actions.
void Ui::DialogEvents::ProcessEvent(Rml::Event& event) {
  if (event.GetType() == "click") {
    Rml::Element* button = event.GetCurrentElement();
    pending_index = static_cast<uint64_t>(button ? button->GetAttribute<int>("action", 0) : 0);
    pending = true;
    return;
  }
  if (event.GetType() == "keydown" && event.GetParameter<int>("key_identifier", 0) == Rml::Input::KI_ESCAPE) {
    if (!actions.empty()) {
      // Escape stands for the last action, which ShowDialog places first in the row.
      pending_index = actions.size() - 1;
      pending = true;
    }
    event.StopPropagation();
  }
}

// Null when only the game-menu bar lies below: UpdateVisibility shows the bar again and restores
// its focus itself.
Rml::ElementDocument* Ui::DocumentUnderDialog() const {
  if (controls_.document()) return controls_.document();
  if (panel_.document()) return panel_.document();
  return setup_screen_.document();
}

// A closed dialog hands the focus back to the screen it covered, so that its
// keys, pad and mouse go on working: the element that had it, else the
// screen's first button.
void Ui::FocusUnderDialog() {
  Rml::ElementDocument* under = DocumentUnderDialog();
  if (!under) return;
  if (under == focus_before_dialog_document_ && !focus_before_dialog_id_.empty()) {
    if (Rml::Element* element = under->GetElementById(focus_before_dialog_id_); element && element->Focus(true)) return;
  }
  FocusFirstButton(under);
}

void Ui::ShowDialog(const std::string& title, const std::string& message, std::vector<DialogAction> actions) {
  // A dialog that replaces another keeps the focus the first one covered.
  if (!dialog_document_ && context_) {
    Rml::Element* focus = context_->GetFocusElement();
    focus_before_dialog_document_ = DocumentUnderDialog();
    // An id is kept instead of the element, so a row rebuilt inside the same document in the
    // meantime can still be found.
    focus_before_dialog_id_ =
        focus && focus->GetOwnerDocument() == focus_before_dialog_document_ ? focus->GetId() : std::string();
  }
  CloseDialog();
  if (!context_) return;
  dialog_document_ = context_->LoadDocument("dialog.rml");
  if (!dialog_document_) return;
  if (Rml::Element* element = dialog_document_->GetElementById("dialog-title")) element->SetInnerRML(EncodeRml(title));
  if (Rml::Element* element = dialog_document_->GetElementById("dialog-message")) {
    element->SetInnerRML(EncodeRml(message));
  }
  dialog_events_ = std::make_unique<DialogEvents>();
  dialog_events_->owner = this;
  dialog_events_->actions = std::move(actions);
  Rml::Element* row = dialog_document_->GetElementById("dialog-actions");
  // The test runs before the decrement, so the unsigned index stops after 0 without wrapping.
  // Three actions are added as 2, 1, 0, and the last one becomes the first child, which receives
  // the focus below.
  for (size_t i = dialog_events_->actions.size(); i-- > 0;) {
    const std::string& label = dialog_events_->actions[i].label;
    Rml::ElementPtr button = dialog_document_->CreateElement("button");
    button->SetAttribute("action", static_cast<int>(i));
    button->SetInnerRML("<div class='button-plate'/><span class='button-label'>" + EncodeRml(label) + "</span>");
    button->SetProperty("width", fmt::format("{}dp", DialogButtonWidth(label.size())));
    button->AddEventListener("click", dialog_events_.get());
    if (row) row->AppendChild(std::move(button));
  }
  dialog_document_->AddEventListener("keydown", dialog_events_.get());
  dialog_document_->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document);
  if (row && row->GetNumChildren() > 0) row->GetChild(0)->Focus();
  dialog_open = true;
  UpdateVisibility();
}

void Ui::CloseDialog() {
  if (dialog_document_) {
    // The elements hold plain pointers to the listener and RmlUi frees a closed document later, so
    // the listener is taken off before dialog_events_ is destroyed.
    if (dialog_events_) {
      dialog_document_->RemoveEventListener("keydown", dialog_events_.get());
      if (Rml::Element* row = dialog_document_->GetElementById("dialog-actions")) {
        for (int i = 0; i < row->GetNumChildren(); ++i) {
          row->GetChild(i)->RemoveEventListener("click", dialog_events_.get());
        }
      }
    }
    dialog_document_->Close();
    dialog_document_ = nullptr;
    FocusUnderDialog();
  }
  dialog_document_ = nullptr;
  // The flag falls before UpdateVisibility, which uses it to decide whether the layer still has to
  // be drawn.
  dialog_open = false;
  dialog_events_.reset();
  UpdateVisibility();
}

}  // namespace quenmark::menu
