// The executable: --init-demo prepares a home, the server then serves DBF READ from it over
// TCP, and SIGTERM ends it cleanly (the embedded engine is shut down, not left spinning).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/DbFixture.h"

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

// Waits for the child to end, at most `seconds`; true when it ended.
bool WaitEnd(pid_t pid, int seconds, int* status) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(DemoHome, InitDemoThenServeDbfReadAndStopOnSigterm) {
  TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);  // the server's single-instance lock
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

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(TALLIMO_SERVER_PATH, "tallimo", "--home", home.c_str(), "--headless", "--port", "0",
            "--port2", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  FILE* so = ::fdopen(out[0], "r");
  char line[512];
  int port = 0;
  while (port == 0 && std::fgets(line, sizeof line, so)) std::sscanf(line, "Tallimo listening on ports %d", &port);
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = Bar("DBF|READ|STORLIST\r\nFIELDS=STORE_ID\r\n");
  // Two lines make a counted block: header, then the lines.
  const std::string block = Bar("B|") + std::to_string(req.size()) + Bar("|C\r\n") + req;
  ASSERT_EQ(::send(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  std::string got;
  char buf[4096];
  while (got.find(Bar("STAT|")) == std::string::npos || got.substr(got.size() - 2) != "\r\n") {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(got.find(Bar("DATA\r\nSTORE_ID;C;21;0\r\n01 CITY\r\n02 NORTH\r\n|DATA\r\nSTAT|OK|")), std::string::npos)
      << got;
  // The schema upkeep ran at start-up.
  EXPECT_NE(Slurp(home + "/tallimo.ini").find("db_version="), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  bool ended = WaitEnd(pid, 20, &status);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::fclose(so);
  ASSERT_TRUE(ended) << "the server did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
