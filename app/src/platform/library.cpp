/*
 * Thin layer over dlopen: RTLD_NOW makes unresolved functions fail the load itself, and lookup and
 * release accept a null handle.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace quenmark::platform {

void* LoadSharedLibrary(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* FindLibrarySymbol(void* library, const char* symbol) { return library ? dlsym(library, symbol) : nullptr; }

void FreeSharedLibrary(void* library) {
  if (library) dlclose(library);
}

}  // namespace quenmark::platform
