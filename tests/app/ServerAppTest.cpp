// The real server over real TCP: framing, both ports, files, the 200 slots, resets, shutdown.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/ServerProcess.h"
#include "support/TextMatch.h"

using namespace tallimo::test;

namespace {

namespace fs = std::filesystem;
const std::string S = "\xA6";

bool IsOk(const std::string& line) {
  return IsOkLine(line);
}

bool IsNowReply(const std::vector<std::string>& reply) {
  return reply.size() == 3 && reply[0].rfind("TIME" + S, 0) == 0 &&
         reply[1].rfind("DATE" + S, 0) == 0 && IsOk(reply[2]);
}

std::string Unknown(const std::string& word) {
  return "STAT" + S + "Unknown Command - \"" + word + "\"";
}

class ServerTest : public ::testing::Test {
 protected:
  // --verbose: the client list of the first port is printed on every change.
  // 200 connections come from this one machine: no share per address.
  void SetUp() override {
    server_.WriteSetting("Net", "MaxPerAddress", "0");
    ASSERT_TRUE(server_.Start({"--verbose"})) << server_.Output();
  }
  // The server ends cleanly on SIGTERM (also under the sanitizers) and wrote no failure.
  void TearDown() override {
    EXPECT_EQ(server_.Stop(), 0);
    const std::string out = server_.Output();
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  }
  std::string LastClientList() {
    const std::string out = server_.Output();
    const size_t at = out.rfind("Clients (");
    return at == std::string::npos ? std::string() : out.substr(at, out.find(')', at) - at + 2);
  }
  size_t CrashReports() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(server_.DataDir() + "Debug")) {
      n += e.path().filename().string().rfind("crash-", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  TServerProcess server_;
};

TEST_F(ServerTest, BothPortsServeTheSameProtocol) {
  for (int port : {server_.Port(), server_.Port2()}) {
    TClient c(port);
    ASSERT_TRUE(c.Connected());
    c.Send("NOW\r\n");
    EXPECT_TRUE(IsNowReply(c.ReadReply())) << port;
  }
}

TEST_F(ServerTest, TwoFramesInOneWriteAreBothAnswered) {
  TClient c(server_.Port());
  c.Send("NOW\r\nVERS" + S + "05.11.14\r\n");
  EXPECT_TRUE(IsNowReply(c.ReadReply()));
  const auto vers = c.ReadReply();
  ASSERT_EQ(vers.size(), 2u);
  EXPECT_EQ(vers[0], "VERS" + S + "14.08.01");
  EXPECT_TRUE(IsOk(vers[1]));
}

TEST_F(ServerTest, FramesArrivingByteByByte) {
  TClient c(server_.Port());
  const std::string bytes = "VERS" + S + "04.00.00\r\nB" + S + "5" + S + "C\r\nnow\r\n";
  for (char ch : bytes) {
    c.Send(std::string(1, ch));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto vers = c.ReadReply();
  ASSERT_EQ(vers.size(), 2u);
  EXPECT_EQ(vers[1], "STAT" + S + "Tillvista version needs to be at least 05.11.14");
  EXPECT_TRUE(IsNowReply(c.ReadReply()));  // the block frame
}

TEST_F(ServerTest, LineEndings) {
  TClient c(server_.Port());
  // Empty lines are skipped; a line ended by LF alone loses its last character.
  c.Send("\r\n\nNOW\nnow\r\n   \r\n");
  EXPECT_EQ(c.ReadReply(), std::vector<std::string>{Unknown("NO")});
  EXPECT_TRUE(IsNowReply(c.ReadReply()));
  EXPECT_EQ(c.ReadReply(), std::vector<std::string>{Unknown("")});
}

TEST_F(ServerTest, HelpScreenAndUnregisteredFamilies) {
  TClient c(server_.Port());
  c.Send("HELP" + S + "anything\r\n");
  const auto help = c.ReadReply();
  ASSERT_EQ(help.size(), 25u);
  EXPECT_EQ(help.front(), "TEXT");
  EXPECT_EQ(help[23], S + "TEXT");
  EXPECT_TRUE(IsOk(help.back()));
  c.Send("GLOBAL" + S + "TRANS\r\nFILE" + S + "GET" + S + "..\\x.txt\r\n");
  const auto global = c.ReadReply();
  ASSERT_EQ(global.size(), 1u);
  EXPECT_TRUE(IsOk(global[0]));
  EXPECT_EQ(c.ReadReply(),
            std::vector<std::string>{"FILE" + S + "FAIL" + S + "..\\x.txt does not exist!"});
}

TEST_F(ServerTest, InvalidBlockHeaderDoesNotWedgeTheConnection) {
  TClient c(server_.Port());
  c.Send("B" + S + "twelve" + S + "C\r\nB" + S + "1" + S + "C\r\n" + std::string(1, '\0') +
         "NOW\r\n");
  EXPECT_EQ(c.ReadReply(), std::vector<std::string>{
                               "STAT" + S + "fMain.ServerSocketClientRead - Invalid block header : B" +
                               S + "twelve" + S + "C"});
  EXPECT_EQ(c.ReadReply(), std::vector<std::string>{Unknown("")});
  EXPECT_TRUE(IsNowReply(c.ReadReply()));
}

TEST_F(ServerTest, LargeFileThenNowOnTheSameConnection) {
  const size_t size = 5 * 1024 * 1024;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(server_.DataDir() + "Big.bin", std::ios::binary) << content;
  TClient c(server_.Port());
  c.Send("FILE" + S + "GET" + S + "big.BIN\r\nNOW\r\n");
  const auto reply = c.ReadReply();
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0], "FILE" + S + "GET" + S + "big.BIN");
  EXPECT_TRUE(IsOk(reply[1]));
  const std::string got = c.ReadExactly(size);
  ASSERT_EQ(got.size(), size);
  EXPECT_TRUE(got == content) << "file bytes differ";
  EXPECT_TRUE(IsNowReply(c.ReadReply()));
}

TEST_F(ServerTest, TwoHundredConnectionsServedThe201stHearsTheServerIsFull) {
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<TClient>(i % 2 ? server_.Port2() : server_.Port()));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  for (auto& c : clients) c->Send("NOW\r\n");
  for (auto& c : clients) ASSERT_TRUE(IsNowReply(c->ReadReply()));

  TClient extra(server_.Port());
  ASSERT_TRUE(extra.Connected());
  EXPECT_EQ(extra.ReadReply(),
            std::vector<std::string>{"STAT" + S + "fMain.ServerSocketAccept - Server full: all 200 "
                                     "connection slots are in use"});
  std::string rest;
  EXPECT_TRUE(extra.ReadUntilClose(&rest));  // and closed

  clients.front().reset();  // one slot comes free
  // The first port's list shows the 99 clients left there; wait for the close to show.
  for (int wait = 0; wait < 600 && LastClientList() != "Clients (99):"; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(LastClientList(), "Clients (99):");
  TClient next(server_.Port());
  next.Send("NOW\r\n");
  EXPECT_TRUE(IsNowReply(next.ReadReply()));
  EXPECT_EQ(CrashReports(), 0u) << server_.Output();
}

TEST_F(ServerTest, ResetConnectionsGiveBackTheirSlotsSilently) {
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(std::make_unique<TClient>(server_.Port()));
      clients.back()->Send("NOW\r\n");
    }
    for (auto& c : clients) ASSERT_TRUE(IsNowReply(c->ReadReply())) << "round " << round;
    for (auto& c : clients) c->Reset();
    // The client list empties once the server has handled every reset.
    for (int wait = 0; wait < 600 && LastClientList() != "Clients (0):"; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(LastClientList(), "Clients (0):") << "round " << round;
  }
  TClient c(server_.Port());
  c.Send("NOW\r\n");
  EXPECT_TRUE(IsNowReply(c.ReadReply()));
  EXPECT_EQ(CrashReports(), 0u) << server_.Output();
}

TEST(ServerLifeTest, StartAndShutdownAreLogged) {
  TServerProcess server;
  ASSERT_TRUE(server.Start({"--verbose"})) << server.Output();
  {
    TClient c(server.Port());
    c.Send("NAME\r\n");
    EXPECT_EQ(c.ReadReply().size(), 2u);
  }
  EXPECT_EQ(server.Stop(), 0);
  std::ifstream log(server.DataDir() + "Debug/STATUS.TXT", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  const std::string started = "FS Server - Tallimo Started : V14.08.01\r\n";
  const size_t at = text.find(started);
  ASSERT_GE(at, 16u) << text;
  EXPECT_TRUE(Like(text.substr(at - 16, 16), "##/##/##, ##:## ")) << text;
  EXPECT_NE(text.find("FS Server - Server Shutdown\r\n"), std::string::npos) << text;
  const std::string out = server.Output();
  EXPECT_NE(out.find("> NAME"), std::string::npos) << out;  // --verbose shows requests
  // The status log's lines also reach standard output (a service's journal).
  EXPECT_NE(out.find("FS Server - Tallimo Started : V14.08.01\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FS Server - Server Shutdown\n"), std::string::npos) << out;
}

TEST(ServerLifeTest, MissingDataFolderEndsStartUp) {
  TServerProcess server;
  server.SetWindows(false);  // with windows the box would wait for the operator
  std::ofstream(server.Home() + "/DbfAlias.cfg", std::ios::binary)
      << "[Alias]\r\nPOSPATH=" << server.DataDir() << "nowhere\r\n";
  server.Start();  // it may print its listening line before it reads the alias file
  EXPECT_EQ(server.WaitForExit(30000), 66);  // no data folder: a configuration error
  EXPECT_NE(server.Output().find("A valid data path has not been found."), std::string::npos)
      << server.Output();
}

// With windows a missing folder opens the folder dialog; a stop ends start-up, whether it comes
// before the dialog or while it is shown.
TEST(ServerLifeTest, StopWhileTheDataFolderIsAskedForEndsStartUp) {
  TServerProcess server;
  server.SetWindows(true);
  std::ofstream(server.Home() + "/DbfAlias.cfg", std::ios::binary)
      << "[Alias]\r\nPOSPATH=" << server.DataDir() << "nowhere\r\n";
  server.Start();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(30000), 66) << server.Output();  // no data folder chosen
}

// A second server on the same runtime folder, or on the same home folder, is refused with the
// message and its own exit status; the first goes on serving.
TEST(ServerInstanceTest, SecondServerOnTheSameRuntimeOrHomeFolderIsRefused) {
  TServerProcess first;
  ASSERT_TRUE(first.Start()) << first.Output();
  struct TCase {
    const char* what;
    bool sameRuntime;
    bool sameHome;
  };
  for (const TCase c : {TCase{"runtime folder", true, false}, TCase{"home folder", false, true}}) {
    SCOPED_TRACE(c.what);
    TServerProcess second;
    second.SetWindows(false);
    if (c.sameRuntime) second.SetRuntimeDir(first.RuntimeDir());
    if (c.sameHome) second.SetHome(first.Home());
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(second.WaitForExit(30000), 75);  // another server runs
    EXPECT_NE(second.Output().find("Tallimo is already running."), std::string::npos)
        << second.Output();
    TClient client(first.Port());
    client.Send("NOW\r\n");
    EXPECT_TRUE(IsNowReply(client.ReadReply()));
  }
  EXPECT_EQ(first.Stop(), 0);
  // Once the first has ended, a new server on the same folders starts.
  TServerProcess again;
  again.SetRuntimeDir(first.RuntimeDir());
  again.SetHome(first.Home());
  ASSERT_TRUE(again.Start()) << again.Output();
  EXPECT_EQ(again.Stop(), 0);
}

// With windows and --no-sql: the main window is shown, no connection is made (a connect to
// the missing database would leave a crash report), and the start line is logged.
TEST(ServerWindowsTest, NoSqlShowsTheWindowWithoutConnecting) {
  TServerProcess server;
  server.SetWindows(true);
  ASSERT_TRUE(server.Start()) << server.Output();
  TClient client(server.Port());
  client.Send("NAME\r\n");
  EXPECT_EQ(client.ReadReply().size(), 2u);  // clients may be served while start-up runs events
  EXPECT_TRUE(server.WaitForOutput("Tallimo window shown", 30000)) << server.Output();
  EXPECT_EQ(server.Stop(), 0);
  std::vector<std::string> debug;
  for (const auto& e : fs::directory_iterator(server.DataDir() + "Debug")) {
    debug.push_back(e.path().filename().string());
  }
  EXPECT_EQ(debug, std::vector<std::string>{"STATUS.TXT"});
  std::ifstream log(server.DataDir() + "Debug/STATUS.TXT", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("FS Server - Tallimo Started : V14.08.01\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("FS Server - Server Shutdown\r\n"), std::string::npos) << text;
}

// A display named but not reachable: the server runs without windows and serves as always.
TEST(ServerWindowsTest, UnreachableDisplayRunsWithoutWindows) {
  TServerProcess server;
  server.SetWindows(false);
  server.SetDisplay(":65000");
  ASSERT_TRUE(server.Start()) << server.Output();
  TClient client(server.Port());
  client.Send("NOW\r\n");
  EXPECT_TRUE(IsNowReply(client.ReadReply()));
  EXPECT_EQ(server.Stop(), 0);
  const std::string out = server.Output();
  EXPECT_NE(out.find("running without windows"), std::string::npos) << out;
  EXPECT_EQ(out.find("Tallimo window shown"), std::string::npos) << out;
}

}  // namespace
