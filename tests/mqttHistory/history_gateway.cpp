// The MQTT output of the gateway as a process, fed by a counting tag: it
// starts the "MQTT" output from the configuration database given as its
// argument (as the output unit does) in the working directory, then every
// 50 ms stores the next value of the tag "hist.seq" in the latest-value cache
// (which hands it to the collection bus). It runs until it is killed.
#include <chrono>
#include <iostream>
#include <thread>

#include "leftcache/leftcache.h"
#include "right/outputs/mqttService/agent/agent.h"
#include "utils/sqldb/sqldb.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: history_gateway <config.db>\n";
    return 2;
  }
  using namespace right::outputs::mqttService;
  agent::Register();
  auto db = utils::sqldb::DB::OpenReadOnly(argv[1]);
  if (!db) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 2;
  }
  agent::MQTTAgent mqtt;
  (void)mqtt.SetConfigure(db);
  std::stop_source never;
  if (auto err = mqtt.Start(never.get_token())) {
    std::cerr << "start: " << *err << "\n";
    return 1;
  }
  const auto run = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (long n = 1;; ++n) {
    const auto now = std::chrono::system_clock::now();
    leftcache::cache::InsertCache({{"hist.seq", model::QUALITY_GOOD, std::to_string(run) + "-" + std::to_string(n),
                                    std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
