#pragma once
// The object model of the software device: every COM object is owned by a
// shared pointer of its own while its reference count is above zero, and by
// the queue work that uses it, so a release before the GPU is done is
// reported and never frees memory the queue thread still reads.

#include <atomic>
#include <memory>
#include <string>

#include "d3d12/d3d12.h"

namespace d3d12::software {

class Tracked : public std::enable_shared_from_this<Tracked> {
 public:
  explicit Tracked(const char* kind);
  virtual ~Tracked();
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  const char* kind() const { return kind_; }
  bool released() const { return released_.load(); }
  // Queue work submitted and not yet followed by a completed fence signal.
  void AddPending() { pending_.fetch_add(1); }
  void DropPending() { pending_.fetch_sub(1); }
  bool pending() const { return pending_.load() > 0; }

  ULONG AddRefImpl() { return refs_.fetch_add(1) + 1; }
  ULONG ReleaseImpl();
  // Called by the creator once the object is fully built.
  template <typename T>
  static T* Publish(std::shared_ptr<T> object) {
    object->self_ = object;
    return object.get();
  }

 protected:
  // Runs when the reference count reaches zero, before the object may die.
  virtual void OnFinalRelease() {}
  // Interfaces besides the object's own; none by default.
  virtual HRESULT QueryOther(REFIID, void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  const char* kind_;
  std::atomic<ULONG> refs_{1};
  std::atomic<int> pending_{0};
  std::atomic<bool> released_{false};
  std::shared_ptr<Tracked> self_;
};

template <typename T>
std::shared_ptr<T> Hold(T* object) {
  if (object == nullptr) return nullptr;
  // Null for an object already on its way out.
  return std::static_pointer_cast<T>(object->weak_from_this().lock());
}

// Writes an object pointer for QueryInterface-style outputs.
HRESULT Answer(void* interface_pointer, IUnknown* counted, void** out);

}  // namespace d3d12::software

// The IUnknown methods of an object implementing `Interface` (and its bases).
#define QK_SOFTWARE_UNKNOWN(Interface)                                               \
  HRESULT QueryInterface(REFIID riid, void** out) override {                        \
    if (out == nullptr) return E_POINTER;                                             \
    if (riid == IUnknown::kIid || riid == Interface::kIid) {                          \
      AddRefImpl();                                                                   \
      *out = static_cast<Interface*>(this);                                           \
      return S_OK;                                                                    \
    }                                                                                 \
    return QueryOther(riid, out);                                                     \
  }                                                                                   \
  ULONG AddRef() override { return AddRefImpl(); }                                    \
  ULONG Release() override { return ReleaseImpl(); }
