// The executable: --init-demo prepares a demo home and --init-home the empty home of an
// installation; the server then serves them over TCP, and SIGTERM ends it cleanly (the
// embedded engine is shut down, not left spinning).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The reply to one request as text lines joined by CR LF; two lines or more go as a counted
// block.
std::string Ask(int port, const std::string& request) {
  TClient client(port);
  if (!client.Connected()) return "no connection";
  const std::string req = Bar(request);
  if (std::count(req.begin(), req.end(), '\n') < 2)
    client.Send(req);
  else
    client.Send(Bar("B|") + std::to_string(req.size()) + Bar("|C\r\n") + req);
  std::string got;
  for (const std::string& line : client.ReadReply()) got += line + "\r\n";
  return got;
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

// The home of an installed service: --init-home makes an empty, serving home; later runs keep the
// data, and a settings or alias file pointing elsewhere.
TEST(DemoHome, InitHomeMakesAnEmptyServingHomeAndKeepsWhatIsThere) {
  TTempDir dir(TTempDir::TAccess::kEveryone);
  const std::string home = dir.File("service");
  ASSERT_EQ(RunToEnd({TALLIMO_SERVER_PATH, "--home", home, "--init-home"}), 0);
  EXPECT_TRUE(fs::exists(home + "/POS.fdb"));
  EXPECT_EQ(Slurp(home + "/DbfAlias.cfg"), "[Alias]\nPOSPATH=" + home + "/data/\n");
  EXPECT_NE(Slurp(home + "/tallimo.ini").find("Host=embedded"), std::string::npos);
  for (const char* file : {"CLUB.DBF", "CLUB.NTX", "TRACKLOG.DBF", "TRACKLOG.NTX", "TRAKHIST.NTX",
                           "TRACKER.DBF", "TRAKNUM.NTX", "TRAKNAME.NTX"})
    EXPECT_TRUE(fs::exists(home + "/data/" + file)) << file;

  {
    TServerProcess server;
    server.SetHome(home);
    server.with_sql = true;
    ASSERT_TRUE(server.Start()) << server.Output();
    EXPECT_NE(Ask(server.Port(), "DBF|READ|TRACKER\r\nFIELDS=ACCOUNTNUM\r\n")
                  .find(Bar("DATA\r\nACCOUNTNUM;C;17;0\r\n|DATA\r\nSTAT|OK|")),
              std::string::npos);
    EXPECT_NE(Ask(server.Port(), "CLUB|SUMMARY\r\n").find(Bar("DATA\r\n|DATA\r\n")),
              std::string::npos);
    EXPECT_NE(Ask(server.Port(), "SHOPPER|APPEND|1|2|3\r\nACCOUNTNUM=77\r\nSURNAME=Kept\r\n")
                  .find(Bar("STAT|OK")),
              std::string::npos);
    EXPECT_EQ(server.Stop(), 0) << server.Output();
  }
  // The operator points the data folder at the shop's tables elsewhere; the next start keeps that
  // and the account. (A folder without any table is refused as a data folder that was lost.)
  const std::string other = dir.File("shop-data");
  fs::create_directories(other);
  const std::string alias = "[Alias]\nPOSPATH=" + other + "/\n";
  std::ofstream(home + "/DbfAlias.cfg", std::ios::binary | std::ios::trunc) << alias;
  EXPECT_EQ(RunToEnd({TALLIMO_SERVER_PATH, "--home", home, "--init-home"}), 1);
  fs::copy_file(home + "/data/CLUB.DBF", other + "/CLUB.DBF");
  const std::string ini = Slurp(home + "/tallimo.ini");
  ASSERT_EQ(RunToEnd({TALLIMO_SERVER_PATH, "--home", home, "--init-home"}), 0);
  EXPECT_EQ(Slurp(home + "/DbfAlias.cfg"), alias);
  EXPECT_EQ(Slurp(home + "/tallimo.ini"), ini);
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
  {
    TServerProcess server;
    server.SetHome(home);
    server.with_sql = true;
    ASSERT_TRUE(server.Start()) << server.Output();
    EXPECT_NE(Ask(server.Port(), "DBF|READ|TRACKER\r\nFIELDS=ACCOUNTNUM|SURNAME\r\n")
                  .find(Bar("77|Kept\r\n")),
              std::string::npos);
    EXPECT_EQ(server.Stop(), 0) << server.Output();
  }

  // Settings that name a Firebird server: no embedded database is made.
  const std::string remote = dir.File("remote");
  fs::create_directories(remote);
  std::ofstream(remote + "/tallimo.ini", std::ios::binary) << "[Firebird]\nHost=localhost\n";
  ASSERT_EQ(RunToEnd({TALLIMO_SERVER_PATH, "--home", remote, "--init-home"}), 0);
  EXPECT_FALSE(fs::exists(remote + "/POS.fdb"));
  EXPECT_TRUE(fs::exists(remote + "/DbfAlias.cfg"));
}

}  // namespace
