// Rewrites "user.json" in a loop until it is killed: every save holds all
// tags at one generation, "g<n>" padded to a fixed width, so a reader can
// tell a whole file from a cut or mixed one.
//   user_save_child <dir> <tags>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "left/inputs/user/user.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: user_save_child <dir> <tags>\n");
    return 2;
  }
  const int tags = std::atoi(argv[2]);
  std::string task = "[";
  for (int i = 0; i < tags; i++) {
    if (i) task += ",";
    task += R"({"id":"u.t)" + std::to_string(i) + R"(","defaultValue":"0","save":true})";
  }
  task += "]";
  left::inputs::user::User u(argv[1]);
  if (u.Start(task)) return 3;
  const std::string pad(200, 'x');
  for (long gen = 1;; gen++) {
    std::vector<model::GoWriteItem> items;
    items.reserve(static_cast<size_t>(tags));
    const std::string v = "g" + std::to_string(gen) + "-" + pad;
    for (int i = 0; i < tags; i++) items.push_back({"u.t" + std::to_string(i), v});
    u.Write(items);
  }
}
