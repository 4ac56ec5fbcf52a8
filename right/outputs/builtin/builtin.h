// The one place where the output plug-ins of the gateway enter the output
// registry; the program calls it once before the output side starts.
#pragma once

namespace right::outputs::builtin {

void RegisterBuiltinOutputs();

}  // namespace right::outputs::builtin
