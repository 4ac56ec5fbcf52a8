// The MQTT benches' client: connected to the private broker, or the bench
// ends with the reason.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/mosquitto.h"
#include "utils/mqtt/client.h"

namespace benchmqtt {

inline std::shared_ptr<utils::mqtt::Client> Connect(const testsupport::Mosquitto& b, const std::string& id,
                                                    utils::mqtt::Handlers h = {}) {
  utils::mqtt::Options o;
  o.server_uri = b.PlainUri();
  o.client_id = id;
  o.username = b.User();
  o.password = b.Password();
  std::string err;
  std::shared_ptr<utils::mqtt::Client> c = utils::mqtt::Client::Create(o, std::move(h), &err);
  if (!c || !c->Connect().ok()) {
    std::fprintf(stderr, "connect %s failed: %s\n", id.c_str(), err.c_str());
    std::exit(1);
  }
  return c;
}

}  // namespace benchmqtt
