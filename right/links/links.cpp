#include "right/links/links.h"

#include <functional>
#include <mutex>
#include <vector>

#include "logger/logger.h"
#include "right/links/configs/configs.h"
#include "right/links/dtu/dtu.h"
#include "utils/runtime.h"

namespace right::links {

namespace {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("links");  // never destroyed: tasks may log at exit
  return log;
}

// The stop callbacks of started bridges, kept for the life of the process.
std::mutex stops_mu;
std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> stops;

// A bridge dials both of its ports: a row with one that no server can have
// is refused here, once, rather than dialled in vain for ever.
bool UsablePorts(const configs::DtuConf& c) {
  for (auto [key, port] : {std::pair{"remotePort", c.RemotePort}, std::pair{"localPort", c.LocalPort}}) {
    if (port >= 1 && port <= 65535) continue;
    Log().Errorf("right_dtu row %s:%d <-> %s:%d: %s %d is not a TCP port 1..65535, the bridge is not started",
                 c.RemoteIp, c.RemotePort, c.LocalIp, c.LocalPort, key, port);
    return false;
  }
  return true;
}

}  // namespace

void StartOn(std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db, boost::asio::any_io_executor ex) {
  std::optional<std::string> err;
  auto confs = configs::GetConfig(db, &err);
  if (err) {
    Log().Error(*err);
    return;
  }
  if (confs.empty()) return;
  // The loop's pending handlers keep each bridge alive; the stop callback
  // only reaches them while they are.
  std::vector<std::weak_ptr<dtu::Bridge>> bridges;
  for (const auto& c : confs) {
    if (!UsablePorts(c)) continue;
    bridges.push_back(dtu::Start(c, ex));
  }
  if (!ctx.stop_possible()) return;
  std::lock_guard lk(stops_mu);
  stops.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([bridges = std::move(bridges)] {
        for (const auto& w : bridges) {
          if (auto b = w.lock()) dtu::Stop(b);
        }
      })));
}

void Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db) {
  StartOn(std::move(ctx), db, utils::Loop().get_executor());
}

}  // namespace right::links
