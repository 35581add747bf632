#pragma once
#include "RmlUi/Core/DataModelHandle.h"
#include "RmlUi/Core/Input.h"
#include "RmlUi/Core/Types.h"

namespace Rml {

class RenderInterface;
class TextInputHandler;

namespace detail {
struct ContextData;
}

// A canvas holding documents, their input state and data models.
class Context {
 public:
  Context(const String& name, Vector2i dimensions, RenderInterface* render_interface);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const String& GetName() const;
  void SetDimensions(Vector2i dimensions);
  Vector2i GetDimensions() const;
  void SetDensityIndependentPixelRatio(float ratio);
  float GetDensityIndependentPixelRatio() const;

  // Loads a document through the file interface; null when it cannot be read.
  ElementDocument* LoadDocument(const String& document_path);
  int GetNumDocuments() const;
  ElementDocument* GetDocument(int index);

  // Frees closed documents, refreshes data bindings, styles and lays out.
  bool Update();
  // Draws the shown documents in show order through the render interface.
  bool Render();

  bool ProcessKeyDown(Input::KeyIdentifier key_identifier, int key_modifier_state);
  bool ProcessKeyUp(Input::KeyIdentifier key_identifier, int key_modifier_state);
  bool ProcessMouseMove(int x, int y, int key_modifier_state);
  bool ProcessMouseButtonDown(int button_index, int key_modifier_state);
  bool ProcessMouseButtonUp(int button_index, int key_modifier_state);
  bool ProcessMouseWheel(Vector2f wheel_delta, int key_modifier_state);
  bool ProcessMouseWheel(float wheel_delta, int key_modifier_state) {
    return ProcessMouseWheel(Vector2f(0.f, wheel_delta), key_modifier_state);
  }

  Element* GetHoverElement();
  Element* GetFocusElement();

  DataModelConstructor CreateDataModel(const String& name);
  DataModelConstructor GetDataModel(const String& name);
  bool RemoveDataModel(const String& name);

  detail::ContextData& Internal() const { return *data_; }

 private:
  std::unique_ptr<detail::ContextData> data_;
};

}  // namespace Rml
