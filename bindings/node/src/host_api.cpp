#include "host_api.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// glibc 2.34 moved dlsym into libc under a new symbol version, which a default link binds to.
// Binding the version each architecture first had keeps the binary loading on older glibc (2.31
// and earlier), where dlsym lives in libdl, which node loads.
#if defined(__GLIBC__)
#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
#elif defined(__arm__)
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
#endif
#endif

namespace zelk::host {

const char* const kSlotNames[kSlotCount] = {
#define ZELK_HOST_API_NAME(name) #name,
    ZELK_HOST_API_FUNCTIONS(ZELK_HOST_API_NAME)
#undef ZELK_HOST_API_NAME
};

Table table;

namespace {

// Stands in for a function the host does not offer. It never writes its out-values; callers
// read those only after napi_ok.
template <Slot S, typename Fn>
struct Missing;

template <Slot S, typename... Params>
struct Missing<S, napi_status (*)(Params...)> {
  static napi_status call(Params...) {
    std::fprintf(stderr, "Node-API symbol %s has not been loaded\n",
                 kSlotNames[static_cast<std::size_t>(S)]);
    return napi_generic_failure;
  }
};

#ifdef _WIN32
using ModuleHandle = HMODULE;

ModuleHandle host_module() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(0, nullptr, &module)) {
    std::fputs("GetModuleHandleExW failed: cannot bind Node-API from the host executable\n",
               stderr);
    std::abort();
  }
  return module;
}

void* lookup(ModuleHandle module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}
#else
using ModuleHandle = void*;

ModuleHandle host_module() {
  // The host process's global symbol scope: the executable and what it has loaded globally.
  return RTLD_DEFAULT;
}

void* lookup(ModuleHandle module, const char* name) {
  return dlsym(module, name);
}
#endif

template <typename Fn>
Fn symbol_or(ModuleHandle module, const char* name, Fn missing) {
  void* const found = lookup(module, name);
  return found != nullptr ? reinterpret_cast<Fn>(found) : missing;
}

}  // namespace

void bind_host_api() {
  const ModuleHandle module = host_module();
#define ZELK_HOST_API_BIND(name)                                                            \
  table.name.store(symbol_or(module, #name, &Missing<Slot::name, decltype(&::name)>::call), \
                   std::memory_order_relaxed);
  ZELK_HOST_API_FUNCTIONS(ZELK_HOST_API_BIND)
#undef ZELK_HOST_API_BIND
}

}  // namespace zelk::host
