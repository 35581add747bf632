// The desktop libraries SDL loads (D-Bus, X11, its own video back end) and the
// software Vulkan driver keep allocations for the life of the process; they
// are not leaks of ours. The Vulkan test keeps the driver mapped so that the
// leak checker can name it. The validation layer of the Vulkan backend tests
// keeps its own tables for the life of the process too.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libX11.so\n"
         "leak:libxcb.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libvulkan_lvp.so\n"
         "leak:libLLVM\n"
         "leak:libvulkan.so\n"
         "leak:libVkLayer_khronos_validation.so\n";
}
