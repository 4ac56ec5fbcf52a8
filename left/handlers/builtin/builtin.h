// The one place where the left handlers, their configuration providers and
// the alarm handlers enter their registries; the program calls it once
// before the collection side reads its configuration.
#pragma once

namespace left::handlers::builtin {

void RegisterBuiltinHandlers();

}  // namespace left::handlers::builtin
