// The "User" input: user-defined tags that no device delivers. Every write
// to one of them is accepted at once, published as a Good reading and
// confirmed; tags marked "save" keep their last written value across restarts
// in "user.json".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "left/inputs/inputs.h"

namespace left::inputs::user {

// One row of the task document (a bare JSON array of tag rows).
struct userSet {
  std::string Id;     // "id"
  std::string Val;    // "defaultValue"
  bool Save = false;  // "save"
};

// Parses the task rows. Keys match without regard to letter case and other
// keys are ignored; null leaves a field empty. "save" takes a boolean or a
// number (non-zero is true), as the configuration reader delivers SQLite
// booleans as integers. False with `err` set when the text is not such an
// array.
bool ParseRows(const std::string& task, std::vector<userSet>& rows, std::string* err);

// The directory of "user.json": the first command-line argument (after the
// program name) resolved like a command name, when it names an executable
// file; else the working directory (empty text, as the file is then opened
// by its bare name).
std::string UserFileDir(const std::vector<std::string>& args, const std::string& path_env);

class User final : public IInputPlugin, public IInputWritePlugin {
 public:
  // "user.json" in the directory chosen from the command line at Start.
  User() = default;
  // "user.json" in `dir`.
  explicit User(std::string dir) : dir_(std::move(dir)) {}

  Error Start(const std::string& task) override;
  // Nothing to stop: the input has no task of its own.
  void Stop() override {}
  void EnableWriteCallBack() override;
  void Write(const std::vector<model::GoWriteItem>& items) override;

 private:
  using SavedMap = std::map<std::string, std::string>;  // ascending byte order

  void recoverFromFile(std::vector<userSet>& rows);
  bool readFromJson(const std::string& text, SavedMap& out, std::string* err);
  void saveToFile(const SavedMap& m);

  // Serialises Start against Write; held across the hand-over of readings so
  // that a write arriving while Start runs is published after the defaults.
  std::mutex mu_;
  bool enableCallBack_ = false;
  // The path of "user.json" once it could be opened; none before. The file
  // is replaced whole on every save, so no handle is kept.
  std::optional<std::string> fd_;
  SavedMap saveUserMaps_;
  std::optional<std::string> dir_;
};

// Enters the input into the registry under "User".
void Register();

}  // namespace left::inputs::user
