// The history store manager: one disk record store per MQTT link under
// "mqttCache/<link name>", holding the payloads that a link's "RealData"
// topics could not send, until the link's "History" topic sends them.
//
// The stores are opened before the links start (OpenLinkStores) and used for
// the life of the process. Sending is at-least-once: a drain step peeks the
// oldest payload, sends it, and removes it only after the send completed, all
// under the link's drain lock, so two drains of one link never send the same
// payload twice in a row nor remove one that was not sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logger/ratelimit.h"
#include "seriescache/seriescache.h"
#include "utils/error.h"

namespace right::outputs::mqttService::topics {

// An operation's failure text; no value when it succeeded.
using utils::Error;

inline constexpr const char* kStoreRoot = "mqttCache";
inline constexpr uint32_t kStoreCapacity = 1000;
inline constexpr uint32_t kStoreMaxSize = 2097152000;

// True when `name` may name a store directory: not empty, no "/", no "..",
// no NUL.
bool ValidStoreName(const std::string& name);

class storeManager {
 public:
  using Clock = logger::RateLimitedByKey::Clock;
  // `now`: the clock of the rate limit on the store's failure lines (the
  // steady clock when empty; tests pass their own).
  explicit storeManager(std::string root = kStoreRoot, seriescache::Options options = {},
                        std::function<Clock::time_point()> now = {});

  // Deletes, with their payloads, the directories under the root whose name
  // is not among `names`; files directly under the root are kept. Nothing
  // with no names.
  void ClearHistory(const std::vector<std::string>& names);
  // Opens one store per name, in order, and enters it in the table. A store
  // that fails to open, or a name that cannot be a directory name, is logged
  // and skipped; the others still open.
  void initStoreDB(const std::vector<std::string>& names);
  // Enters `store`, already open, as the store of `name` (replacing one
  // there); tests enter a store of theirs this way.
  void AddStore(const std::string& name, std::shared_ptr<seriescache::ISeriesCache> store);
  // Empties the table (the stores stay on disk).
  void Reset();

  // Appends `payload` to the link's store: "open <link> store failure"
  // without a store; a push failure is logged ("insert mqttCache failure
  // err: %v") and returned. The line comes at most once a minute for each
  // link and failure text (a full disk fails every push alike); the next
  // one written says how many were left out.
  Error StoreHistory(const std::string& link, const std::string& payload);

  // The oldest payload of the link's store, kept: "open <link> failure"
  // without a store; "no Record Data" / "no cache file in directory" when
  // empty.
  Error FirstRowHistory(const std::string& link, std::string& out);

  // One step of a drain, under the link's drain lock: peeks the oldest
  // payload, hands it to `send`, and removes it only when `send` succeeded.
  // `fetched` false: nothing was taken and `err` tells why (no store, empty
  // store, read failure); `failed` tells a store that could not be read
  // (disk full, an I/O error: what it keeps stays, a later step may read
  // it) from one that has nothing or is missing. `fetched` true: `err` is
  // the send's failure, and the payload stays at the front.
  struct DrainStep {
    bool fetched = false;
    bool failed = false;
    Error err;
  };
  DrainStep SendFirstRowHistory(const std::string& link, const std::function<Error(const std::string&)>& send);

  // A windowed drain pass, under the link's drain lock: reads ahead over the
  // store with a cursor (across its shards) and starts the send of each
  // payload (`start` returns the wait of that send) while fewer than
  // `window` sends are unacknowledged, and removes the records strictly in
  // order, each once its send and every one before it were acknowledged.
  // The sends on their way are kept in `drain` from one pass to the next:
  // a pass that ends after starting `budget` sends leaves them on their way
  // (the next pass with the same `drain` waits for them first), so the
  // window never runs dry between passes. A pass also ends when nothing
  // more can be read and every send is settled (`fetched` false when the
  // store had nothing), when `stop` says so (nothing more is started, the
  // sends on their way are settled first), or at the first failed send:
  // nothing more is started, `drain` is emptied, and every unacknowledged
  // record stays for the next drain, which resends from the oldest one (so
  // at most one window is sent twice, never one lost or passed by a later
  // one). `err` tells the failure; `started` counts the sends started;
  // `failed` as in DrainStep, when the pass read nothing because the store
  // could not be read.
  struct WindowStep {
    bool fetched = false;
    bool failed = false;
    size_t sent = 0;
    size_t started = 0;
    Error err;
  };
  using SendWait = std::function<Error()>;
  class WindowDrain {
   public:
    size_t InFlight() const { return flights_.size(); }
    // Forgets the sends on their way (their records stay in the store).
    void Clear() { flights_.clear(); }

   private:
    friend class storeManager;
    struct Flight {
      seriescache::RecordRef at;
      SendWait wait;
    };
    std::deque<Flight> flights_;
  };
  WindowStep SendWindowHistory(const std::string& link, size_t window, WindowDrain& drain,
                               const std::function<SendWait(const std::string&)>& start,
                               const std::function<bool()>& stop, size_t budget = SIZE_MAX);

  // Calls `hook` after every payload stored for `link` (on the storing
  // thread, outside the store's locks). RemoveStoredHook returns once no
  // call of that hook runs any more.
  int AddStoredHook(const std::string& link, std::function<void()> hook);
  void RemoveStoredHook(int id);

  bool HasStore(const std::string& link) const;
  const std::string& Root() const { return root_; }

 private:
  struct Entry {
    std::shared_ptr<seriescache::ISeriesCache> store;
    std::mutex drain;  // one drain step at a time
  };
  std::shared_ptr<Entry> Find(const std::string& link) const;

  std::string root_;
  seriescache::Options options_;
  mutable std::shared_mutex hooks_mu_;
  int nextHook_ = 0;
  std::map<int, std::pair<std::string, std::function<void()>>> hooks_;
  mutable std::shared_mutex mu_;  // guards table_ against lookups while it is filled
  std::map<std::string, std::shared_ptr<Entry>> table_;
  logger::RateLimitedByKey insertFailed_;  // "insert mqttCache failure", by link and failure
};

// The process-wide store manager, rooted at "mqttCache" under the working
// directory (the program's directory).
storeManager& StoreInstance();

// The MQTT output's hand-over, before its links start: removes the stores of
// links that are no longer configured, then opens one store per configured
// link (links that fail to start keep theirs).
void OpenLinkStores(const std::vector<std::string>& configured_links);

}  // namespace right::outputs::mqttService::topics
