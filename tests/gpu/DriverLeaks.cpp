// The software Vulkan driver keeps a few allocations until the process ends; they are not
// ours, so the leak check leaves them out.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\n";
}
