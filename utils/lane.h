// A serial lane: the jobs of one component (a storage, a KNX channel, an MQTT
// topic, the SOAP server, a notifier group) run one at a time, in the order
// they were posted, on the blocking executor (utils/runtime.h). A component
// whose peer never answers holds at most its own lane's thread; the executor
// starts another thread for everyone else's work, and the lane's later jobs
// wait behind the stalled one, never beside it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <string>

#include "utils/runtime.h"

namespace utils {

class Lane {
 public:
  explicit Lane(std::string name = "lane");
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Runs `job` after every job posted before it, never beside one; a throw
  // leaves a panic record named after the lane and the lane goes on. Jobs
  // still queued when the lane is destroyed run all the same: a component
  // that owns what its jobs refer to drains its lane when it stops.
  void Post(std::function<void()> job);
  // The lane as an executor: for a bus subscription delivered on the lane
  // (eventbus::Posted), a timer body, or an Asio handler.
  boost::asio::any_io_executor Executor() const { return strand_; }
  // Waits until every job posted before the call has run. From a job of the
  // lane itself it returns at once (waiting there would never end).
  void Drain();
  // True on a thread that is running one of this lane's jobs.
  bool RunningHere() const { return strand_.running_in_this_thread(); }
  const std::string& Name() const { return *name_; }

 private:
  // Shared with the jobs, which may outlive the lane: one copy, not one a job.
  std::shared_ptr<const std::string> name_;
  boost::asio::strand<WorkExecutorType> strand_;
};

}  // namespace utils
