// Where the gateway keeps its own data files ("user.json", "alarm.db",
// "cache.json"): the working directory (the program's directory after
// start-up), unless the first command-line argument resolves to an existing
// executable file the way a command name is resolved; then the directory of
// that file.
#pragma once

#include <string>
#include <vector>

namespace utils {

// The process's command line, the program name first.
std::vector<std::string> ProcessArgs();

// The directory chosen from `args` (the arguments after the program name):
// the first one resolved like a command name (a name with "/" must itself be
// an executable file; a bare name is looked up in the directories of
// `path_env`); empty text for the working directory.
std::string DataFileDir(const std::vector<std::string>& args, const std::string& path_env);

// `name` in the directory chosen from this process's command line and PATH:
// the bare name for the working directory.
std::string DataFilePath(const std::string& name);

// `name` in `dir`; the bare name when `dir` is empty.
std::string JoinDataFile(const std::string& dir, const std::string& name);

}  // namespace utils
