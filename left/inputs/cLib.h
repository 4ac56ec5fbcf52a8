// The thin glue that opens driver libraries and calls through their entry
// addresses. The lines it prints go to standard output, not to the logger.
#pragma once

#include <cstdint>
#include <string>

#include "left/inputs/dllDynamicLoad/dll_interface.h"

namespace left::inputs {

// The folder driver libraries are taken from ("lib" beside the program,
// relative to the working directory).
const std::string& LibDir();
void SetLibDir(std::string dir);
// LibDir() joined with a file name.
std::string LibPath(const std::string& file_name);

// Opens LibDir()/file_name with immediate binding and prints
// "call library :<file_name> success" or "... failure". Null on failure.
void* dllInit(const std::string& file_name);
void* getFnc(void* handle, const char* name);
void startCollector(void* start_fnc, const char* task);
void writeTagsCollector(void* write_fnc, int32_t n, WriteFiled* items);
void enableWriteCallBack(void* enable_fnc);
void stopCollector(void* stop_fnc);
void dllClose(void* handle);

}  // namespace left::inputs

// The callbacks handed to driver libraries.
extern "C" {
void DllReadCallback(int32_t n, RecordFiled* records);
void DllWriteCallback(int32_t n, WriteResult* results);
}
