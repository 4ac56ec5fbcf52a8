// The gateway as a process with a driver library in the lib/ folder beside
// it, started from another folder: the library is probed, loaded, write-
// enabled and started with its task document, and its readings are taken.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/support/appfolder.h"

namespace {

namespace fs = std::filesystem;

TEST(Collection, GatewayRunsDriverLibraryFromLibBesideIt) {
  testsupport::AppFolder app;
  fs::path elsewhere = app.root() / "elsewhere";
  fs::create_directories(elsewhere);
  app.AddLibrary(fs::path(FX_DIR) / "libfxrw.so", "libfxrw.so");
  // The start folder holds a decoy of the same name: it must not be opened.
  fs::create_directories(elsewhere / "lib");
  { std::ofstream(elsewhere / "lib" / "libfxrw.so") << "decoy"; }
  ASSERT_TRUE(app.WriteConfig({R"sql(
        CREATE TABLE rw_tags (id TEXT, address INTEGER);
        INSERT INTO left_protocol VALUES ('RW','rw_tags','',NULL,'libfxrw');
        INSERT INTO left_inputTag VALUES ('rw.t1','rw','t1','d','AO');
        INSERT INTO rw_tags VALUES ('rw.t1',3);
      )sql"}));
  fs::path events = app.root() / "events";

  ASSERT_TRUE(app.Start({.cwd = elsewhere, .env = {{"FX_EVENTS_FILE", events.string()}}}));
  testsupport::WaitForFileText(events, "emitted;");
  app.Signal(SIGINT);
  app.Wait();
  const std::string output = app.Output();

  std::string ev = testsupport::ReadFile(events);
  EXPECT_EQ(ev.rfind("enable;start:[{", 0), 0u) << ev;
  EXPECT_NE(ev.find(R"({"address":3,"id":"rw.t1","objectType":"AO"})"), std::string::npos) << ev;
  EXPECT_NE(ev.find("emitted;"), std::string::npos) << ev << output;
  // Probe and launch each print the bare file name.
  std::string line = "call library :libfxrw.so success\n";
  size_t count = 0;
  for (size_t p = 0; (p = output.find(line, p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 2u) << output;
}

}  // namespace
