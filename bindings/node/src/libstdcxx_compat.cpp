// GCC 11 and later have std::allocator<T>::allocate call std::__throw_bad_array_new_length, which
// libstdc++ exports only from GCC 11 on (GLIBCXX_3.4.29). Defining it in the module binds those
// calls here, so that the binary also loads with GCC 10's libstdc++. std::bad_array_new_length
// itself is older (CXXABI_1.3.8).
#include <new>

#if defined(__GLIBCXX__)
namespace std {
// The name is libstdc++'s own, reserved on purpose: it is what the calls are bound to.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
[[noreturn]] void __throw_bad_array_new_length() {
  throw bad_array_new_length();
}
}  // namespace std
#endif
