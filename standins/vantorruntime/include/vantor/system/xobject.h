// Kernel objects: reference and handle counts, guest dispatcher-header binding
// and the waits of guest threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::memory {
class Memory;
}

namespace vantor::system {

using X_STATUS = uint32_t;
using X_HANDLE = uint32_t;

inline constexpr X_STATUS X_STATUS_SUCCESS = 0x00000000;
inline constexpr X_STATUS X_STATUS_ABANDONED_WAIT_0 = 0x00000080;
inline constexpr X_STATUS X_STATUS_USER_APC = 0x000000C0;
inline constexpr X_STATUS X_STATUS_TIMEOUT = 0x00000102;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_EXISTS = 0x40000000;
inline constexpr X_STATUS X_STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr X_STATUS X_STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr X_STATUS X_STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr X_STATUS X_STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr X_STATUS X_STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr X_STATUS X_STATUS_NO_MEMORY = 0xC0000017;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr X_STATUS X_STATUS_MUTANT_NOT_OWNED = 0xC0000046;
inline constexpr X_STATUS X_STATUS_THREAD_IS_TERMINATING = 0xC000004B;
inline constexpr X_STATUS X_STATUS_INVALID_IMAGE_FORMAT = 0xC000007B;
inline constexpr X_STATUS X_STATUS_FILE_CORRUPT_ERROR = 0xC0000102;
inline constexpr X_STATUS X_STATUS_NOT_FOUND = 0xC0000225;

inline constexpr bool XSucceeded(X_STATUS status) { return status < 0x40000000u; }

class KernelState;
class XThread;

// A kernel object. Pointer references keep it alive; handle references keep
// its handle in the object table. The object is destroyed when the last
// pointer reference goes; the table holds one pointer reference while the
// object has handles.
class XObject {
 public:
  enum class Type : uint32_t {
    Undefined = 0,
    Enumerator = 1,
    Event = 2,
    File = 3,
    IOCompletion = 4,
    Module = 5,
    Mutant = 6,
    NotifyListener = 7,
    Semaphore = 8,
    Session = 9,
    Socket = 10,
    SymbolicLink = 11,
    Thread = 12,
    Timer = 13,
  };

  XObject(KernelState* kernel_state, Type type);
  virtual ~XObject();
  XObject(const XObject&) = delete;
  XObject& operator=(const XObject&) = delete;

  KernelState* kernel_state() const { return kernel_state_; }
  memory::Memory* memory() const;
  Type type() const { return type_; }

  // The first handle the object table gave this object (0 before).
  X_HANDLE handle() const { return handles_.empty() ? 0 : handles_.front(); }
  const std::vector<X_HANDLE>& handles() const { return handles_; }
  const std::string& name() const { return name_; }
  // Guest address of the dispatcher header this object is bound to (0: none).
  uint32_t guest_object() const { return guest_object_; }

  void Retain();
  void Release();
  // Retains an object only while it is still alive (its count above 0): an
  // object whose last reference is gone may still be found, until its
  // destructor unbinds it.
  bool TryRetain();
  // Handle references: the first handle is made when the count leaves 0 (by
  // the object table); the count reaching 0 removes every handle.
  void RetainHandle();
  bool ReleaseHandle();
  int32_t pointer_ref_count() const { return pointer_ref_count_.load(); }
  int32_t handle_ref_count() const { return handle_ref_count_.load(); }

  // Reads the guest object-attributes record (word 0x04: the name, a counted
  // string with its 16-bit length at 0x00 and buffer address at 0x04) and
  // registers the name with the object table.
  X_STATUS SetAttributes(uint32_t object_attributes_address);

  // Waits of the calling thread. A timeout is a raw 64-bit guest interval in
  // 100-nanosecond units: negative is relative, positive an absolute guest
  // system time, 0 a poll; null waits without limit. An alertable wait answers
  // X_STATUS_USER_APC (0xC0) as soon as the calling guest thread has queued
  // APCs or host callbacks (the caller then runs DeliverAPCs).
  X_STATUS Wait(uint32_t wait_reason, uint32_t processor_mode, uint32_t alertable,
                const uint64_t* opt_timeout);
  // wait_type 0: all objects; 1: any (the answer is 0 + index, or 0x80 + index
  // for an abandoned mutant).
  static X_STATUS WaitMultiple(uint32_t count, XObject* const* objects, uint32_t wait_type,
                               uint32_t wait_reason, uint32_t processor_mode, uint32_t alertable,
                               const uint64_t* opt_timeout);
  // Signals one object (event set, semaphore released by one, mutant released)
  // and waits on the other.
  static X_STATUS SignalAndWait(XObject* signal_object, XObject* wait_object, uint32_t wait_reason,
                                uint32_t processor_mode, uint32_t alertable,
                                const uint64_t* opt_timeout);

  // The runtime object bound to a guest dispatcher header. With as_type -1 the
  // object found for the header is answered, or one is made from the header's
  // type byte (0/1 event, 2 mutant, 5 semaphore, 8/9 timer; a thread header
  // answers its thread only). With an explicit type a new object of that type
  // is made from the header and bound in place of any earlier one (the title
  // initialised the record again). Answers a pointer reference, or null.
  static XObject* GetNativeObject(KernelState* kernel_state, void* native_ptr, int32_t as_type = -1);
  template <typename T>
  static T* GetNativeObject(KernelState* kernel_state, void* native_ptr, int32_t as_type = -1) {
    XObject* object = GetNativeObject(kernel_state, native_ptr, as_type);
    if (object && object->type() != T::kObjectType) {
      object->Release();
      return nullptr;
    }
    return static_cast<T*>(object);
  }

  // --- the wait machinery (one lock for every kernel object) --------------
  // Everything below is called with the kernel wait lock held.
  virtual bool IsSignaledLocked(XThread* waiter) const;
  // Takes the object for a satisfied wait; answers true when a mutant was
  // abandoned by its owner.
  virtual bool AcquireLocked(XThread* waiter);
  // SignalAndWait's signal; false when the object cannot be signalled.
  virtual bool SignalLocked(XThread* signaller);
  // Objects that become signalled by time (timers) tell the next moment to look.
  virtual std::optional<std::chrono::steady_clock::time_point> NextDeadlineLocked() const {
    return std::nullopt;
  }

 protected:
  friend class ObjectTable;
  void set_name(std::string name) { name_ = std::move(name); }
  // Wakes every waiter so that it tests its objects again (lock held or not).
  static void NotifyWaiters();
  void BindGuestObject(uint32_t guest_address) { guest_object_ = guest_address; }

  KernelState* kernel_state_;
  Type type_;
  std::atomic<int32_t> pointer_ref_count_{1};
  std::atomic<int32_t> handle_ref_count_{0};
  std::vector<X_HANDLE> handles_;
  std::string name_;
  uint32_t guest_object_ = 0;
};

// A pointer reference that releases itself.
template <typename T>
class object_ref {
 public:
  object_ref() = default;
  // Takes over one reference the caller holds.
  explicit object_ref(T* value) : value_(value) {}
  object_ref(const object_ref& other) : value_(other.value_) {
    if (value_) value_->Retain();
  }
  object_ref(object_ref&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  template <typename U>
  object_ref(object_ref<U>&& other) noexcept : value_(other.release()) {}
  object_ref& operator=(object_ref other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~object_ref() {
    if (value_) value_->Release();
  }
  T* get() const { return value_; }
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }
  explicit operator bool() const { return value_ != nullptr; }
  T* release() { return std::exchange(value_, nullptr); }
  void reset() { object_ref().swap(*this); }
  void swap(object_ref& other) noexcept { std::swap(value_, other.value_); }

 private:
  T* value_ = nullptr;
};

// Adds a reference and wraps it.
template <typename T>
object_ref<T> retain_object(T* value) {
  if (value) value->Retain();
  return object_ref<T>(value);
}

}  // namespace vantor::system
