// The "OPCDAXML" output: an OPC XML-DA 1.0 server. One HTTP server on the
// configured port answers SOAP requests at "/soap" and upgrades "/ws/" and
// every path below it to the JSON live view; everything else is 404. The
// server runs on the process's event loop, one strand per connection; the
// SOAP operations run on the worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "right/outputs/opcXMLDA/configs/configs.h"
#include "right/outputs/opcXMLDA/parse/parse.h"
#include "right/outputs/opcXMLDA/websocket/websocket.h"
#include "right/outputs/outputs.h"

namespace right::outputs::opcXMLDA {

class HttpServer;

// What tests replace.
struct Options {
  std::chrono::milliseconds start_delay{2000};  // before the server listens
  leftcache::IStructure* structure = nullptr;
  leftcache::ICache* cache = nullptr;
  std::function<void(model::WriteItemList)> publish_write;
  std::function<int64_t()> now;
  std::ostream* results = nullptr;                                      // null: standard output
  std::chrono::milliseconds ws_idle_timeout = websocket::kIdleTimeout;  // of the live view's clients
};

class XMLDA : public IOutputPlugin, public IComplexPlugin {
 public:
  explicit XMLDA(Options o = {}) : opt_(std::move(o)) {}
  ~XMLDA() override;

  Error SetConfigure(std::shared_ptr<utils::sqldb::DB> db) override {
    this->db = std::move(db);
    return std::nullopt;
  }
  Error Start(std::stop_token ctx) override;
  // Closes the listener and every connection.
  void Close();

  // The bound port (0 until listening).
  int Port() const;
  const configs::OPCDAXMLConf& Conf() const { return conf_; }
  parse::XmlDAServerManager* Parser() const { return parser.get(); }
  websocket::Server* Ws() const { return ws_.get(); }

 private:
  Options opt_;
  std::shared_ptr<utils::sqldb::DB> db;
  configs::OPCDAXMLConf conf_;
  std::shared_ptr<parse::XmlDAServerManager> parser;
  std::shared_ptr<websocket::Server> ws_;
  std::shared_ptr<HttpServer> serv;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Enters "OPCDAXML" in the output registry.
void Register();

}  // namespace right::outputs::opcXMLDA
