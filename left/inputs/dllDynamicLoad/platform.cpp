/*
 * Loads the platform helper library and keeps the text from its GetLibrarySuffix export in a
 * file-scope string that LibSuffix returns. A library or export that cannot be found leaves the
 * string as it was.
 */
#include "left/inputs/dllDynamicLoad/platform.h"

#include <dlfcn.h>

#include "logger/logger.h"
#include "logger/sprintf.h"

namespace left::inputs::dllDynamicLoad {
namespace {
std::string g_suffix;
}

void InitPlatform(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  logger::Console(logger::Sprintf(h ? "call library :%s success\n" : "call library :%s failure\n", path));
  if (!h) return;
  using Fn = const char* (*)();
  auto fn = reinterpret_cast<Fn>(::dlsym(h, "GetLibrarySuffix"));
  if (!fn) {
    logger::Console("get test_print FUNC failed.");
    ::dlclose(h);
    return;
  }
  const char* s = fn();
  // The text is copied at once; a null return gives empty.
  g_suffix = s ? s : "";
  // the library stays loaded for the life of the process
}

const std::string& LibSuffix() { return g_suffix; }

}  // namespace left::inputs::dllDynamicLoad
