#pragma once
#include "RmlUi/Core/Types.h"

namespace Rml {

namespace detail {
class DataModel;
}

using DataEventFunc = std::function<void(class DataModelHandle, Event&, const VariantList&)>;

// Marks variables of a data model as changed: the bound views refresh at the
// context's next Update.
class DataModelHandle {
 public:
  DataModelHandle() = default;
  explicit DataModelHandle(detail::DataModel* model) : model_(model) {}
  bool IsVariableDirty(const String& variable_name) const;
  void DirtyVariable(const String& variable_name);
  void DirtyAllVariables();
  explicit operator bool() const { return model_ != nullptr; }

 private:
  detail::DataModel* model_ = nullptr;
};

// Returned by Context::CreateDataModel; binds variables (bool, int, String)
// and event callbacks by name. Empty when the model could not be made.
class DataModelConstructor {
 public:
  DataModelConstructor() = default;
  explicit DataModelConstructor(detail::DataModel* model) : model_(model) {}
  bool Bind(const String& name, bool* pointer);
  bool Bind(const String& name, int* pointer);
  bool Bind(const String& name, String* pointer);
  bool BindEventCallback(const String& name, DataEventFunc callback);
  DataModelHandle GetModelHandle() const { return DataModelHandle(model_); }
  explicit operator bool() const { return model_ != nullptr; }

 private:
  detail::DataModel* model_ = nullptr;
};

}  // namespace Rml
