// The inputs built into the program. Registration is explicit: main calls
// RegisterBuiltinInputs() once, before the collection side starts (static
// registrars would vanish from static libraries).
#pragma once

namespace left::inputs::builtin {

// Stores the creator of every built-in input in the input registry.
void RegisterBuiltinInputs();

}  // namespace left::inputs::builtin
