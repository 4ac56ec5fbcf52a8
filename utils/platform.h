// The board model and its tables: serial device names, the status LED and the
// output-library file suffix.
#pragma once

#include <string>

namespace utils {

// Reads the model from the first line of `version_file` (white space trimmed);
// "windows" (with a line on standard error) when it cannot be read.
void InitPlatformName(const std::string& version_file = "/etc/version");
// The board model; "windows" before InitPlatformName.
const std::string& PlatFormName();
// For tests: sets the model directly.
void SetPlatformName(std::string name);

// `name` with the model's output-library suffix (".so", ".dll", "-ashfen.so", ...).
std::string GetLibrarySuffix(const std::string& name);
// The device of a serial port name ("com1") on this model; empty when none.
std::string GetCom(const std::string& port);
// The status LED: "1" or "0" written to the LED device on models that have one.
void ContorlMQTTLED(bool on);
// For tests: the LED device path (default "/dev/led2").
void SetLedPath(std::string path);

}  // namespace utils
