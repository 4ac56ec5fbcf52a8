// A system library that only some configurations need, opened on first use
// instead of at program start, so a gateway that never uses it does not map
// it (nor the libraries it pulls in).
//
//   struct Api { int (*init)(void); } api;
//   static const utils::LazyLib lib("libfoo.so.1", {{"foo_init", &api.init}});
//   if (!lib.ok()) return lib.error();   // "libfoo.so.1: cannot open ..."
//   api.init();
//
// The functions are resolved all at once: either every one is there, or
// `ok()` is false and none may be called. The library stays loaded for the
// life of the process.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace utils {

class LazyLib {
 public:
  // One symbol to resolve: its name and where its address goes.
  struct Sym {
    template <typename Fn>
    Sym(const char* name, Fn** slot) : name(name), slot(reinterpret_cast<void**>(slot)) {}
    const char* name;
    void** slot;
  };

  LazyLib(const char* soname, std::initializer_list<Sym> syms);
  LazyLib(const LazyLib&) = delete;
  LazyLib& operator=(const LazyLib&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

}  // namespace utils
