#include "right/outputs/mqttService/topics/store.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include "logger/logger.h"

namespace right::outputs::mqttService::topics {
namespace {

const logger::Logger& log = *new logger::Logger("MQTT");  // never destroyed: tasks may log at exit
namespace fs = std::filesystem;

// A failure line of a kind at most once this often.
constexpr auto kFailureLogPeriod = std::chrono::minutes(1);
// Keys (link and failure text) with a limit of their own.
constexpr size_t kFailureLogKeys = 64;

std::function<storeManager::Clock::time_point()> OrSteady(std::function<storeManager::Clock::time_point()> now) {
  if (now) return now;
  return [] { return storeManager::Clock::now(); };
}

// True when the store failed only for having no record: an empty store, or
// one with no shard file left.
bool EmptyStore(const seriescache::Error& e) {
  return e == seriescache::ErrNoRecordData || e == seriescache::ErrNoCacheFile;
}

}  // namespace

bool ValidStoreName(const std::string& name) {
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

storeManager::storeManager(std::string root, seriescache::Options options, std::function<Clock::time_point()> now)
    : root_(std::move(root)),
      options_(options),
      insertFailed_(kFailureLogPeriod, kFailureLogKeys, OrSteady(std::move(now))) {}

void storeManager::ClearHistory(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root_, ec))) return;  // no store was ever made
  std::vector<std::string> doomed;
  {
    fs::directory_iterator it(root_, ec), end;
    if (ec) {
      log.Error("remove store fail");
      return;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) {
        log.Error("remove store fail");
        return;
      }
      const auto st = it->symlink_status(ec);
      if (ec || !fs::is_directory(st)) continue;  // files (and links) directly under the root stay
      std::string name = it->path().filename().string();
      if (std::find(names.begin(), names.end(), name) == names.end()) doomed.push_back(std::move(name));
    }
  }
  std::sort(doomed.begin(), doomed.end());
  for (const auto& name : doomed) {
    fs::remove_all(fs::path(root_) / name, ec);
    if (ec) {
      log.Error("remove " + name + " store fail");
    } else {
      log.Info("remove " + name + " store success");
    }
  }
}

void storeManager::initStoreDB(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!ValidStoreName(name)) {
      log.Errorf("link [%s] gets no history store: its name cannot be a folder name", name);
      continue;
    }
    if (HasStore(name)) continue;
    std::shared_ptr<seriescache::ISeriesCache> store;
    seriescache::Error err = seriescache::New(root_, name, kStoreCapacity, kStoreMaxSize, store, options_);
    if (err || !store) {
      logger::Console(err ? err.Text() : "open " + name + " store failure");
      continue;
    }
    log.Info("open " + name + " store success");
    AddStore(name, std::move(store));
  }
}

void storeManager::AddStore(const std::string& name, std::shared_ptr<seriescache::ISeriesCache> store) {
  auto e = std::make_shared<Entry>();
  e->store = std::move(store);
  std::unique_lock lk(mu_);
  table_[name] = std::move(e);
}

void storeManager::Reset() {
  std::unique_lock lk(mu_);
  table_.clear();
}

std::shared_ptr<storeManager::Entry> storeManager::Find(const std::string& link) const {
  std::shared_lock lk(mu_);
  auto it = table_.find(link);
  return it == table_.end() ? nullptr : it->second;
}

bool storeManager::HasStore(const std::string& link) const { return Find(link) != nullptr; }

Error storeManager::StoreHistory(const std::string& link, const std::string& payload) {
  auto e = Find(link);
  if (!e) return "open " + link + " store failure";
  if (seriescache::Error err = e->store->PushBackRecord(payload)) {
    const uint64_t key = std::hash<std::string>{}(link + '\0' + err.Text());
    insertFailed_.Errorf(key, log, "insert mqttCache failure err: %v", err.Text());
    return err.Text();
  }
  std::shared_lock lk(hooks_mu_);
  for (const auto& [id, h] : hooks_) {
    if (h.first == link) h.second();
  }
  return std::nullopt;
}

int storeManager::AddStoredHook(const std::string& link, std::function<void()> hook) {
  std::unique_lock lk(hooks_mu_);
  const int id = ++nextHook_;
  hooks_.emplace(id, std::make_pair(link, std::move(hook)));
  return id;
}

void storeManager::RemoveStoredHook(int id) {
  std::unique_lock lk(hooks_mu_);
  hooks_.erase(id);
}

Error storeManager::FirstRowHistory(const std::string& link, std::string& out) {
  auto e = Find(link);
  if (!e) return "open " + link + " failure";
  if (seriescache::Error err = e->store->PeekFrontRecord(out)) return err.Text();
  return std::nullopt;
}

storeManager::DrainStep storeManager::SendFirstRowHistory(const std::string& link,
                                                          const std::function<Error(const std::string&)>& send) {
  DrainStep step;
  auto e = Find(link);
  if (!e) {
    step.err = "open " + link + " failure";
    return step;
  }
  std::lock_guard lk(e->drain);
  std::vector<seriescache::RefRecord> front;
  if (seriescache::Error err = e->store->PeekRecords(0, 1, front)) {
    step.failed = !EmptyStore(err);
    step.err = err.Text();
    return step;
  }
  if (front.empty()) {
    step.err = "no record";
    return step;
  }
  step.fetched = true;
  step.err = send(front[0].data);
  // Removed only once sent: a failure keeps it at the front for the next
  // drain, a crash before the removal sends it again. Only the record sent
  // goes: when the size limit dropped the oldest shard while it was on its
  // way, the new front is a record not sent yet.
  if (!step.err) {
    if (seriescache::Error d = e->store->DeleteFrontRecordAt(front[0].at))
      log.Errorf("history store of %s: %v", link, d.Text());
  }
  return step;
}

storeManager::WindowStep storeManager::SendWindowHistory(const std::string& link, size_t window, WindowDrain& drain,
                                                        const std::function<SendWait(const std::string&)>& start,
                                                        const std::function<bool()>& stop, size_t budget) {
  WindowStep step;
  auto e = Find(link);
  if (!e) {
    drain.Clear();
    step.err = "open " + link + " failure";
    return step;
  }
  if (window == 0) window = 1;
  std::lock_guard lk(e->drain);
  auto& flights = drain.flights_;
  step.fetched = !flights.empty();  // sends of the last pass still on their way
  // Records are read ahead in runs (at least an eighth of the window) and
  // sent one by one as the window has room, so that each acknowledgement
  // lets the next send go at once: a window that stays full while the
  // broker holds back its next acknowledgements until our side answers
  // would stall both for the peer's delayed ACK.
  const size_t run = std::max<size_t>(window / 8, 1);
  std::deque<seriescache::RefRecord> ahead;  // read, not yet sent
  std::vector<seriescache::RefRecord> batch;
  bool more = true;  // the read-ahead may find more
  for (;;) {
    while (more && flights.size() < window) {
      if (step.started >= budget || (stop && stop())) {
        more = false;
        break;
      }
      if (ahead.empty()) {
        batch.clear();
        // after the last record on its way: the store's front may have moved
        // meanwhile (a shard dropped for its size), then nothing more comes
        const seriescache::RecordRef after = flights.empty() ? seriescache::RecordRef{} : flights.back().at;
        seriescache::Error err = e->store->PeekAfter(after, std::max(run, window - flights.size()), batch);
        if (err && flights.empty()) {
          if (step.sent == 0) {
            step.failed = !EmptyStore(err);
            step.err = err.Text();
          }
          return step;
        }
        if (batch.empty()) {
          more = false;
          break;
        }
        for (auto& r : batch) ahead.push_back(std::move(r));
      }
      step.fetched = true;
      ++step.started;
      flights.push_back({ahead.front().at, start(ahead.front().data)});
      ahead.pop_front();
    }
    if (flights.empty()) {
      if (more) continue;
      return step;
    }
    if (!more && step.started >= budget && !(stop && stop())) {
      // the budget is spent: the sends stay on their way for the next pass
      return step;
    }
    // The oldest send decides: acknowledged, its record goes; failed, the
    // pass ends and every record on its way stays.
    if (Error err = flights.front().wait()) {
      flights.clear();
      step.err = std::move(err);
      return step;
    }
    if (seriescache::Error d = e->store->DeleteFrontRecordAt(flights.front().at)) {
      // the store moved its front (a shard dropped for its size): read anew
      log.Errorf("history store of %s: %v", link, d.Text());
      flights.clear();
      return step;
    }
    flights.pop_front();
    ++step.sent;
    more = true;
  }
}

storeManager& StoreInstance() {
  static storeManager* m = new storeManager();  // used by tasks until the process ends
  return *m;
}

void OpenLinkStores(const std::vector<std::string>& configured_links) {
  auto& m = StoreInstance();
  m.ClearHistory(configured_links);
  m.Reset();
  m.initStoreDB(configured_links);
}

}  // namespace right::outputs::mqttService::topics
