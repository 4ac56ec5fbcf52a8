// mkconfigdb OUT.db FILE.sql...: builds a configuration database from SQL files.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/configdb.h"

int main(int argc, char** argv) {
  // The tool needs an output path and at least one SQL file; a usage error exits with 2.
  if (argc < 3) {
    std::cerr << "usage: mkconfigdb OUT.db FILE.sql...\n";
    return 2;
  }
  std::vector<std::string> texts;
  // Each file is read whole and kept in argument order; an unreadable file exits with 1.
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::cerr << "mkconfigdb: cannot read " << argv[i] << "\n";
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    texts.push_back(ss.str());
  }
  std::string err;
  // Builds argv[1] from all the texts; on failure it prints the error and exits with 1.
  if (!testsupport::BuildConfigDb(argv[1], texts, &err)) {
    std::cerr << "mkconfigdb: " << err << "\n";
    return 1;
  }
  return 0;
}
