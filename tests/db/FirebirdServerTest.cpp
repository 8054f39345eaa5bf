// DBF READ through the Firebird server on 127.0.0.1:3050, and across the loss of every
// connection to it, as a server restart does. The connections go through a relay the test owns,
// which drops them on request: nothing else on the machine is stopped.
// A server must listen there (scripts/start-firebird.sh starts one): without it these tests fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "db/DemoHome.h"
#include "support/DbFixture.h"

using namespace tallimo::core;

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

// A TCP relay on a free port of 127.0.0.1 to the Firebird server, run by one thread of the test.
class TRelay {
 public:
  TRelay() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(wake_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TRelay() {
    stop_ = true;
    Wake();
    thread_.join();
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int Port() const { return port_; }
  // Resets every relayed connection, as a server that went away does; new ones are relayed.
  void DropAll() {
    drop_ = true;
    Wake();
    while (drop_) std::this_thread::yield();
  }

 private:
  void Wake() {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
  static int ConnectServer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(3050);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void Reset(int fd) {
    linger l {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  void Run() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[1].revents) {
        (void)!::read(wake_[0], buf, sizeof buf);
        if (drop_) {
          for (auto& [a, b] : pairs_) {
            Reset(a);
            Reset(b);
          }
          pairs_.clear();
          drop_ = false;
          continue;
        }
      }
      if (fds[0].revents) {
        const int client = ::accept(listen_, nullptr, nullptr);
        const int server = ConnectServer();
        if (server < 0) {
          ::close(client);
        } else {
          pairs_.emplace_back(client, server);
        }
        continue;
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto& pair = pairs_[(i - 2) / 2];
        const int from = fds[i].fd;
        const int to = from == pair.first ? pair.second : pair.first;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          ::close(pair.first);
          ::close(pair.second);
          pairs_.erase(pairs_.begin() + static_cast<long>((i - 2) / 2));
        }
        break;  // the list changed or was read from: poll again
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false}, drop_{false};
  std::vector<std::pair<int, int>> pairs_;  // client side, server side
  std::thread thread_;
};

class ServerDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(ServerAvailable(&password_, &why)) << why;
    dir_ = std::make_unique<TTempDir>(TTempDir::TAccess::kEveryone);
    const std::string file = dir_->File("POS.fdb");
    TSqlConnection::CreateDatabase("127.0.0.1:" + file, "SYSDBA", password_);
    CreateDemoTables("127.0.0.1:" + file, "SYSDBA", password_);
    settings_ = std::make_unique<tallimo::core::TSettings>(dir_->Path());
    dm_ = std::make_unique<TDM>(settings_.get(), dir_->Path());
    dm_->ZConnection.Database = file;
    dm_->ZConnection.Port = relay_.Port();
    dm_->ConnectFailed = [](const std::string& m) { ADD_FAILURE() << m; };
    dm_->SqlConnect(0, "127.0.0.1", "SYSDBA", password_);
  }
  void TearDown() override { dm_.reset(); }
  std::vector<std::string> ReadTracker() {
    return Request(*dm_, {Bar("DBF|READ|TRACKER"), "FIELDS=ACCOUNTNUM", "FILTER=ACCOUNTNUM = '1000002'"});
  }

  TRelay relay_;
  std::string password_;
  std::unique_ptr<TTempDir> dir_;
  std::unique_ptr<tallimo::core::TSettings> settings_;
  std::unique_ptr<TDM> dm_;
};

TEST_F(ServerDb, DbfReadThroughTheServer) {
  auto r = ReadTracker();
  ASSERT_EQ(r.size(), 6u) << (r.empty() ? "" : r.back());
  EXPECT_EQ(r[3], "1000002");
  EXPECT_EQ(settings_->DbVersion(), dm_->VersionWithBuild);
}

TEST_F(ServerDb, LosingTheServerBetweenTwoReadsIsSurvived) {
  ASSERT_EQ(ReadTracker().size(), 6u);
  relay_.DropAll();  // every connection to the server is gone, as after a restart
  // The first read may fail with an error reply; the next one succeeds on a new connection.
  std::vector<std::string> r = ReadTracker();
  if (r.size() != 6u) {
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind(Bar("STAT|TDM.DBF_Read - "), 0), 0u) << r[0];
    r = ReadTracker();
  }
  ASSERT_EQ(r.size(), 6u) << r.back();
  EXPECT_EQ(r[3], "1000002");
}

}  // namespace
