/*
 * Decides which driver object a configured library name gets. The name is checked first, then the
 * file must exist under LibDir(). A throwaway DllWriteDriver then loads and probes the library:
 * `enableWriteCallBack` makes it read-write, otherwise a passing ValidateBase makes it read-only,
 * otherwise it is an error. The probe is closed again, so the object returned is new and has not
 * loaded anything.
 */
#include "left/inputs/dllDynamicLoad/dllDynamicLoad.h"

#include "left/inputs/dllDynamicLoad/cLib.h"
#include "left/inputs/dllDynamicLoad/dllWriteDriver.h"
#include "left/inputs/dllDynamicLoad/platform.h"
#include "logger/sprintf.h"
#include "utils/files.h"

namespace left::inputs::dllDynamicLoad {

// For example, "x" is looked for at LibDir()/x.so when the suffix is ".so".
bool isDriverFileExist(const std::string& library_name) { return utils::IsFile(LibPath(library_name + LibSuffix())); }

std::pair<DriverType, Error> checkDllDriverInterface(const std::string& library_name) {
  DllWriteDriver probe;
  if (auto err = probe.DllDriverLoad(library_name)) return {DriverUnknown, err};
  std::pair<DriverType, Error> out{DriverUnknown, std::nullopt};
  if (probe.Validate()) {
    out.first = DriverReadWrite;
  } else if (probe.ValidateBase()) {
    out.first = DriverReadOnly;
  } else {
    // Neither check passed: the type cannot be told, and the probe is still unloaded below.
    out.second = "无法判断其驱动类型";
  }
  // Closes without calling `stop`, since the probe never started the library.
  probe.DllDriverUnLoad();
  return out;
}

Error RefusedName(const std::string& library_name) {
  if (utils::PlainName(library_name)) return std::nullopt;
  return logger::Sprintf("library [%s] refused: a library name holds no path", library_name);
}

std::pair<std::shared_ptr<IInputPlugin>, Error> RegisterDynamicDriver(const std::string& library_name) {
  // Before anything looks under lib/: the name must not lead out of it.
  if (auto err = RefusedName(library_name)) return {nullptr, err};
  if (!isDriverFileExist(library_name)) {
    return {nullptr, logger::Sprintf("Driver File [%s] is Not Exist in lib directory", library_name)};
  }
  // The library is opened and closed during the probe; the driver returned must load it again
  // itself.
  auto [type, err] = checkDllDriverInterface(library_name);
  if (err) return {nullptr, err};
  switch (type) {
    case DriverReadOnly:
      return {std::make_shared<DllBaseDriver>(), std::nullopt};
    case DriverReadWrite:
      return {std::make_shared<DllWriteDriver>(), std::nullopt};
    default:
      return {nullptr, std::string("unknown driver type")};
  }
}

}  // namespace left::inputs::dllDynamicLoad
