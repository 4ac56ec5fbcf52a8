// A TCP end as text for the log: "127.0.0.1:40000", "[fe80::1]:40000"; an
// IPv4 peer on a dual-stack listener as plain IPv4.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace utils {

inline std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace utils
