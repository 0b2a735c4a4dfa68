// Shared libraries opened on first use (dlopen) rather than linked: a library the program
// needs only for some operations, with the libraries under it, is then not loaded and
// relocated at every start. The caller declares the functions it calls with the library's own
// header and finds each one once.
#pragma once

namespace vok_os::shared_library {

// Opens the library named `soname` with its symbols kept to itself; null where it cannot be
// opened. A library opened is never closed (some keep threads or registrations of their own).
void* open(const char* soname);

// The address of the symbol `name` of `library`; null where it has none.
void* symbol(void* library, const char* name);

// Sets `out` to the function `name` of `library`; false where the library has none.
template <class F>
bool find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(symbol(library, name));
  return out != nullptr;
}

}  // namespace vok_os::shared_library
