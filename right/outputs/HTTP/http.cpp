/*
 * Creates the HTTP output: Start launches one uploader per channel and ties their Stop to the
 * token; the destructor deregisters that callback first.
 */
#include "right/outputs/HTTP/http.h"

namespace right::outputs::HTTP {

HTTP::~HTTP() { on_stop_.reset(); }

Error HTTP::Start(std::stop_token ctx) {
  managers_ = manager::Start(task, env_);
  on_stop_.emplace(ctx, std::function<void()>([managers = managers_] {
                     for (const auto& m : managers) m->Stop();
                   }));
  return std::nullopt;
}

void Register() {
  Add("HTTP", [] { return std::make_shared<HTTP>(); });
}

}  // namespace right::outputs::HTTP
