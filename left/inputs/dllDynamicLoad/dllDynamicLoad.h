// Finding and classifying a configured driver library.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "left/inputs/dllDynamicLoad/dllBaseDriver.h"

namespace left::inputs::dllDynamicLoad {

// A new, empty read-only or read-write driver object for the library
// `library_name` (as configured, without the suffix), or the error. A
// refused name (RefusedName) is refused before any file is looked at.
std::pair<std::shared_ptr<IInputPlugin>, Error> RegisterDynamicDriver(const std::string& library_name);

// The error for a library name that is empty or holds "/" or "..": a
// library is only ever taken from lib/ ("library [<name>] refused: a library
// name holds no path"); nullopt for a plain name.
Error RefusedName(const std::string& library_name);

// True when LibDir()/<name><suffix> is a regular file.
bool isDriverFileExist(const std::string& library_name);

// Probes the library: loads it, looks for `enableWriteCallBack` (then
// `start`) and closes it again.
std::pair<DriverType, Error> checkDllDriverInterface(const std::string& library_name);

}  // namespace left::inputs::dllDynamicLoad
