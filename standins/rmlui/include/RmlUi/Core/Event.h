#pragma once
#include "RmlUi/Core/Types.h"

namespace Rml {

enum class EventPhase { None = 0, Capture = 1, Target = 2, Bubble = 4 };

// One event on its way through the element tree: capture phase from the
// document down, target phase, then (for bubbling events) back up.
class Event {
 public:
  Event(Element* target, String type, Dictionary parameters, bool bubbles);
  const String& GetType() const { return type_; }
  Element* GetTargetElement() const { return target_; }
  Element* GetCurrentElement() const { return current_; }
  EventPhase GetPhase() const { return phase_; }
  bool IsPropagating() const { return !stopped_; }
  void StopPropagation() { stopped_ = true; }
  void StopImmediatePropagation() {
    stopped_ = true;
    stopped_immediate_ = true;
  }
  const Dictionary& GetParameters() const { return parameters_; }
  template <typename T>
  T GetParameter(const String& key, const T& default_value) const {
    auto it = parameters_.find(key);
    return it == parameters_.end() ? default_value : it->second.Get<T>(default_value);
  }

  // Used while dispatching.
  void SetCurrent(Element* element, EventPhase phase) {
    current_ = element;
    phase_ = phase;
  }
  bool IsImmediatePropagationStopped() const { return stopped_immediate_; }
  bool Bubbles() const { return bubbles_; }

 private:
  Element* target_;
  Element* current_ = nullptr;
  String type_;
  Dictionary parameters_;
  bool bubbles_;
  EventPhase phase_ = EventPhase::None;
  bool stopped_ = false;
  bool stopped_immediate_ = false;
};

}  // namespace Rml
