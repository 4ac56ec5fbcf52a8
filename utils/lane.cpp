#include "utils/lane.h"

#include <boost/asio/post.hpp>
#include <future>

#include "utils/task.h"

namespace utils {

Lane::Lane(std::string name)
    : name_(std::make_shared<const std::string>(std::move(name))), strand_(WorkExecutor()) {}

void Lane::Post(std::function<void()> job) {
  boost::asio::post(strand_, [job = std::move(job), name = name_] { RunGuarded(*name, job); });
}

void Lane::Drain() {
  if (RunningHere()) return;
  std::promise<void> done;
  auto f = done.get_future();
  boost::asio::post(strand_, [&done] { done.set_value(); });
  f.wait();
}

}  // namespace utils
