/*
 * Bridges output libraries. LoadDllDriver opens a library with dlopen. Its start, update,
 * eventNotify and stop exports are looked up on first use and cached in atomics, and writes the
 * library reports through its callback go onto the write bus. DriverStart needs a loaded handle.
 * DriverStop clears the handle and every cached pointer before dlclose, so later calls see an
 * unloaded library. SimpleOutput and MultiOutput each marshal their configuration into the start
 * text, and a marshal failure starts the library with an empty text instead of skipping the start.
 */
#include "right/outputs/dll_output.h"

#include <dlfcn.h>

#include "eventbus/eventbus.h"
#include "logger/sprintf.h"
#include "utils/files.h"
#include "utils/platform.h"

// Null arguments become empty strings, so a library that passes null still publishes one write
// item.
extern "C" void DllOutputWriteCallBack(const char* tagId, const char* value) {
  // Called from the library's threads: nothing may escape into C.
  try {
    eventbus::PublishWrite(model::WriteItemList{model::GoWriteItem{tagId ? tagId : "", value ? value : ""}});
  } catch (...) {
  }
}

namespace right::outputs {
namespace {

// The glue around the C calls; each does nothing without a handle or function.
void* udllInit(const std::string& file) { return ::dlopen(file.c_str(), RTLD_NOW); }
// The export `name` as its entry type of output_interface.h: the one place
// an address becomes a function pointer.
template <class Fn>
Fn ugetFnc(void* h, const char* name) {
  // A null handle yields null without calling dlsym.
  return h ? reinterpret_cast<Fn>(::dlsym(h, name)) : nullptr;
}
void ustart(pOutputStartFunc f, const std::string& task) {
  if (f) f(task.c_str(), &DllOutputWriteCallBack);
}
void uupdate(pOutputUpdateFunc f, const std::string& text) {
  if (f) f(text.c_str());
}
void uevent(pOutputEventFunc f, const std::string& text) {
  if (f) f(text.c_str());
}
void ustop(pOutputStopFunc f) {
  if (f) f();
}
void udllClose(void* h) {
  if (h) ::dlclose(h);
}

}  // namespace

void DllBaseOutput::SetDllName(const std::string& name) {
  name_ = name;
  // The file name comes from utils::GetLibrarySuffix; with platform "linux" the tests expect
  // "nosuch" to become "nosuch.so".
  dllName_ = utils::GetLibrarySuffix(name);
}

Error DllBaseOutput::LoadDllDriver() {
  void* h = nullptr;
  // The name is looked up in the loader's search path, never a path of its own.
  if (!utils::PlainName(dllName_)) {
    Log().Errorf("library [%s] refused: a library name holds no path", dllName_);
  } else {
    h = udllInit(dllName_);
    if (!h) {
      // dlerror reports the most recent loader error, so it is read straight after the failed
      // dlopen; it goes only to the debug log.
      const char* why = ::dlerror();
      Log().Debugf("library [%s]: %s", dllName_, why ? why : "");
    }
  }
  // The console line is printed for every attempt, a refused name included, so the console always
  // shows success or failure.
  logger::Console(logger::Sprintf(h ? "call library: [%s] success\n" : "call library: [%s] failure\n", dllName_));
  if (!h) {
    std::string e = logger::Sprintf("library [%s] load failure", dllName_);
    Log().Error(e);
    return e;
  }
  // The handle is stored only on success.
  hDllInst_.store(h);
  return std::nullopt;
}

template <class Fn>
Fn DllBaseOutput::Lookup(std::atomic<Fn>& slot, const char* name) {
  // The first call resolves the export and caches it. A missing export is not cached, so every
  // later call tries dlsym again and logs again, which the tests check for update.
  Fn f = slot.load();
  if (f) return f;
  f = ugetFnc<Fn>(hDllInst_.load(), name);
  if (f) slot.store(f);
  return f;
}

Error DllBaseOutput::DriverStart(const std::string& task) {
  if (!hDllInst_.load()) {
    std::string e = logger::Sprintf("driver [%s] instance is nil", dllName_);
    Log().Error(e);
    return e;
  }
  // start is resolved only here, so a library without it still loads but fails at start with an
  // error.
  pOutputStartFunc f = Lookup(startFnc_, "start");
  if (!f) {
    std::string e = logger::Sprintf("driver %s start function is nil", dllName_);
    Log().Error(e);
    return e;
  }
  ustart(f, task);
  return std::nullopt;
}

void DllBaseOutput::DriverUpdate(const std::string& records) {
  if (!hDllInst_.load()) {
    Log().Errorf("driver [%s] instance is nil", dllName_);
    return;
  }
  pOutputUpdateFunc f = Lookup(updateFnc_, "update");
  if (!f) {
    Log().Warningf("driver %s update function is nil", dllName_);
    return;
  }
  uupdate(f, records);
}

void DllBaseOutput::DriverEvent(const std::string& event) {
  if (!hDllInst_.load()) {
    Log().Errorf("driver [%s] instance is nil", dllName_);
    return;
  }
  pOutputEventFunc f = Lookup(eventFnc_, "eventNotify");
  if (!f) {
    Log().Warningf("driver %s eventNotify function is nil", dllName_);
    return;
  }
  uevent(f, event);
}

void DllBaseOutput::DriverStop() {
  void* h = hDllInst_.load();
  if (!h) return;
  pOutputStopFunc f = Lookup(stopFnc_, "stop");
  if (!f) return;  // without `stop` the library keeps running: it stays loaded
  ustop(f);
  // The handle and each cached pointer are cleared before dlclose, so no later call uses an
  // address from the closed library.
  hDllInst_.store(nullptr);
  startFnc_.store(nullptr);
  stopFnc_.store(nullptr);
  updateFnc_.store(nullptr);
  eventFnc_.store(nullptr);
  udllClose(h);
}

void SimpleOutput::SetConfigure(const std::string& config, sets::RowList tags) {
  std::string err;
  // A decode error is only logged and the rows are still taken; Config then holds no value, and
  // the start text carries "config":null.
  if (!sets::DecodeJSONObject(config, Set.Config, &err)) Log().Errorf("%s Json To Map err: %v", config, err);
  Set.Task = std::move(tags);
}

bool SimpleOutput::MarshalTask(std::string& out, std::string* err) const {
  return sets::MarshalSimpleOutputSet(Set, out, err);
}

Error SimpleOutput::Start(std::stop_token) {
  std::string task, err;
  if (!MarshalTask(task, &err)) {
    Log().Errorf("marshal json is wrong %v", err);
    // On a marshal failure the library is still started, with an empty text.
    task.clear();
  }
  Error e = dll_.DriverStart(task);
  // Set is reset after the start whatever the outcome, so the rows and configuration are not kept
  // once handed over.
  Set = sets::SimpleOutputSet{};
  return e;
}

Error MultiOutput::Start(std::stop_token) {
  std::string task, err;
  // A channel tree that fails to marshal starts the library with an empty text; task_ itself is
  // kept.
  if (!rightdb::MarshalChannels(task_, task, &err)) task.clear();
  return dll_.DriverStart(task);
}

}  // namespace right::outputs
