// One TCP bridge: client1 dials the remote server, client2 the local server;
// while both are connected a bridge run copies bytes unchanged both ways
// (one buffer per direction) and, when configured, writes the register
// message to the remote side. Either direction ending closes both sides;
// the connect loops dial again and the next run starts once both are back.
// Everything of one bridge runs on its own strand of the given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "right/links/configs/configs.h"

namespace right::links::dtu {

class Bridge;

// Starts the bridge of `conf` and returns at once; the bridge runs until
// Stop (which only tests use).
std::shared_ptr<Bridge> Start(const configs::DtuConf& conf, boost::asio::any_io_executor ex);

void Stop(const std::shared_ptr<Bridge>& bridge);

}  // namespace right::links::dtu
