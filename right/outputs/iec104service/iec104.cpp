/*
 * Starts the IEC104 output: the agent reads the database and runs the server, and a callback on
 * the start token stops that server.
 */
#include "right/outputs/iec104service/iec104.h"

namespace right::outputs::iec104service {

IEC104::~IEC104() { on_stop_.reset(); }

Error IEC104::Start(std::stop_token ctx) {
  if (auto err = agent_.Start(db_)) return err;
  on_stop_.emplace(ctx, std::function<void()>([server = agent_.server] { server->Stop(); }));
  return std::nullopt;
}

void Register() {
  Add("IEC104", [] { return std::make_shared<IEC104>(); });
}

}  // namespace right::outputs::iec104service
