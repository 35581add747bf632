/*
 * Maps guest handles and names to kernel objects. An object may have several handles, but the
 * table keeps one reference for all of them, taken with the first and given back by RemoveHandles
 * or Clear. The handle count on the object is separate and also rises when a name is looked up.
 * Names point to handles, so a name whose handle is gone counts as free. One mutex guards both
 * maps and the objects' handle lists.
 */
#include "vantor/system/object_table.h"

#include <algorithm>
#include <cctype>

#include "vantor/system/xthread.h"

namespace vantor::system {

namespace {
constexpr X_HANDLE kCurrentThreadPseudoHandle = 0xFFFFFFFEu;
}

ObjectTable::ObjectTable() = default;

ObjectTable::~ObjectTable() { Clear(); }

X_STATUS ObjectTable::AddHandle(XObject* object, X_HANDLE* out_handle) {
  if (!object) {
    return X_STATUS_INVALID_PARAMETER;
  }
  std::lock_guard lock(mutex_);
  X_HANDLE handle = next_handle_;
  // Handles go up in steps of four. After 0xFFFFFFFC the sum wraps to 0, and the test below moves
  // it back to 0xF8000000.
  next_handle_ += 4;
  if (next_handle_ < 0xF8000000u) {
    next_handle_ = 0xF8000000u;
  }
  if (object->handles_.empty()) {
    object->Retain();  // the table's reference for all of the object's handles
  }
  handles_[handle] = object;
  object->handles_.push_back(handle);
  object->RetainHandle();
  if (out_handle) {
    *out_handle = handle;
  }
  return X_STATUS_SUCCESS;
}

X_STATUS ObjectTable::ReleaseHandle(X_HANDLE handle) {
  // The local reference keeps the object valid even if ReleaseHandle drops its last handle.
  object_ref<XObject> object = LookupObject(handle);
  if (!object || handle == kCurrentThreadPseudoHandle) {
    return X_STATUS_INVALID_HANDLE;
  }
  object->ReleaseHandle();
  return X_STATUS_SUCCESS;
}

void ObjectTable::RemoveHandles(XObject* object) {
  bool had_handles = false;
  {
    std::lock_guard lock(mutex_);
    for (X_HANDLE handle : object->handles_) {
      handles_.erase(handle);
      had_handles = true;
    }
    object->handles_.clear();
    if (!object->name_.empty()) {
      auto it = names_.find(NormalizeName(object->name_));
      // The name goes only if its handle is no longer in the table; a live object that has taken
      // the name keeps it.
      if (it != names_.end() && !handles_.count(it->second)) {
        names_.erase(it);
      }
    }
  }
  // Released after the lock scope, as this may destroy the object. Without handles the table held
  // no reference to give back.
  if (had_handles) {
    object->Release();
  }
}

object_ref<XObject> ObjectTable::LookupObject(X_HANDLE handle) {
  if (handle == kCurrentThreadPseudoHandle) {
    return object_ref<XObject>(retain_object<XObject>(XThread::GetCurrentThread()).release());
  }
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    return {};
  }
  return retain_object(it->second);
}

std::string ObjectTable::NormalizeName(std::string_view name) {
  std::string result(name);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

X_STATUS ObjectTable::AddNameMapping(std::string_view name, X_HANDLE handle) {
  std::lock_guard lock(mutex_);
  const std::string key = NormalizeName(name);
  auto it = names_.find(key);
  // Only a live handle causes a collision; a stale mapping is overwritten.
  if (it != names_.end() && handles_.count(it->second)) {
    return X_STATUS_OBJECT_NAME_COLLISION;
  }
  names_[key] = handle;
  return X_STATUS_SUCCESS;
}

void ObjectTable::RemoveNameMapping(std::string_view name) {
  std::lock_guard lock(mutex_);
  names_.erase(NormalizeName(name));
}

X_STATUS ObjectTable::GetObjectByName(std::string_view name, X_HANDLE* out_handle) {
  std::lock_guard lock(mutex_);
  auto it = names_.find(NormalizeName(name));
  if (it == names_.end()) {
    if (out_handle) *out_handle = 0;
    return X_STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto object = handles_.find(it->second);
  if (object == handles_.end()) {
    names_.erase(it);
    if (out_handle) *out_handle = 0;
    return X_STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // Success counts as opening another handle, so the caller must close what it receives.
  object->second->RetainHandle();
  if (out_handle) {
    *out_handle = object->second->handle();
  }
  return X_STATUS_SUCCESS;
}

std::vector<object_ref<XObject>> ObjectTable::GetObjectsByType(XObject::Type type) {
  std::vector<object_ref<XObject>> result;
  std::lock_guard lock(mutex_);
  for (const auto& [handle, object] : handles_) {
    // Lists an object once, under its primary handle, even when it has several.
    if (object->type() == type && object->handle() == handle) {
      result.push_back(retain_object(object));
    }
  }
  return result;
}

void ObjectTable::Clear() {
  // Objects are gathered once each under the lock and released after it, so destructors can use
  // the table.
  std::vector<XObject*> objects;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, object] : handles_) {
      if (object->handle() == handle) {
        objects.push_back(object);
      }
    }
    handles_.clear();
    names_.clear();
    for (XObject* object : objects) {
      object->handles_.clear();
    }
  }
  for (XObject* object : objects) {
    object->Release();
  }
}

}  // namespace vantor::system
