/*
 * Routes each public publish and subscribe function to one of six typed buses kept together in a
 * single process-wide Factory. Each topic has a publish function and a subscribe overload that
 * takes a backlog; every topic except the write bus also has one that takes `Posted`. The bus does
 * all delivery, ordering and expiry. The functions here only pick the bus and move their arguments
 * through.
 */
#include "eventbus/eventbus.h"

#include "eventbus/internal/bus.h"

namespace eventbus {
namespace {

using internal::Bus;

// The one process-wide instance of each bus, made on first use and never
// destroyed (tasks may still publish while the process ends).
struct Factory {
  // Each bus is built with its failure text, the console line printed whenever a subscriber misses
  // one of that bus's values.
  Bus<model::AlarmHistory> alarm{"publish alarm failure"};
  Bus<model::RecordsPtr> cov{"publish read data failure"};
  // The collect bus uses the same failure text as the COV bus, so a "publish read data failure"
  // line does not say which of the two buses lost the value.
  Bus<model::RecordsPtr> collect{"publish read data failure"};
  Bus<model::GoDeviceStatus> device{"publish device status failure"};
  Bus<model::WriteItemsPtr> write{"publish write data failure"};
  Bus<model::GoWriteResult> write_result{"publish write result failure"};
};

Factory& Instance() {
  // The pointer in this function-local static is set once, even if several threads make their
  // first call at the same time. Because the object is never deleted, no bus destructor runs at
  // exit.
  static Factory* f = new Factory();
  return *f;
}

}  // namespace

void PublishAlarm(const model::AlarmHistory& a) { Instance().alarm.Publish(a); }
Subscription SubscribeAlarm(std::function<void(const model::AlarmHistory&)> fn, size_t backlog,
                            const std::string& name) {
  return Instance().alarm.Subscribe(std::move(fn), backlog, name);
}
Subscription SubscribeAlarm(std::function<void(const model::AlarmHistory&)> fn, Posted how, const std::string& name) {
  return Instance().alarm.Subscribe(std::move(fn), std::move(how), name);
}

void PublishCOVRecords(model::RecordsPtr r) { Instance().cov.Publish(std::move(r)); }
Subscription SubscribeCOVRecords(std::function<void(const model::RecordsPtr&)> fn, size_t backlog,
                                 const std::string& name) {
  return Instance().cov.Subscribe(std::move(fn), backlog, name);
}
Subscription SubscribeCOVRecords(std::function<void(const model::RecordsPtr&)> fn, Posted how, const std::string& name) {
  return Instance().cov.Subscribe(std::move(fn), std::move(how), name);
}

void PublishCollectRecords(model::RecordsPtr r) { Instance().collect.Publish(std::move(r)); }
Subscription SubscribeCollectRecords(std::function<void(const model::RecordsPtr&)> fn, size_t backlog,
                                     const std::string& name) {
  return Instance().collect.Subscribe(std::move(fn), backlog, name);
}
Subscription SubscribeCollectRecords(std::function<void(const model::RecordsPtr&)> fn, Posted how, const std::string& name) {
  return Instance().collect.Subscribe(std::move(fn), std::move(how), name);
}

void PublishDeviceStatus(const model::GoDeviceStatus& s) { Instance().device.Publish(s); }
Subscription SubscribeDeviceStatus(std::function<void(const model::GoDeviceStatus&)> fn, size_t backlog,
                                   const std::string& name) {
  return Instance().device.Subscribe(std::move(fn), backlog, name);
}
Subscription SubscribeDeviceStatus(std::function<void(const model::GoDeviceStatus&)> fn, Posted how, const std::string& name) {
  return Instance().device.Subscribe(std::move(fn), std::move(how), name);
}

void PublishWrite(model::WriteItemsPtr items) { Instance().write.Publish(std::move(items)); }
// Wraps the list in a shared pointer to const, so every subscriber gets the same list and none can
// change what the others see.
void PublishWrite(model::WriteItemList items) {
  PublishWrite(std::make_shared<const model::WriteItemList>(std::move(items)));
}
// The write bus offers only the backlog overload, with no `Posted` form.
Subscription SubscribeWrite(std::function<void(const model::WriteItemsPtr&)> fn, size_t backlog,
                            const std::string& name) {
  return Instance().write.Subscribe(std::move(fn), backlog, name);
}

void PublishWriteResult(const model::GoWriteResult& r) { Instance().write_result.Publish(r); }
Subscription SubscribeWriteResult(std::function<void(const model::GoWriteResult&)> fn, size_t backlog,
                                  const std::string& name) {
  return Instance().write_result.Subscribe(std::move(fn), backlog, name);
}
Subscription SubscribeWriteResult(std::function<void(const model::GoWriteResult&)> fn, Posted how, const std::string& name) {
  return Instance().write_result.Subscribe(std::move(fn), std::move(how), name);
}

}  // namespace eventbus
