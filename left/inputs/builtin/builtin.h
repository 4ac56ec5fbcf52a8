// The one place where the built-in inputs of the gateway enter the input
// registry; the program calls it once before the collection side starts.
#pragma once

namespace left::inputs::builtin {

void RegisterBuiltinInputs();

}  // namespace left::inputs::builtin
