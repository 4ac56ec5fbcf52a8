// The driver-library file suffix, taken at start-up from the board's platform
// helper library "lib/platform.so".
#pragma once

#include <string>

namespace left::inputs::dllDynamicLoad {

// Loads the helper library at `path`, prints "call library :<path> success"
// or "... failure", and takes its GetLibrarySuffix() text. The gateway goes
// on in every case.
void InitPlatform(const std::string& path = "lib/platform.so");

// The suffix; empty when the helper library gives none.
const std::string& LibSuffix();

}  // namespace left::inputs::dllDynamicLoad
