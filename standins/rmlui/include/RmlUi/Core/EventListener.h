#pragma once
#include "RmlUi/Core/ObserverPtr.h"
#include "RmlUi/Core/Types.h"

namespace Rml {

// Receives events of the elements it is added to. A listener that is
// destroyed while still added is never called again.
class EventListener : public EnableObserverPtr<EventListener> {
 public:
  virtual ~EventListener() = default;
  virtual void ProcessEvent(Event& event) = 0;
  virtual void OnAttach(Element* /*element*/) {}
  virtual void OnDetach(Element* /*element*/) {}
};

}  // namespace Rml
