// A serial lane: the jobs of one component (a storage, a KNX channel, an MQTT
// topic, a script row, a SOAP connection, a notifier group) run one at a
// time, in the order they were posted, on the blocking executor
// (utils/runtime.h). A component whose peer never answers holds at most its
// own lane's thread; the lane's later jobs wait behind the stalled one, never
// beside it, and the executor serves the other lanes in turn, within the
// share of threads of each lane's kind.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "utils/runtime.h"

namespace utils {

class Lane {
 public:
  // `backlog` bounds the jobs waiting (0: no bound): a job posted to a full
  // backlog takes the place of the oldest waiting one.
  Lane(std::string name, Kind kind, size_t backlog = 0);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Runs `job` after every job posted before it, never beside one; a throw
  // leaves a panic record named after the lane and the lane goes on. Jobs
  // still queued when the lane is destroyed run all the same: a component
  // that owns what its jobs refer to drains its lane when it stops. True when
  // the oldest waiting job was dropped for this one (a full backlog).
  bool Post(std::function<void()> job);
  // The lane as an executor: for a bus subscription delivered on the lane
  // (eventbus::Posted), a timer body, or an Asio handler.
  LaneExecutor Executor() const { return LaneExecutor(state_); }
  // Waits until every job posted before the call has run. From a job of the
  // lane itself it returns at once (waiting there would never end). A lane
  // with a backlog may drop what Drain waits for: Drain waits all the same
  // until the jobs posted before it have run or been dropped.
  void Drain();
  // True on a thread that is running one of this lane's jobs.
  bool RunningHere() const { return detail::RunningOn(state_.get()); }
  const std::string& Name() const { return *name_; }
  Kind GetKind() const { return kind_; }

 private:
  // Shared with the jobs, which may outlive the lane: one copy, not one a job.
  std::shared_ptr<const std::string> name_;
  Kind kind_;
  std::shared_ptr<detail::LaneState> state_;
};

}  // namespace utils
