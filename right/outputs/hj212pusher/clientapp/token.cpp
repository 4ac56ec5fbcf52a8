/*
 * Completion tokens for uploads and a stop context. Each holds a flag under its mutex and runs its
 * queued callbacks once, when the flag is first set. A callback registered after that runs at once
 * on the registering thread. Callbacks run with the mutex released.
 */
#include "right/outputs/hj212pusher/clientapp/clientapp.h"

namespace right::outputs::hj212pusher::clientapp {

Err UploadMsgToken::Error() const {
  std::lock_guard lk(m);
  return err;
}

bool UploadMsgToken::Wait() {
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return complete; });
  return true;
}

bool UploadMsgToken::WaitTimeout(Millis d) {
  std::unique_lock lk(m);
  if (cv.wait_for(lk, d, [&] { return complete; })) return true;
  // Only a wait that times out counts as a retransmission.
  retransmissionTimes++;
  return false;
}

// Callbacks are moved out and the lock is dropped before they run, so a callback may call back
// into this token without deadlocking.
void UploadMsgToken::Finish(std::unique_lock<std::mutex>& lk) {
  if (complete) return;
  complete = true;
  auto cbs = std::move(callbacks);
  callbacks.clear();
  lk.unlock();
  cv.notify_all();
  for (auto& f : cbs) f();
}

void UploadMsgToken::flowComplete() {
  std::unique_lock lk(m);
  Finish(lk);
}

void UploadMsgToken::setError(std::string e) {
  std::unique_lock lk(m);
  // Only an error set before completion is kept; later ones are dropped.
  if (complete) return;
  err = std::move(e);
  Finish(lk);
}

int64_t UploadMsgToken::getReCounts() const {
  std::lock_guard lk(m);
  return retransmissionTimes;
}

void UploadMsgToken::addReCount() {
  std::lock_guard lk(m);
  retransmissionTimes++;
}

bool UploadMsgToken::Done() const {
  std::lock_guard lk(m);
  return complete;
}

void UploadMsgToken::OnComplete(std::function<void()> f) {
  std::unique_lock lk(m);
  if (!complete) {
    callbacks.push_back(std::move(f));
    return;
  }
  lk.unlock();
  f();
}

void UploadContext::OnStop(std::function<void()> f) {
  std::unique_lock lk(mu_);
  if (!stopped_) {
    on_stop_.push_back(std::move(f));
    return;
  }
  lk.unlock();
  f();
}

void UploadContext::Stop() {
  std::vector<std::function<void()>> fs;
  {
    std::lock_guard lk(mu_);
    // exchange makes Stop run the callbacks once, even when called twice or from two threads.
    if (stopped_.exchange(true)) return;
    fs = std::move(on_stop_);
  }
  for (auto& f : fs) f();
}

}  // namespace right::outputs::hj212pusher::clientapp
