// The kernel state: the one place that reaches guest memory, the object
// table, threads, modules, TLS slots, the DPC list, the file systems and the
// content manager.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vantor/system/object_table.h"
#include "vantor/system/xobject.h"

struct PPCContext;

namespace vantor::memory {
class Memory;
}
namespace vantor::runtime {
class FunctionDispatcher;
}
namespace vantor::filesystem {
class VirtualFileSystem;
}

namespace vantor::system {

class IGraphicsSystem;
class XThread;
class XHostThread;
class XTimer;
class XModule;
class UserModule;
namespace xam {
class ContentManager;
class AchievementManager;
}  // namespace xam

// The kernel's list of queued DPC records, keyed by the guest address of each
// record's list entry. Changed only under the global critical region.
class NativeList {
 public:
  // Told after every insertion (the kernel wakes its DPC thread).
  void set_on_insert(std::function<void()> on_insert) { on_insert_ = std::move(on_insert); }
  bool IsQueued(uint32_t list_entry) const;
  void Insert(uint32_t list_entry);
  bool Remove(uint32_t list_entry);
  // Takes the oldest entry (0 when empty).
  uint32_t Shift();
  bool empty() const { return entries_.empty(); }

 private:
  std::list<uint32_t> entries_;
  std::function<void()> on_insert_;
};

class KernelState {
 public:
  static constexpr uint32_t kTlsSlotCount = 128;
  static constexpr uint32_t kInvalidTlsSlot = 0xFFFFFFFFu;

  // Becomes the process's kernel state (kernel_state()) until destroyed.
  KernelState(memory::Memory* memory, runtime::FunctionDispatcher* function_dispatcher);
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_; }
  ObjectTable* object_table() { return &object_table_; }

  filesystem::VirtualFileSystem* file_system() const { return file_system_; }
  void set_file_system(filesystem::VirtualFileSystem* file_system) { file_system_ = file_system; }
  xam::ContentManager* content_manager() const { return content_manager_.get(); }
  void set_content_manager(std::unique_ptr<xam::ContentManager> content_manager);
  xam::AchievementManager* achievement_manager() const { return achievement_manager_.get(); }
  IGraphicsSystem* graphics_system() const { return graphics_system_; }
  void set_graphics_system(IGraphicsSystem* graphics_system) { graphics_system_ = graphics_system; }

  // Title identity: from the executable's execution info once it is loaded.
  uint32_t title_id() const { return title_id_.load(); }
  void set_title_id(uint32_t title_id) { title_id_.store(title_id); }

  // Process records: the block's guest address, the title process record at
  // +0x188 and the system process record at +0x1E8.
  uint32_t process_info_block_address() const { return process_info_block_; }
  uint32_t title_process() const;
  uint32_t system_process() const;
  uint32_t process_type() const { return process_type_.load(); }
  void set_process_type(uint32_t process_type);

  // TLS slots: a free slot (its value 0 in every thread), or 0xFFFFFFFF when
  // none is left. Freeing clears the slot's value in every thread.
  uint32_t AllocateTLS(PPCContext* context = nullptr);
  void FreeTLS(PPCContext* context, uint32_t slot);
  void FreeTLS(uint32_t slot) { FreeTLS(nullptr, slot); }

  // Threads known to the kernel.
  void RegisterThread(XThread* thread);
  void UnregisterThread(XThread* thread);
  object_ref<XThread> GetThreadByID(uint32_t thread_id);
  uint32_t AllocateThreadId() { return next_thread_id_.fetch_add(1); }
  // Host threads of kernel threads that still run; the kernel state waits for
  // them before it goes.
  void HostThreadStarted();
  void HostThreadEnded();

  // DPCs: queued records are run in order by the kernel's DPC thread (routine
  // called with the record, its context and the two system arguments).
  NativeList* dpc_list() { return &dpc_list_; }
  // Wakes the DPC thread; the list calls it after every insertion (the list
  // itself is changed by the caller under the global critical region).
  void NotifyDpcQueued();

  // Timers with a due time: the timer worker signals them when due.
  void ArmTimer(XTimer* timer);
  void DisarmTimer(XTimer* timer);

  // Binding of guest dispatcher headers to runtime objects (GetNativeObject).
  // LookupNativeObject answers a pointer reference (or null). A binding made
  // with hold_reference keeps its object alive until it is replaced or the
  // kernel state ends; threads bind their blocks without one.
  XObject* LookupNativeObject(uint32_t guest_address);
  void BindNativeObject(uint32_t guest_address, XObject* object, bool hold_reference = true);
  void UnbindNativeObject(uint32_t guest_address, XObject* object);

  // Modules.
  object_ref<UserModule> GetExecutableModule();
  void SetExecutableModule(object_ref<UserModule> module);
  // A loaded module by name or path (case-insensitive; the name may carry a
  // device and folders, only its last part counts). With
  // user_only, kernel modules are not answered.
  object_ref<XModule> GetModule(std::string_view name, bool user_only = false);
  // Loads a user module (XEX2) from the virtual file system, or answers the
  // one already loaded. With call_entry the module's entry point is run
  // (DLL_PROCESS_ATTACH) on the calling guest thread when it has one. Null on failure.
  object_ref<UserModule> LoadUserModule(std::string_view name, bool call_entry = true);
  // Unloads a user module whose load count is 0: it is no longer found by
  // name, and then, with call_entry, its entry point runs with
  // DLL_PROCESS_DETACH. The decision and the removal happen under the global
  // critical region, where loads look modules up and raise their counts, so a
  // load that found the module first keeps it (nothing is unloaded then) and a
  // later one loads it anew. False when nothing was unloaded (count not 0, or
  // already unloaded). Its guest image stays while references exist.
  bool UnloadUserModule(const object_ref<UserModule>& module, bool call_entry = true);
  // The guest pages of user module images, counted by base address: instances
  // of a module placed at one base while an older one still exists share the
  // pages, and the last to go releases them when the first one reserved them
  // (pages committed by others before the first load stay). Acquire reserves
  // and commits the pages when no instance holds them; false when that fails.
  bool AcquireModuleImage(uint32_t base, uint32_t size);
  void ReleaseModuleImage(uint32_t base);
  std::vector<object_ref<XModule>> loaded_modules();
  // Adds a module made elsewhere (the executable, kernel modules).
  void RegisterModule(XModule* module);

  // Recompiled module libraries: when the title loads guest_name, the runtime
  // loads library_name (dlopen), binds its image record and calls its
  // registration export. False when the name is already registered.
  bool RegisterRecompiledModule(std::string_view guest_name, std::string_view library_name);
  // The same for a title module known by two names (its module name and the
  // file name the title loads it by, often the same); both lead to the library.
  // Logs each registration on "krnl".
  void RegisterRecompiledModule(std::string_view module_name, std::string_view file_name,
                                std::string_view library_name);
  // Where module libraries are looked for first (default: the executable's folder).
  void set_module_library_folder(std::filesystem::path folder) { library_folder_ = std::move(folder); }
  // Loads and binds the library registered for guest_name now (idempotent).
  // False when none is registered or it cannot be loaded and bound.
  bool LoadRecompiledModule(std::string_view guest_name);

  // Title-terminate notifications: guest routines called by TerminateTitle.
  void RegisterTitleTerminateNotification(uint32_t routine, uint32_t priority);
  void RemoveTitleTerminateNotification(uint32_t routine);

  // Ends the title: runs the terminate notifications, asks every guest thread
  // to end, wakes every wait and waits (a bounded time) for the threads to go.
  // Waiters on the main thread are released when it has ended. From a guest
  // thread, that thread ends last (the call does not return to it).
  void TerminateTitle();
  bool IsTitleTerminating() const { return terminating_.load(); }

 private:
  struct RecompiledModule {
    std::string library_name;
    void* handle = nullptr;
    bool bound = false;
  };
  void DpcWorker();
  void TimerWorker();
  void StopWorkers();

  memory::Memory* memory_;
  runtime::FunctionDispatcher* function_dispatcher_;
  ObjectTable object_table_;
  filesystem::VirtualFileSystem* file_system_ = nullptr;
  std::unique_ptr<xam::ContentManager> content_manager_;
  std::unique_ptr<xam::AchievementManager> achievement_manager_;
  IGraphicsSystem* graphics_system_ = nullptr;
  std::atomic<uint32_t> title_id_{0};
  uint32_t process_info_block_ = 0;
  std::atomic<uint32_t> process_type_{1};

  std::mutex tls_mutex_;
  std::bitset<kTlsSlotCount> tls_used_;

  std::mutex threads_mutex_;
  std::vector<XThread*> threads_;
  std::atomic<uint32_t> next_thread_id_{1};
  int live_host_threads_ = 0;  // under the kernel wait lock

  NativeList dpc_list_;
  object_ref<XHostThread> dpc_thread_;

  std::vector<XTimer*> armed_timers_;  // under the kernel wait lock
  std::thread timer_thread_;
  bool stopping_ = false;  // under the kernel wait lock

  std::mutex native_mutex_;
  struct NativeBinding {
    XObject* object;
    bool held;
  };
  std::unordered_map<uint32_t, NativeBinding> native_objects_;

  std::mutex dpc_mutex_;
  std::condition_variable dpc_condition_;
  bool dpc_pending_ = false;
  bool dpc_stopping_ = false;

  std::recursive_mutex module_mutex_;
  // Declared before the modules, so that it outlives them.
  struct ModuleImagePages {
    uint32_t users = 0;
    bool reserved = false;
  };
  std::map<uint32_t, ModuleImagePages> module_images_;
  object_ref<UserModule> executable_module_;
  std::vector<object_ref<XModule>> modules_;
  std::map<std::string, RecompiledModule> recompiled_modules_;
  std::filesystem::path library_folder_;

  std::mutex notify_mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> terminate_notifications_;
  std::atomic<bool> terminating_{false};
};

// The process's kernel state, or null when none exists.
KernelState* kernel_state();

// The kernel wait lock and its condition: every kernel object's state changes
// and every wait happen under this one lock.
std::mutex& KernelWaitMutex();
std::condition_variable& KernelWaitCondition();

}  // namespace vantor::system
