// Test helper: connects with a last will and waits to be killed.
//   mqtt_will_client <broker uri> <user> <password> <client id> <will topic> <will payload>
// Prints "connected" once the broker accepted the connection.
#include <unistd.h>

#include <cstdio>

#include "utils/mqtt/client.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s uri user password client-id will-topic will-payload\n", argv[0]);
    return 2;
  }
  utils::mqtt::Options opt;
  opt.server_uri = argv[1];
  opt.username = argv[2];
  opt.password = argv[3];
  opt.client_id = argv[4];
  opt.will.topic = argv[5];
  opt.will.payload = argv[6];
  opt.will.qos = 1;
  opt.connect_timeout = std::chrono::seconds(10);
  std::string err;
  auto c = utils::mqtt::Client::Create(opt, {}, &err);
  if (!c) {
    std::fprintf(stderr, "create: %s\n", err.c_str());
    return 1;
  }
  auto r = c->Connect();
  if (!r.ok()) {
    std::fprintf(stderr, "connect: %s\n", r.error.c_str());
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  for (;;) pause();
}
