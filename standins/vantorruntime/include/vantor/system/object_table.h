// Handles and names of kernel objects.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantor/system/xobject.h"

namespace vantor::system {

class ObjectTable {
 public:
  ObjectTable();
  ~ObjectTable();
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Gives the object a new handle (the table holds one pointer reference for
  // all of an object's handles). Raises the object's handle count.
  X_STATUS AddHandle(XObject* object, X_HANDLE* out_handle);
  // Lowers the handle count of the object behind the handle (NtClose).
  X_STATUS ReleaseHandle(X_HANDLE handle);
  // Removes every handle of the object (its handle count reached 0).
  void RemoveHandles(XObject* object);

  // The object behind a handle, with a pointer reference, or null. The pseudo
  // handle 0xFFFFFFFE names the calling guest thread.
  object_ref<XObject> LookupObject(X_HANDLE handle);
  template <typename T>
  object_ref<T> LookupObject(X_HANDLE handle) {
    object_ref<XObject> object = LookupObject(handle);
    if (!object || object->type() != T::kObjectType) {
      return {};
    }
    return object_ref<T>(static_cast<T*>(object.release()));
  }

  // Names: a named object can be found by name; the name goes with its object.
  X_STATUS AddNameMapping(std::string_view name, X_HANDLE handle);
  void RemoveNameMapping(std::string_view name);
  // Finds a named object: answers its first handle and raises its handle count
  // (the caller lowers it with ReleaseHandle when done).
  X_STATUS GetObjectByName(std::string_view name, X_HANDLE* out_handle);

  // Every object of the type, each with a pointer reference.
  std::vector<object_ref<XObject>> GetObjectsByType(XObject::Type type);
  template <typename T>
  std::vector<object_ref<T>> GetObjectsByType() {
    std::vector<object_ref<T>> result;
    for (auto& object : GetObjectsByType(T::kObjectType)) {
      result.emplace_back(static_cast<T*>(object.release()));
    }
    return result;
  }

  // Drops every handle (runtime shutdown).
  void Clear();

 private:
  static std::string NormalizeName(std::string_view name);
  std::recursive_mutex mutex_;
  X_HANDLE next_handle_ = 0xF8000000u;
  std::unordered_map<X_HANDLE, XObject*> handles_;
  std::unordered_map<std::string, X_HANDLE> names_;
};

}  // namespace vantor::system
