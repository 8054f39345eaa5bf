// The executable: --init-demo prepares a home, the server then serves DBF READ from it over
// TCP, and SIGTERM ends it cleanly (the embedded engine is shut down, not left spinning).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/DbFixture.h"
#include "support/ServerProcess.h"

using namespace tallimo::test;
namespace fs = std::filesystem;

namespace {

int RunToEnd(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DemoHome, InitDemoThenServeDbfReadAndStopOnSigterm) {
  TTempDir dir(TTempDir::TAccess::kEveryone);
  ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);  // the single-instance lock of --init-demo
  const std::string home = dir.File("demo");
  ASSERT_EQ(RunToEnd({TALLIMO_SERVER_PATH, "--home", home, "--init-demo"}), 0);
  EXPECT_TRUE(fs::exists(home + "/POS.fdb"));
  EXPECT_TRUE(fs::is_directory(home + "/data"));
  EXPECT_EQ(Slurp(home + "/DbfAlias.cfg"), "[Alias]\nPOSPATH=" + home + "/data/\n");
  std::string ini = Slurp(home + "/tallimo.ini");
  EXPECT_NE(ini.find("Host=embedded"), std::string::npos) << ini;
  EXPECT_EQ(ini.find(tallimo::core::kInitialFirebirdPassword), std::string::npos) << "stored protected";
  struct stat st;
  ASSERT_EQ(::stat((home + "/tallimo.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TServerProcess server;
  server.SetHome(home);
  server.with_sql = true;
  ASSERT_TRUE(server.Start()) << server.Output();
  TClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  const std::string req = Bar("DBF|READ|STORLIST\r\nFIELDS=STORE_ID\r\n");
  // Two lines make a counted block: header, then the lines.
  client.Send(Bar("B|") + std::to_string(req.size()) + Bar("|C\r\n") + req);
  std::string got;
  for (const std::string& line : client.ReadReply()) got += line + "\r\n";
  EXPECT_NE(got.find(Bar("DATA\r\nSTORE_ID;C;21;0\r\n01 CITY\r\n02 NORTH\r\n|DATA\r\nSTAT|OK|")), std::string::npos)
      << got;
  // The schema upkeep ran at start-up.
  EXPECT_NE(Slurp(home + "/tallimo.ini").find("db_version="), std::string::npos);

  EXPECT_EQ(server.Stop(), 0) << "the server did not stop cleanly on SIGTERM: " << server.Output();
}

}  // namespace
