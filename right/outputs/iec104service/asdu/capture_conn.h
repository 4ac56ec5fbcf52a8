// An asdu::Connect that keeps what is sent: for tests, fuzz targets and
// benchmarks. Each Send encodes the unit as the link layer does and keeps the
// bytes, or returns the encoding error.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "right/outputs/iec104service/asdu/asdu.h"

namespace right::outputs::iec104service::asdu::testing {

class CaptureConn : public Connect {
 public:
  explicit CaptureConn(const asdu::Params& params = ParamsWide) : params_(params) {}

  const asdu::Params& Params() const override { return params_; }
  std::error_code Send(ASDU& unit) override {
    ++sends;
    if (send_error) return send_error;
    auto [bytes, err] = unit.MarshalBinary();
    if (err) return err;
    sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  const NetConn* UnderlyingConn() const override { return nullptr; }

  asdu::Params params_;
  std::vector<std::vector<std::uint8_t>> sent;  // encoded units, in order
  int sends = 0;                                // Send calls
  std::error_code send_error;                   // returned by Send when set
};

}  // namespace right::outputs::iec104service::asdu::testing
