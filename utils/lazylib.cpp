#include "utils/lazylib.h"

#include <dlfcn.h>

namespace utils {

LazyLib::LazyLib(const char* soname, std::initializer_list<Sym> syms) {
  // RTLD_LOCAL: the library's symbols serve only the calls made through the
  // resolved pointers, never a later dlopen'ed driver library.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    error_ = e ? e : std::string(soname) + ": cannot open shared object file";
    return;
  }
  for (const Sym& s : syms) {
    ::dlerror();
    void* p = ::dlsym(h, s.name);
    if (!p) {
      error_ = std::string(soname) + ": missing function " + s.name;
      for (const Sym& t : syms) *t.slot = nullptr;
      return;
    }
    *s.slot = p;
  }
}

}  // namespace utils
