// The title's synchronisation objects (events, semaphores, mutants, timers),
// made by handle or in place in its own records, and every wait on them. The
// objects and the blocking are the runtime's; these pick the object from a
// handle or a record, convert the arguments and write results back.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <vantor/clock.h>
#include <vantor/system/dispatcher_objects.h>
#include <vantor/system/guest_records.h>
#include <vantor/system/kernel_state.h>
#include <vantor/system/object_table.h>
#include <vantor/system/xthread.h>

#include "kernel/threading_support.h"

namespace vantor::kernel::xboxkrnl {

using system::KernelState;
using system::object_ref;
using system::XEvent;
using system::XMutant;
using system::XObject;
using system::XSemaphore;
using system::XThread;
using system::XTimer;

namespace {

// The most objects one wait takes, as on the console; a larger count is
// refused before the array is read.
constexpr uint32_t kMaximumWaitObjects = 64;

// The objects of a multiple wait, in array order, each with a reference held
// until the wait is over. Collect resolves the count entries of the guest
// array (record addresses or handles) and is false, before any wait, for a
// count above the limit, a missing array or the first entry without object.
class WaitObjects {
 public:
  template <typename Resolve>
  bool Collect(uint32_t count, const GuestPtr& entries, Resolve&& resolve) {
    if (count > kMaximumWaitObjects || (count && !entries)) return false;
    held_.reserve(count);
    raw_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      object_ref<XObject> object = resolve(entries.Load32(4 * i));
      if (!object) return false;
      raw_.push_back(object.get());
      held_.push_back(std::move(object));
    }
    return true;
  }
  XObject* const* data() const { return raw_.data(); }

 private:
  std::vector<object_ref<XObject>> held_;
  std::vector<XObject*> raw_;
};

// A timeout in the guest's own units and sign; null waits without limit.
std::optional<uint64_t> ReadTimeout(const GuestPtr& pointer) {
  if (!pointer) return std::nullopt;
  return load_and_swap<uint64_t>(pointer.host);
}
const uint64_t* TimeoutArgument(const std::optional<uint64_t>& timeout) { return timeout ? &*timeout : nullptr; }

// An alertable wait that returned for the calling thread's APCs runs them;
// the status stays 0xC0.
X_STATUS AfterWait(uint32_t alertable, X_STATUS status) {
  if (alertable && status == system::X_STATUS_USER_APC) {
    if (XThread* thread = XThread::GetCurrentThread()) thread->DeliverAPCs();
  }
  return status;
}

// The name of a guest object-attributes record: word 0x04 points at a counted
// string (16-bit length, 32-bit buffer address). Empty when there is none.
std::string AttributesName(uint8_t* base, const GuestPtr& attributes) {
  if (!attributes) return {};
  const uint32_t name = attributes.Load32(4);
  if (!name) return {};
  const uint16_t length = LoadGuest16(base, name);
  const uint32_t buffer = LoadGuest32(base, name + 4);
  if (!length || !buffer) return {};
  return std::string(reinterpret_cast<const char*>(GuestPointer(base, buffer)), length);
}

// The named object of the wanted type, when the attributes name one. The name
// lookup raises the object's handle count: an object of another type has it
// lowered again and is not taken; an object of the type is answered with the
// count still raised, for the caller to keep as its handle or to lower.
template <typename T>
object_ref<T> FindNamed(uint8_t* base, const GuestPtr& attributes) {
  KernelState* kernel = system::kernel_state();
  const std::string name = AttributesName(base, attributes);
  if (!kernel || name.empty()) return {};
  X_HANDLE handle = 0;
  if (kernel->object_table()->GetObjectByName(name, &handle) != system::X_STATUS_SUCCESS) return {};
  object_ref<XObject> object = kernel->object_table()->LookupObject(handle);
  if (!object) return {};
  if (object->type() != T::kObjectType) {
    object->ReleaseHandle();
    return {};
  }
  return object_ref<T>(static_cast<T*>(object.release()));
}

// The create-by-handle rule: an existing named object of the type answers
// 0x40000000 with a further handle; otherwise a new object is made,
// initialised by initialize (false: the counts are refused), named from the
// attributes and handed out.
template <typename T, typename Initialize>
X_STATUS CreateByHandle(uint8_t* base, const GuestPtr& handle_out, const GuestPtr& attributes,
                        Initialize&& initialize) {
  KernelState* kernel = system::kernel_state();
  if (!kernel) return system::X_STATUS_UNSUCCESSFUL;
  if (object_ref<T> existing = FindNamed<T>(base, attributes)) {
    if (handle_out) {
      handle_out.Store32(existing->handle());  // the raised count is the caller's handle
    } else {
      existing->ReleaseHandle();
    }
    return system::X_STATUS_OBJECT_NAME_EXISTS;
  }
  object_ref<T> object(new T(kernel));
  if (!initialize(*object)) {
    handle_out.StoreIfSet(0);
    if (object->handle_ref_count() > 0) object->ReleaseHandle();
    return system::X_STATUS_INVALID_PARAMETER;
  }
  if (attributes) object->SetAttributes(attributes.guest);
  handle_out.StoreIfSet(object->handle());
  return system::X_STATUS_SUCCESS;  // the creation reference goes; the handle keeps the object
}

}  // namespace

// --- Objects in the title's records ---------------------------------------------------

void KeInitializeEvent_entry(GuestPtr event, uint32_t event_type, uint32_t initial_state) {
  if (!event) return;
  std::memset(event.host, 0, 16);
  event.host[system::guest::header::kType] = static_cast<uint8_t>(event_type);
  event.Store32(initial_state, system::guest::header::kSignalState);
  BindRecord(event.host, static_cast<uint8_t>(event_type));
}

uint32_t KeSetEvent_entry(GuestPtr event, uint32_t increment, uint32_t wait) {
  object_ref<XEvent> object = ObjectOfRecord<XEvent>(event);
  return object ? static_cast<uint32_t>(object->Set(increment, wait != 0)) : 0u;
}

uint32_t KePulseEvent_entry(GuestPtr event, uint32_t increment, uint32_t wait) {
  object_ref<XEvent> object = ObjectOfRecord<XEvent>(event);
  return object ? static_cast<uint32_t>(object->Pulse(increment, wait != 0)) : 0u;
}

uint32_t KeResetEvent_entry(GuestPtr event) {
  object_ref<XEvent> object = ObjectOfRecord<XEvent>(event);
  return object ? static_cast<uint32_t>(object->Reset()) : 0u;
}

void KeInitializeSemaphore_entry(GuestPtr semaphore, uint32_t count, uint32_t limit) {
  if (!semaphore) return;
  semaphore.host[system::guest::header::kType] = 5;
  semaphore.Store32(count, system::guest::header::kSignalState);
  semaphore.Store32(limit, system::guest::header::kSemaphoreLimit);
  BindRecord(semaphore.host, 5);
}

uint32_t KeReleaseSemaphore_entry(GuestPtr semaphore, uint32_t adjustment) {
  object_ref<XSemaphore> object = ObjectOfRecord<XSemaphore>(semaphore);
  if (!object) return 0;
  int32_t previous = 0;
  object->ReleaseSemaphore(static_cast<int32_t>(adjustment), &previous);
  return static_cast<uint32_t>(previous);
}

void KeInitializeTimerEx_entry(GuestPtr timer, uint32_t timer_type, uint32_t header_byte_2) {
  if (!timer) return;
  timer.host[0x00] = static_cast<uint8_t>(timer_type + 8);
  timer.host[0x02] = static_cast<uint8_t>(header_byte_2);
  timer.host[0x03] = 0;
  timer.Store32(0, 0x04);
  timer.Store32(timer.guest + 8, 0x08);
  timer.Store32(timer.guest + 8, 0x0C);
  store_and_swap<uint64_t>(timer.host + 0x10, 0);
  timer.Store32(0, 0x24);
}

// --- Objects by handle ------------------------------------------------------------------

X_STATUS NtCreateEvent_entry(uint8_t* base, GuestPtr handle_out, GuestPtr attributes, uint32_t event_type,
                             uint32_t initial_state) {
  return CreateByHandle<XEvent>(base, handle_out, attributes, [&](XEvent& event) {
    event.Initialize(event_type == 0, initial_state != 0);
    return true;
  });
}

X_STATUS NtCreateSemaphore_entry(uint8_t* base, GuestPtr handle_out, GuestPtr attributes, uint32_t initial_count,
                                 uint32_t maximum_count) {
  return CreateByHandle<XSemaphore>(base, handle_out, attributes, [&](XSemaphore& semaphore) {
    return semaphore.Initialize(static_cast<int32_t>(initial_count), static_cast<int32_t>(maximum_count));
  });
}

X_STATUS NtCreateMutant_entry(uint8_t* base, GuestPtr handle_out, GuestPtr attributes, uint32_t initial_owner) {
  return CreateByHandle<XMutant>(base, handle_out, attributes, [&](XMutant& mutant) {
    mutant.Initialize(initial_owner != 0);
    return true;
  });
}

X_STATUS NtCreateTimer_entry(uint8_t* base, GuestPtr handle_out, GuestPtr attributes, uint32_t timer_type) {
  return CreateByHandle<XTimer>(base, handle_out, attributes, [&](XTimer& timer) {
    timer.Initialize(timer_type);
    return true;
  });
}

X_STATUS NtSetEvent_entry(X_HANDLE handle, GuestPtr state_out) {
  object_ref<XEvent> event = ObjectOfHandle<XEvent>(handle);
  if (!event) return system::X_STATUS_INVALID_HANDLE;
  state_out.StoreIfSet(static_cast<uint32_t>(event->Set(0, false)));
  return system::X_STATUS_SUCCESS;
}

X_STATUS NtPulseEvent_entry(X_HANDLE handle, GuestPtr state_out) {
  object_ref<XEvent> event = ObjectOfHandle<XEvent>(handle);
  if (!event) return system::X_STATUS_INVALID_HANDLE;
  state_out.StoreIfSet(static_cast<uint32_t>(event->Pulse(0, false)));
  return system::X_STATUS_SUCCESS;
}

X_STATUS NtClearEvent_entry(X_HANDLE handle) {
  object_ref<XEvent> event = ObjectOfHandle<XEvent>(handle);
  if (!event) return system::X_STATUS_INVALID_HANDLE;
  event->Reset();
  return system::X_STATUS_SUCCESS;
}

X_STATUS NtReleaseSemaphore_entry(X_HANDLE handle, uint32_t release_count, GuestPtr previous_count_out) {
  X_STATUS status = system::X_STATUS_INVALID_HANDLE;
  int32_t previous = 0;
  if (object_ref<XSemaphore> semaphore = ObjectOfHandle<XSemaphore>(handle)) {
    status = semaphore->ReleaseSemaphore(static_cast<int32_t>(release_count), &previous)
                 ? system::X_STATUS_SUCCESS
                 : kStatusSemaphoreLimitExceeded;
  }
  previous_count_out.StoreIfSet(static_cast<uint32_t>(previous));
  return status;
}

X_STATUS NtReleaseMutant_entry(X_HANDLE handle) {
  object_ref<XMutant> mutant = ObjectOfHandle<XMutant>(handle);
  if (!mutant) return system::X_STATUS_INVALID_HANDLE;
  return mutant->ReleaseMutant(0, false, false);
}

X_STATUS NtSetTimerEx_entry(X_HANDLE handle, GuestPtr due_time, uint32_t routine, uint32_t routine_argument,
                            uint32_t resume, uint32_t period) {
  object_ref<XTimer> timer = ObjectOfHandle<XTimer>(handle);
  if (!timer) return system::X_STATUS_INVALID_HANDLE;
  if (!due_time) return system::X_STATUS_INVALID_PARAMETER;  // no due time to read
  const auto due = static_cast<int64_t>(load_and_swap<uint64_t>(due_time.host));
  return timer->SetTimer(due, period, routine, routine_argument, resume != 0);
}

X_STATUS NtCancelTimer_entry(X_HANDLE handle, GuestPtr current_state_out) {
  object_ref<XTimer> timer = ObjectOfHandle<XTimer>(handle);
  const X_STATUS status = timer ? timer->Cancel() : system::X_STATUS_INVALID_HANDLE;
  current_state_out.StoreIfSet(0);
  return status;
}

// --- Waits ---------------------------------------------------------------------------------

X_STATUS KeWaitForSingleObject_entry(GuestPtr record, uint32_t wait_reason, uint32_t processor_mode,
                                     uint32_t alertable, GuestPtr timeout_pointer) {
  object_ref<XObject> object = ObjectOfRecord<XObject>(record);
  if (!object) return kStatusNoRuntimeObject;
  const std::optional<uint64_t> timeout = ReadTimeout(timeout_pointer);
  return AfterWait(alertable, object->Wait(wait_reason, processor_mode, alertable, TimeoutArgument(timeout)));
}

X_STATUS NtWaitForSingleObjectEx_entry(X_HANDLE handle, uint32_t wait_mode, uint32_t alertable,
                                       GuestPtr timeout_pointer) {
  object_ref<XObject> object = ObjectOfHandle<XObject>(handle);
  if (!object) return system::X_STATUS_INVALID_HANDLE;
  const std::optional<uint64_t> timeout = ReadTimeout(timeout_pointer);
  return AfterWait(alertable, object->Wait(3, wait_mode, alertable, TimeoutArgument(timeout)));
}

X_STATUS KeWaitForMultipleObjects_entry(uint8_t* base, uint32_t count, GuestPtr records, uint32_t wait_type,
                                        uint32_t wait_reason, uint32_t processor_mode, uint32_t alertable,
                                        GuestPtr timeout_pointer) {
  WaitObjects objects;
  if (!objects.Collect(count, records, [base](uint32_t record) {
        return ObjectOfRecord<XObject>(MakeGuestPtr(base, record));
      })) {
    return system::X_STATUS_INVALID_PARAMETER;
  }
  const std::optional<uint64_t> timeout = ReadTimeout(timeout_pointer);
  return AfterWait(alertable, XObject::WaitMultiple(count, objects.data(), wait_type, wait_reason, processor_mode,
                                                    alertable, TimeoutArgument(timeout)));
}

X_STATUS NtWaitForMultipleObjectsEx_entry(uint32_t count, GuestPtr handles, uint32_t wait_type, uint32_t wait_mode,
                                          uint32_t alertable, GuestPtr timeout_pointer) {
  WaitObjects objects;
  if (!objects.Collect(count, handles, [](uint32_t handle) { return ObjectOfHandle<XObject>(handle); })) {
    return system::X_STATUS_INVALID_PARAMETER;
  }
  const std::optional<uint64_t> timeout = ReadTimeout(timeout_pointer);
  return AfterWait(alertable, XObject::WaitMultiple(count, objects.data(), wait_type, 6, wait_mode, alertable,
                                                    TimeoutArgument(timeout)));
}

X_STATUS NtSignalAndWaitForSingleObjectEx_entry(X_HANDLE signal_handle, X_HANDLE wait_handle, uint32_t alertable,
                                                GuestPtr timeout_pointer) {
  object_ref<XObject> signal_object = ObjectOfHandle<XObject>(signal_handle);
  object_ref<XObject> wait_object = ObjectOfHandle<XObject>(wait_handle);
  if (!signal_object || !wait_object) return system::X_STATUS_INVALID_HANDLE;
  const std::optional<uint64_t> timeout = ReadTimeout(timeout_pointer);
  return AfterWait(alertable, XObject::SignalAndWait(signal_object.get(), wait_object.get(), 3, 1, alertable,
                                                     TimeoutArgument(timeout)));
}

X_STATUS KeDelayExecutionThread_entry(uint32_t processor_mode, uint32_t alertable, GuestPtr interval) {
  XThread* thread = XThread::GetCurrentThread();
  if (thread && alertable) thread->DeliverAPCs();
  if (!interval) return system::X_STATUS_INVALID_PARAMETER;  // no interval to read
  const uint64_t value = load_and_swap<uint64_t>(interval.host);
  if (!thread) {
    // Host code with a prepared context: the host thread sleeps the interval
    // (negative relative, positive an absolute guest time), in 100 ns units.
    const auto raw = static_cast<int64_t>(value);
    const int64_t ticks = raw < 0 ? (raw == INT64_MIN ? INT64_MAX : -raw)
                                  : raw - static_cast<int64_t>(Clock::QueryGuestSystemTime());
    if (ticks > 0) {
      thread::Sleep(std::chrono::microseconds(ticks / 10));
    } else {
      thread::MaybeYield();
    }
    return system::X_STATUS_SUCCESS;
  }
  return AfterWait(alertable, thread->Delay(processor_mode, alertable, value));
}

}  // namespace vantor::kernel::xboxkrnl
