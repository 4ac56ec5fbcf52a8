#include "utils/lane.h"

#include <future>

#include "utils/task.h"

namespace utils {

Lane::Lane(std::string name, Kind kind, size_t backlog)
    : name_(std::make_shared<const std::string>(std::move(name))),
      kind_(kind),
      state_(detail::NewLane(name_, kind, backlog)) {}

bool Lane::Post(std::function<void()> job) {
  return detail::Enqueue(state_, detail::Job([job = std::move(job), name = name_] { RunGuarded(*name, job); }));
}

void Lane::Drain() {
  if (RunningHere()) return;
  std::promise<void> done;
  auto f = done.get_future();
  detail::Enqueue(state_, detail::Job([&done] { done.set_value(); }), true);
  f.wait();
}

}  // namespace utils
