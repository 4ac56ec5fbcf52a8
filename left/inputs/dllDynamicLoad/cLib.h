// The thin glue that opens driver libraries and calls through their entry
// addresses. The lines it prints go to standard output, not to the logger.
#pragma once

#include <cstdint>
#include <string>

#include "dll_interface.h"

namespace left::inputs::dllDynamicLoad {

// The folder driver libraries are taken from ("lib" beside the program,
// relative to the working directory).
const std::string& LibDir();
void SetLibDir(std::string dir);
// LibDir() joined with a file name.
std::string LibPath(const std::string& file_name);

// Opens LibDir()/file_name with immediate binding and prints
// "call library :<file_name> success" or "... failure". Null on failure.
void* dllInit(const std::string& file_name);
// The address the library exports under `name`; null without a handle or
// such an export.
void* getSymbol(void* handle, const char* name);
// The export `name` as its entry type of dll_interface.h (pStartFunc ...):
// the one place an address becomes a function pointer.
template <class Fn>
Fn getFnc(void* handle, const char* name) {
  return reinterpret_cast<Fn>(getSymbol(handle, name));
}
// Calls `start` with the task and the read callback `cb`.
void startCollector(pStartFunc start_fnc, const char* task, readCallbackFnc cb);
void writeTagsCollector(pWriteTagFunc write_fnc, int32_t n, WriteFiled* items);
// Calls `enableWriteCallBack` with the write callback `cb`.
void enableWriteCallBack(pEnableWriteCallBackFunc enable_fnc, writeCallbackFnc cb);
void stopCollector(pStopFunc stop_fnc);
void dllClose(void* handle);

}  // namespace left::inputs::dllDynamicLoad
