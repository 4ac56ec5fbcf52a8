// The HJ 212 upload output, registered as "HJ212Net" and "HJ212Serial": one
// link client per configured channel (a serial line when the channel's
// protocol is "HJ212Serial", else TCP), the channel's devices uploading their
// latest values every period while the link is up.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "right/outputs/hj212pusher/clientapp/clientapp.h"
#include "right/outputs/outputs.h"

namespace right::outputs::hj212pusher {

namespace asio = boost::asio;

// The event loop the links run on: the process's loop.
asio::io_context& EventLoop();

class HJ212 : public IOutputPlugin, public IMultiPlugin {
 public:
  explicit HJ212(asio::io_context& io, clientapp::TagReader reader = nullptr) : io_(io), reader_(std::move(reader)) {}
  ~HJ212() override;

  void SetConfigure(std::vector<rightdb::StructChannel> channels) override { task = std::move(channels); }
  Error Start(std::stop_token ctx) override { return StartTask(ctx); }
  // Does nothing: the links end when the start context ends.
  void Stop() {}
  Error StartTask(std::stop_token ctx);

  const std::vector<clientapp::ClientPtr>& Clients() const { return clients; }

 private:
  void connect(const std::string& protocol, std::stop_token ctx, clientapp::ClientPtr client);

  asio::io_context& io_;
  clientapp::TagReader reader_;
  std::vector<rightdb::StructChannel> task;
  std::vector<clientapp::ClientPtr> clients;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Adds the creators under "HJ212Net" and "HJ212Serial".
void Register();

}  // namespace right::outputs::hj212pusher
