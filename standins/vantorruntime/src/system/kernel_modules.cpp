// Modules of the kernel state: the executable, user modules loaded from the
// virtual file system, and the recompiled module libraries bound to them.
#include <dlfcn.h>

#include <algorithm>
#include <cctype>

#include "vantor/function_dispatcher.h"
#include "vantor/image_info.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xmodule.h"
#include "vantor/system/xthread.h"
#include "vantor/thread.h"
#include "vantor/thread_state.h"
#include "vantor/vfs/virtual_file_system.h"

namespace vantor::system {

namespace {

// Reason codes handed to a module's entry point as its second argument: attach after a load,
// detach after an unload.
constexpr uint32_t kDllProcessDetach = 0;
constexpr uint32_t kDllProcessAttach = 1;

LogCategoryId KernelCategory() {
  static const LogCategoryId id = RegisterLogCategory("krnl");
  return id;
}

// Builds the key used for recompiled_modules_: the part after the last slash, backslash or colon,
// in lower case. "game:\Media\Foo.DLL" and "foo.dll" both give "foo.dll", so a library is found
// whatever path the title used. A name that ends in a separator gives an empty key.
std::string LowerName(std::string_view name) {
  const size_t cut = name.find_last_of("\\/:");
  std::string result(cut == std::string_view::npos ? name : name.substr(cut + 1));
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Runs a module's entry point when code is bound there and the caller is a
// guest thread.
void CallModuleEntry(KernelState* kernel_state, UserModule* module, uint32_t reason) {
  const uint32_t entry = module->entry_point();
  runtime::FunctionDispatcher* dispatcher = kernel_state->function_dispatcher();
  // Any missing piece skips the call silently: no entry address, no dispatcher, no function bound
  // at that address, or a host thread that has no guest state to run guest code on.
  if (!entry || !dispatcher || !dispatcher->GetFunction(entry) || !runtime::ThreadState::Get()) {
    return;
  }
  // The entry point's result is not looked at, so an attach routine cannot make the load fail.
  CallGuestFunction(entry, {module->hmodule_ptr(), reason, 0});
}

}  // namespace

object_ref<UserModule> KernelState::GetExecutableModule() {
  std::lock_guard lock(module_mutex_);
  return executable_module_;
}

// Null clears the executable but leaves the module list and the title id as they were.
void KernelState::SetExecutableModule(object_ref<UserModule> module) {
  std::lock_guard lock(module_mutex_);
  if (module) {
    // Compares object identity, so a module that RegisterModule already listed is not listed
    // twice.
    if (std::find_if(modules_.begin(), modules_.end(), [&](const auto& m) { return m.get() == module.get(); }) ==
        modules_.end()) {
      modules_.push_back(retain_object<XModule>(module.get()));
    }
    set_title_id(module->title_id());
  }
  executable_module_ = std::move(module);
}

// Does no duplicate check, so a module should be registered once. The list takes its own
// reference.
void KernelState::RegisterModule(XModule* module) {
  std::lock_guard lock(module_mutex_);
  modules_.push_back(retain_object(module));
}

// Returns a copy, so callers can walk it without the lock while its references keep the modules
// alive.
std::vector<object_ref<XModule>> KernelState::loaded_modules() {
  std::lock_guard lock(module_mutex_);
  return modules_;
}

// The first match in list order wins. LoadUserModule calls this with module_mutex_ already held,
// so that mutex has to be a recursive one.
object_ref<XModule> KernelState::GetModule(std::string_view name, bool user_only) {
  if (name.empty()) return {};
  std::lock_guard lock(module_mutex_);
  for (const auto& module : modules_) {
    if ((!user_only || module->is_user_module()) && module->Matches(name)) {
      return module;
    }
  }
  return {};
}

// A module that is already listed is returned as it is, and its entry point is not called again.
// An empty result means that the file or its code library could not be loaded.
object_ref<UserModule> KernelState::LoadUserModule(std::string_view name, bool call_entry) {
  object_ref<UserModule> module;
  {
    std::lock_guard lock(module_mutex_);
    if (object_ref<XModule> existing = GetModule(name, true)) {
      // The downcast is valid only because GetModule was asked for user modules. release() hands
      // the lookup's reference to the new object_ref, so the count stays balanced.
      return object_ref<UserModule>(static_cast<UserModule*>(existing.release()));
    }
    // A bare name is looked for on the game device.
    std::string path(name);
    // "sub\a.dll" becomes "game:\sub\a.dll", while "game:\a.dll" and "\Device\a.dll" stay
    // unchanged. The empty test comes first because path[0] is read after it.
    if (path.find(':') == std::string::npos && (path.empty() || (path[0] != '\\' && path[0] != '/'))) {
      path = "game:\\" + path;
    }
    module = object_ref<UserModule>(new UserModule(this, path));
    const X_STATUS status = module->LoadFromFile(path);
    if (!XSucceeded(status)) {
      if (auto* logger = GetLoggerRaw(KernelCategory())) {
        logger->error("Failed to load module '{}': {:08X}", path, status);
      }
      return {};
    }
    const std::string key = LowerName(name);
    // Only names with a registered library need one; other modules go on without bound code.
    if (recompiled_modules_.count(key) && !LoadRecompiledModule(key)) {
      if (auto* logger = GetLoggerRaw(KernelCategory())) {
        logger->error("Module '{}' has no usable code library", path);
      }
      return {};
    }
    // Listed only after the file and its code are both ready, so a failed load leaves nothing for
    // GetModule to find.
    modules_.push_back(retain_object<XModule>(module.get()));
  }
  // Runs after the lock scope has closed, so guest code that loads further modules does not start
  // with this method's hold on module_mutex_.
  if (call_entry) {
    CallModuleEntry(this, module.get(), kDllProcessAttach);
  }
  return module;
}

// Returns false for null, for a module whose load count is not zero, and for one that is not
// listed. The caller's reference keeps the module valid for the detach call after the list has
// dropped its own.
bool KernelState::UnloadUserModule(const object_ref<UserModule>& module, bool call_entry) {
  if (!module) return false;
  {
    // The global critical region is taken before module_mutex_; code that needs both must keep
    // this order to avoid a deadlock.
    auto global_lock = thread::global_critical_region().Acquire();
    std::lock_guard lock(module_mutex_);
    if (module->load_count() != 0) return false;
    if (std::erase_if(modules_, [&](const object_ref<XModule>& m) { return m.get() == module.get(); }) == 0) {
      return false;
    }
    auto it = recompiled_modules_.find(LowerName(module->ModuleName()));
    if (it != recompiled_modules_.end()) {
      // The library stays loaded (its code may still be on a stack); it is bound
      // again when the module is loaded again.
      it->second.bound = false;
    }
  }
  if (call_entry) {
    CallModuleEntry(this, module.get(), kDllProcessDetach);
  }
  return true;
}

// Counts users per base address. The first call makes sure the pages exist, and later calls for
// the same base only raise the count and do not compare the size. Each success needs one
// ReleaseModuleImage.
bool KernelState::AcquireModuleImage(uint32_t base, uint32_t size) {
  std::lock_guard lock(module_mutex_);
  if (auto it = module_images_.find(base); it != module_images_.end()) {
    ++it->second.users;
    return true;
  }
  memory::BaseHeap* heap = memory_ ? memory_->LookupHeap(base) : nullptr;
  // The zero test must come before the range test, since base + 0 - 1 would name the byte below
  // the image. For base 0x82000000 and size 0x10000 the last byte tested is 0x8200FFFF.
  if (!heap || size == 0 || !heap->Contains(base + size - 1)) return false;
  ModuleImagePages pages{1, false};
  // Pages that are already readable and writable are used in place; reserved then stays false, so
  // the last release does not free memory that this method did not allocate.
  if (heap->QueryCommittedRangeAccess(base, base + size - 1) !=
      (memory::kRangeAccessRead | memory::kRangeAccessWrite)) {
    if (!heap->AllocFixed(base, size, heap->page_size(),
                          memory::kMemoryAllocationReserve | memory::kMemoryAllocationCommit,
                          memory::kMemoryProtectRead | memory::kMemoryProtectWrite)) {
      return false;
    }
    pages.reserved = true;
  }
  module_images_[base] = pages;
  return true;
}

// With two users the first call only lowers the count from 2 to 1, and the second frees the pages,
// if they were allocated here, and forgets the base. An unknown base is ignored.
void KernelState::ReleaseModuleImage(uint32_t base) {
  std::lock_guard lock(module_mutex_);
  auto it = module_images_.find(base);
  if (it == module_images_.end() || --it->second.users > 0) return;
  if (it->second.reserved && memory_) {
    if (memory::BaseHeap* heap = memory_->LookupHeap(base)) heap->Release(base);
  }
  module_images_.erase(it);
}

// Only records the pairing; the library is opened later by LoadRecompiledModule. The first
// registration of a key wins, and an empty or taken name returns false.
bool KernelState::RegisterRecompiledModule(std::string_view guest_name, std::string_view library_name) {
  std::lock_guard lock(module_mutex_);
  const std::string key = LowerName(guest_name);
  if (key.empty() || library_name.empty() || recompiled_modules_.count(key)) {
    return false;
  }
  recompiled_modules_[key] = RecompiledModule{std::string(library_name), nullptr, false};
  return true;
}

// Makes the library reachable under both the module name and the file name, as two entries with
// their own handle and bound flag. The logged outcome covers the module name only.
void KernelState::RegisterRecompiledModule(std::string_view module_name, std::string_view file_name,
                                           std::string_view library_name) {
  const bool registered = RegisterRecompiledModule(module_name, library_name);
  if (LowerName(file_name) != LowerName(module_name)) {
    RegisterRecompiledModule(file_name, library_name);
  }
  if (auto* logger = GetLoggerRaw(KernelCategory())) {
    if (registered) {
      logger->info("Registered module library '{}' for '{}'", library_name, module_name);
    } else {
      logger->warn("Module library '{}' for '{}' not registered: the name is empty or taken", library_name,
                   module_name);
    }
  }
}

// Opens the library if needed, finds its two entry points, registers the image and then the
// functions. The handle stays in the entry, so a later bind skips the file search.
bool KernelState::LoadRecompiledModule(std::string_view guest_name) {
  std::lock_guard lock(module_mutex_);
  auto it = recompiled_modules_.find(LowerName(guest_name));
  if (it == recompiled_modules_.end()) {
    return false;
  }
  RecompiledModule& entry = it->second;
  if (entry.bound) {
    return true;
  }
  auto* logger = GetLoggerRaw(KernelCategory());
  if (!entry.handle) {
    // The library's own name, then the platform's file names for it beside
    // the executable, then the loader's search path.
    const std::filesystem::path name(entry.library_name);
    std::vector<std::filesystem::path> candidates;
    if (name.is_absolute()) {
      candidates.push_back(name);
    } else {
      // For "foo" the order is libfoo.so, foo.so and foo in the library folder, then a bare
      // libfoo.so, which has no slash and so makes dlopen use its search path.
      for (const std::string& file : {"lib" + entry.library_name + ".so", entry.library_name + ".so", entry.library_name}) {
        if (!library_folder_.empty()) candidates.push_back(library_folder_ / file);
      }
      candidates.push_back("lib" + entry.library_name + ".so");
    }
    std::string last_error;
    for (const auto& candidate : candidates) {
      // RTLD_NOW makes unresolved symbols fail here instead of in the middle of guest code.
      // RTLD_LOCAL keeps the symbols out of the global scope, as module libraries share the same
      // entry point names.
      entry.handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (entry.handle) break;
      // dlerror clears its message when read, so the text is copied at once; the log shows the
      // last candidate's error.
      if (const char* error = dlerror()) last_error = error;
    }
    if (!entry.handle) {
      if (logger) logger->error("Cannot load module library '{}': {}", entry.library_name, last_error);
      return false;
    }
  }
  using GetImageInfo = const PPCImageInfo* (*)();
  using Register = void (*)(runtime::FunctionRegistrar*);
  auto get_image_info = reinterpret_cast<GetImageInfo>(dlsym(entry.handle, "VantorModule_GetImageInfo"));
  auto register_functions = reinterpret_cast<Register>(dlsym(entry.handle, "VantorModule_Register"));
  if (!get_image_info || !register_functions) {
    if (logger) logger->error("Module library '{}' lacks VantorModule_GetImageInfo or VantorModule_Register", entry.library_name);
    return false;
  }
  const PPCImageInfo* image = get_image_info();
  // The functions are registered only after the dispatcher has accepted the image.
  if (!image || !function_dispatcher_ || !function_dispatcher_->RegisterImage(*image)) {
    if (logger) logger->error("Module library '{}' has an image record that cannot be bound", entry.library_name);
    return false;
  }
  register_functions(function_dispatcher_);
  // Set after every step has succeeded, so a failed bind is tried again on the next call.
  entry.bound = true;
  if (logger) logger->info("Bound module library '{}' for '{}'", entry.library_name, it->first);
  return true;
}

}  // namespace vantor::system
