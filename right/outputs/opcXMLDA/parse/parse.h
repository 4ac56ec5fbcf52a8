// The SOAP operations of the OPC XML-DA server: the dispatcher on SOAPAction,
// the stateless operations (GetStatus, Browse, GetProperties, Read, Write)
// and the polled subscriptions (Subscribe, SubscriptionPolledRefresh,
// SubscriptionCancel). Items are tag ids of the registry; values come from
// the latest-value cache; writes leave as one-item lists on the write bus.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "leftcache/leftcache.h"
#include "logger/ratelimit.h"
#include "model/model.h"
#include "right/outputs/opcXMLDA/parse/xmlwriter.h"
#include "utils/error.h"

namespace right::outputs::opcXMLDA::parse {

// One subscribed item as last answered.
struct SubGoRecord {
  std::string Id;
  std::string Status;  // quality text; empty until first answered
  std::string Val;
  int64_t Timestamp = 0;
  std::string Handle;  // the client's ClientItemHandle
};

struct Env {
  leftcache::IStructure* structure = nullptr;               // null: the process registry
  leftcache::ICache* cache = nullptr;                       // null: the process cache
  std::function<void(model::WriteItemList)> publish_write;  // empty: the write bus
  std::function<int64_t()> now;                             // seconds since 1970; empty: the clock
  int64_t subscription_expiry = 3600;                       // seconds a handle lives without being named; <= 0: never
  // Entries all live subscriptions hold together: one for each item a
  // subscription keeps, and one for a subscription that keeps none. A
  // Subscribe that would pass it is refused with E_OUTOFMEMORY.
  int64_t max_subscription_items = 100000;
};

// "good", "bad" or "uncertain" for a record's quality code.
std::string OpcQuality(uint8_t status);
// Local time as YYYY-MM-DDThh:mm:ss.
std::string XmlTime(int64_t unix_seconds);
// True for '/' and '"': the separators of the SOAPAction's fields.
bool Split(char c);

class XmlDAServerManager {
 public:
  XmlDAServerManager(std::string start_time, Env env = {});

  // The reply body (declaration line and document) to a request with this
  // SOAPAction value and body. Never throws. `fault`, when given, is set
  // when the reply is a SOAP fault (sent with status 500).
  std::string XmlTypeTask(const std::string& action, const std::string& body, bool* fault = nullptr);
  std::string ErrorTask(const std::string& form);

  // Each: the reply document, or the error the dispatcher turns into the
  // error page.
  utils::Error GetStatusTask(const std::string& body, Node& out);
  utils::Error BrowseTask(const std::string& body, Node& out);
  utils::Error GetPropertiesTask(const std::string& body, Node& out);
  utils::Error ReadTask(const std::string& body, Node& out);
  utils::Error WriteTask(const std::string& body, Node& out);
  utils::Error SubscribeTask(const std::string& body, Node& out);
  utils::Error RefreshTask(const std::string& body, Node& out);
  utils::Error SubCancelTask(const std::string& body, Node& out);

  const std::string& StartTime() const { return startTime; }
  // The handles in the table, for tests.
  std::vector<std::string> Handles();
  // The entries the live subscriptions hold (as counted against
  // max_subscription_items), for tests.
  int64_t HeldEntries();

 private:
  int64_t Now() const;
  leftcache::IStructure& Structure() const;
  leftcache::ICache& Cache() const;
  void PublishWrite(model::WriteItemList items) const;
  // Drops handles not named for the expiry time; the lock is held.
  void ExpireLocked(int64_t now);

  struct Subscription {
    std::map<std::string, SubGoRecord> items;
    int64_t last_used = 0;
  };
  // What a subscription counts against the cap.
  static int64_t Entries(const Subscription& s) { return std::max<int64_t>(1, static_cast<int64_t>(s.items.size())); }
  // Drops a handle and its entries; the lock is held.
  std::map<std::string, Subscription>::iterator EraseLocked(std::map<std::string, Subscription>::iterator it);

  std::string startTime;
  Env env_;
  std::mutex mx_;
  std::map<std::string, Subscription> SubHandle2Tags;
  int64_t last_handle_ = 0;          // the last handle handed out
  int64_t held_ = 0;                 // the entries of SubHandle2Tags
  logger::RateLimited refused_log_;  // Subscribes over the cap
};

}  // namespace right::outputs::opcXMLDA::parse
