#include "right/outputs/hj212pusher/hj212.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "right/outputs/hj212pusher/uitls/mask.h"
#include "utils/runtime.h"

namespace right::outputs::hj212pusher {

asio::io_context& EventLoop() { return utils::Loop(); }

HJ212::~HJ212() { on_stop_.reset(); }

namespace {

// A TCP link needs a port it can dial; a channel without one is left out
// once here rather than dialled in vain for ever. A negative "port" is not
// read at all (the decoder has said so) and leaves 0.
bool UsablePort(const rightdb::StructChannel& ch, const infos::Hj212LinkInfo& link) {
  if (ch.Protocol.String == "HJ212Serial" || (link.Port >= 1 && link.Port <= 65535)) return true;
  std::string shown = link.Port == 0 ? std::string("absent, 0 or negative") : std::to_string(link.Port);
  clientapp::Log().Errorf("HJ 212 channel %d (%s): port (%s) is not a TCP port 1..65535, the link is left out", ch.Id,
                          ch.Name.String, shown);
  return false;
}

}  // namespace

Error HJ212::StartTask(std::stop_token ctx) {
  if (task.empty()) return std::string("hj212 no link is validate");
  for (const auto& ch : task) {
    auto client = clientapp::NewClient(io_, ch, reader_);
    if (!UsablePort(ch, client->Options().Hj212LinkInfo)) continue;
    if (client->BuilderDevices(ch.Devices)) continue;
    connect(ch.Protocol.String, ctx, client);
    clients.push_back(std::move(client));
  }
  if (clients.empty()) return std::string("hj212 no instance is started");
  on_stop_.emplace(ctx, std::function<void()>([list = clients] {
                     for (const auto& c : list) c->Disconnect();
                   }));
  return std::nullopt;
}

namespace {

// Connection attempts of one link until it is up for the first time; later
// losses are the client's own.
struct Connector : std::enable_shared_from_this<Connector> {
  Connector(asio::io_context& io, bool serial, std::stop_token ctx, clientapp::ClientPtr client)
      : strand(asio::make_strand(io)), timer(strand), serial(serial), ctx(std::move(ctx)), client(std::move(client)) {}

  void Attempt() {
    auto t = serial ? client->SerialConnect() : client->NetConnect();
    auto self = shared_from_this();
    t->OnComplete([self] { asio::post(self->strand, [self] { self->Settled(); }); });
  }

  void Settled() {
    if (client->IsConnected() || ctx.stop_requested()) return;
    auto self = shared_from_this();
    timer.expires_after(std::chrono::seconds(3));
    timer.async_wait([self](boost::system::error_code ec) {
      if (ec || self->ctx.stop_requested()) return;
      self->Attempt();
      uitls::PrintPlain("reconnecting......");
    });
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  bool serial;
  std::stop_token ctx;
  clientapp::ClientPtr client;
};

}  // namespace

void HJ212::connect(const std::string& protocol, std::stop_token ctx, clientapp::ClientPtr client) {
  std::make_shared<Connector>(io_, protocol == "HJ212Serial", std::move(ctx), std::move(client))->Attempt();
}

void Register() {
  Add("HJ212Net", [] { return std::make_shared<HJ212>(EventLoop()); });
  Add("HJ212Serial", [] { return std::make_shared<HJ212>(EventLoop()); });
}

}  // namespace right::outputs::hj212pusher
