// The host functions of the script handler: the whole script API. Sixteen
// global functions: pause, tag reads and writes, the store, and one-shot
// TCP, UDP and serial requests. They test their arguments' kinds exactly
// (primitives only), never raise a script exception, and give undefined (or
// false) when they cannot do their work; a request payload that is not a
// non-empty array of integers ends the whole run.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "left/handlers/js/store.h"
#include "utils/error.h"
#include "utils/jsengine/jsengine.h"

namespace left::handlers::js {

// The host functions' names, in the order they are installed.
const std::vector<std::string>& HostFunctionNames();

// What the host functions work on: the store, and the token that cuts
// pauses short when the handler goes away.
struct HostEnv {
  std::shared_ptr<JSONStore> store;
  std::stop_token stop;
};

// The end of a run cut short because the handler stopped.
inline constexpr const char* kStoppedText = "the script handler stopped";

// Installs the sixteen functions in `js`.
bool InstallHostFunctions(utils::jsengine::Interpreter& js, const HostEnv& env, std::string* err = nullptr);

// The requests behind SendMsgToTCP, SendMsgToUDP and SendMsgToPort: the
// reply as lowercase hexadecimal, or the error text.
std::pair<std::string, utils::Error> sendTCPMsg(const std::string& host, int64_t port, int64_t timeoutMs,
                                                const std::string& bytes);
std::pair<std::string, utils::Error> sendUDPMsg(const std::string& host, int64_t port, int64_t timeoutMs,
                                                const std::string& bytes);
std::pair<std::string, utils::Error> sendMsg(const std::string& name, int64_t baud, int64_t dataBits,
                                             int64_t stopBits, int64_t parity, int64_t timeoutMs, int64_t expected,
                                             const std::string& bytes, std::stop_token stop = {});

// The value texts the writes send: WriteInt's integer part, WriteFloat's
// shortest text that reads back as the same double (never an exponent).
// None for a number that is not finite.
std::optional<std::string> IntText(double v);
std::optional<std::string> FloatText(double v);

}  // namespace left::handlers::js
