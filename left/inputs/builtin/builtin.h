// The one place where the built-in inputs enter the input registry; the
// program calls it once before the collection side reads its configuration.
#pragma once

namespace left::inputs::builtin {

void RegisterBuiltinInputs();

}  // namespace left::inputs::builtin
