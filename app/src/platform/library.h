// Shared libraries loaded at run time by name (LoadLibrary/GetProcAddress on
// Windows). A library the system does not have simply fails to load.
#pragma once

#include <string>

namespace quenmark::platform {

// Null when the library cannot be loaded.
void* LoadSharedLibrary(const std::string& name);
// Null when the library has no such symbol.
void* FindLibrarySymbol(void* library, const char* symbol);
void FreeSharedLibrary(void* library);

}  // namespace quenmark::platform
