// The tests' side of the fixture output library: opens the same library the
// gateway code opens (found through the test program's RUNPATH) and reads the
// calls it recorded since this object was made.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace fixout {

class Client {
 public:
  explicit Client(const std::string& file) : h_(::dlopen(file.c_str(), RTLD_NOW)) { base_ = All().size(); }
  ~Client() {
    if (h_) ::dlclose(h_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return h_ != nullptr; }
  // The calls recorded since this client was made, one line each.
  std::string Calls() const { return All().substr(base_); }
  // Makes the library call the gateway's write callback from its own thread.
  int Write(const char* tag, const char* value) const {
    auto f = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(h_, "fixture_write"));
    return f ? f(tag, value) : -2;
  }

 private:
  std::string All() const {
    auto f = reinterpret_cast<char* (*)()>(h_ ? ::dlsym(h_, "fixture_calls") : nullptr);
    if (!f) return "";
    char* c = f();
    std::string s(c ? c : "");
    std::free(c);
    return s;
  }
  void* h_;
  size_t base_ = 0;
};

}  // namespace fixout
