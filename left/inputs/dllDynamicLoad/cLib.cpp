/*
 * Wraps dlopen, dlsym and dlclose, and the calls through a driver library's entry pointers. The
 * library folder is one process-wide string, "lib" by default, guarded by g_dir_mu. Each call
 * wrapper prints a console line and returns without calling when its function pointer is null.
 */
#include "left/inputs/dllDynamicLoad/cLib.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "logger/logger.h"
#include "logger/sprintf.h"

namespace left::inputs::dllDynamicLoad {
namespace {
std::mutex g_dir_mu;
std::string& Dir() {
  // Allocated once and never freed, so the string stays usable even during static destruction.
  static std::string* d = new std::string("lib");
  return *d;
}
}  // namespace

const std::string& LibDir() {
  std::lock_guard lk(g_dir_mu);
  return Dir();
}

void SetLibDir(std::string dir) {
  std::lock_guard lk(g_dir_mu);
  Dir() = std::move(dir);
}

// For example, folder "lib" and "x.so" give "lib/x.so".
std::string LibPath(const std::string& file_name) { return LibDir() + "/" + file_name; }

void* dllInit(const std::string& file_name) {
  // Unbuffered stdout makes the console lines printed here appear at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The loader gets the path under the library folder, so the file checked
  // there is the file opened whatever the loader's search path holds.
  void* h = ::dlopen(LibPath(file_name).c_str(), RTLD_NOW | RTLD_LOCAL);
  logger::Console(logger::Sprintf(h ? "call library :%s success\n" : "call library :%s failure\n", file_name));
  return h;
}

void* getSymbol(void* handle, const char* name) {
  // With glibc a null handle would make dlsym search the default scope, so it is answered with
  // null here instead.
  if (!handle) return nullptr;
  return ::dlsym(handle, name);
}

void startCollector(pStartFunc fnc, const char* task, readCallbackFnc cb) {
  if (!fnc) {
    logger::Console("call library can't find start function ");
    return;
  }
  fnc(task, cb);
}

void writeTagsCollector(pWriteTagFunc fnc, int32_t n, WriteFiled* items) {
  if (!fnc) {
    logger::Console("call library can't find writeTag function ");
    return;
  }
  fnc(n, items);
}

void enableWriteCallBack(pEnableWriteCallBackFunc fnc, writeCallbackFnc cb) {
  if (!fnc) {
    logger::Console("call library can't find enableWriteCallBack function ");
    return;
  }
  fnc(cb);
}

void stopCollector(pStopFunc fnc) {
  if (!fnc) {
    logger::Console("call library can't find stop function ");
    return;
  }
  fnc();
}

void dllClose(void* handle) {
  if (handle) ::dlclose(handle);
}

}  // namespace left::inputs::dllDynamicLoad
