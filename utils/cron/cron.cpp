#include "utils/cron/cron.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "utils/task.h"

namespace utils::cron {

namespace {

class systemClock final : public Clock {
 public:
  int64_t Now() const override { return static_cast<int64_t>(std::time(nullptr)); }
  std::chrono::milliseconds WaitHint(int64_t, int64_t due) const override {
    auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    int64_t wait = due * 1000 - nowMs;
    return std::chrono::milliseconds(std::clamp<int64_t>(wait, 1, 60000));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<systemClock>();
  return c;
}

int64_t FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}
void FakeClock::Set(int64_t t) {
  std::lock_guard lk(mu_);
  now_ = t;
}
void FakeClock::Advance(int64_t seconds) {
  std::lock_guard lk(mu_);
  now_ += seconds;
}

Scheduler::Scheduler(std::shared_ptr<Clock> clock, Executor exec, std::string name)
    : clock_(std::move(clock)), exec_(std::move(exec)), name_(std::move(name)) {}

Scheduler::~Scheduler() {
  Stop();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

int Scheduler::Add(const Schedule& s, Job job) {
  std::lock_guard lk(mu_);
  int id = nextId_++;
  Entry e{s, std::move(job), 0};
  if (running_) arm(e, clock_->Now());
  jobs_[id] = std::move(e);
  changed_ = true;
  cv_.notify_all();
  return id;
}

int Scheduler::AddFunc(std::string_view expr, Job job, std::string* err) {
  auto s = Schedule::Parse(expr, err);
  if (!s) return 0;
  return Add(*s, std::move(job));
}

int Scheduler::AddOnce(int64_t at, Job job) {
  std::lock_guard lk(mu_);
  int id = nextId_++;
  jobs_[id] = Entry{std::nullopt, std::move(job), at};
  changed_ = true;
  cv_.notify_all();
  return id;
}

void Scheduler::Remove(int id) {
  std::lock_guard lk(mu_);
  jobs_.erase(id);
  changed_ = true;
  cv_.notify_all();
}

size_t Scheduler::Jobs() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void Scheduler::Start() {
  std::unique_lock lk(mu_);
  if (running_) return;
  if (task_.joinable()) {
    std::jthread old = std::move(task_);
    lk.unlock();
    old.join();
    lk.lock();
    if (running_) return;
  }
  running_ = true;
  // Armed here, so a job's first firing is the first after Start, however
  // late the task first looks.
  const int64_t now = clock_->Now();
  for (auto& [id, e] : jobs_)
    if (e.sched) arm(e, now);
  task_ = std::jthread([this](std::stop_token st) {
    utils::SetCurrentThreadName(name_);
    utils::RunGuarded(name_, [&] { run(st); });
  });
}

void Scheduler::Stop() {
  std::unique_lock lk(mu_);
  if (!running_) return;
  running_ = false;
  task_.request_stop();
  cv_.notify_all();
  // Stopped from one of its own jobs: the task ends after that job and is
  // joined by the next Start or the destructor.
  if (task_.get_id() == std::this_thread::get_id()) return;
  std::jthread t = std::move(task_);
  lk.unlock();
  t.join();
}

bool Scheduler::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool Scheduler::WaitHandled(int64_t t, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return handled_ >= t || !running_; }) && handled_ >= t;
}

void Scheduler::arm(Entry& e, int64_t now) {
  auto n = e.sched->Next(now);
  e.next = n ? *n : INT64_MAX;
}

void Scheduler::run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    const int64_t now = clock_->Now();
    std::vector<std::pair<std::pair<int64_t, int>, Job>> due;
    std::optional<int64_t> earliest;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      Entry& e = it->second;
      if (e.next <= now) {
        // A periodic firing missed by more than kLateLimit (the wall clock
        // jumped, say at the first time sync after boot) is skipped.
        if (!e.sched || now - e.next <= kLateLimit) due.push_back({{e.next, it->first}, e.job});
        if (!e.sched) {
          it = jobs_.erase(it);
          continue;
        }
        auto n = e.sched->Next(now);
        e.next = n ? *n : INT64_MAX;
      }
      if (e.next != INT64_MAX && (!earliest || e.next < *earliest)) earliest = e.next;
      ++it;
    }
    if (!due.empty()) {
      std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      lk.unlock();
      for (auto& [key, job] : due) {
        if (exec_) {
          exec_(std::move(job));
        } else {
          utils::RunGuarded(name_, job);
        }
      }
      lk.lock();
      continue;  // the clock may have moved while the jobs ran
    }
    handled_ = now;
    cv_.notify_all();
    auto hint = earliest ? clock_->WaitHint(now, *earliest) : clock_->WaitHint(now, now + 60);
    // Woken by Add/Remove (notify) or stop; otherwise reads the clock again.
    changed_ = false;
    cv_.wait_for(lk, st, hint, [this] { return changed_; });
  }
}

}  // namespace utils::cron
