// For the tests of one input: a hand-over whose read pipeline sends every
// batch to `reads` and whose write-result taker sends every list to
// `results`, run by a task of its own while the tap lives.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "left/inputs/inputs.h"
#include "utils/channel.h"

namespace left::inputs {

using RecordsChannel = utils::Chan<model::RecordsPtr>;
using WriteResultChannel = utils::Chan<WriteResults>;

struct InputTap {
  // A full `reads` holds the read pipeline, and with it the inputs once the
  // hand-over is full too; a full `results` holds the input that answers.
  explicit InputTap(size_t reads_size = 10000, size_t results_size = 10000, size_t queue = 10)
      : reads(std::make_shared<RecordsChannel>(reads_size)),
        results(std::make_shared<WriteResultChannel>(results_size)),
        out(std::make_shared<HandOver>(queue)) {
    out->SetReader([this, r = reads, st = sends.get_token()](const model::RecordsPtr& b) {
      if (b == hold_) {
        held_.set_value();
        release_.get_future().wait();
        return;
      }
      r->Send(b, st);
    });
    out->SetResultTaker([r = results, st = sends.get_token()](WriteResults rs) { r->Send(std::move(rs), st); });
    run = std::jthread([o = out](std::stop_token st) { o->Run(st); });
  }
  ~InputTap() {
    sends.request_stop();
    Release();
    run.request_stop();
    run.join();
  }

  // Holds the read pipeline: once this returns its task is busy until
  // Release, so every batch handed over waits (and the inputs too, once the
  // hand-over is full). Once per tap.
  void Hold() {
    out->Read(hold_);
    held_.get_future().wait();
  }
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }
  InputTap(const InputTap&) = delete;
  InputTap& operator=(const InputTap&) = delete;

  std::stop_source sends;
  std::shared_ptr<RecordsChannel> reads;
  std::shared_ptr<WriteResultChannel> results;
  std::shared_ptr<HandOver> out;
  std::jthread run;

 private:
  const model::RecordsPtr hold_ = model::MakeRecords(model::Records{});
  std::promise<void> held_, release_;
  std::atomic<bool> released_{false};
};

}  // namespace left::inputs
