#include "platform/process_image.h"

#include <dlfcn.h>
#include <link.h>

#include "platform/process.h"

namespace quenmark::platform {

std::vector<std::string> LoadedModules() {
  std::vector<std::string> modules;
  const std::string executable = ExecutablePath().string();
  std::pair<std::vector<std::string>*, const std::string*> lists{&modules, &executable};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& list = *static_cast<std::pair<std::vector<std::string>*, const std::string*>*>(data);
        const char* name = info->dlpi_name;
        if (name == nullptr || name[0] == '\0') {
          // The executable itself is listed without a name.
          if (list.first->empty() && !list.second->empty()) list.first->push_back(*list.second);
          return 0;
        }
        if (name[0] != '/') return 0;  // the kernel's virtual library has no file
        list.first->push_back(name);
        return 0;
      },
      &lists);
  return modules;
}

const char* QueryWineVersion() {
  // Under Wine the process sees the Windows system library's export; a native
  // process has no such symbol anywhere.
  using VersionFunction = const char* (*)();
  void* symbol = dlsym(RTLD_DEFAULT, "wine_get_version");
  if (symbol == nullptr) return nullptr;
  return reinterpret_cast<VersionFunction>(symbol)();
}

}  // namespace quenmark::platform
