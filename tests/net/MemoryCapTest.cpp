// The bounds over all connections of the real server, measured on its resident memory
// (/proc/PID/status) and its NETSTAT accounting: many clients each sending most of a block of
// the largest size and then nothing, and clients that ask for large listings and never read
// them. Short caps and a short idle timeout in the settings keep the runs to seconds.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/Limits.h"
#include "support/BigTrackLog.h"
#include "support/ServerProcess.h"

using namespace tallimo;
using namespace tallimo::test;

namespace {

const std::string S = "\xA6";
constexpr long kMB = 1024 * 1024;

// The server's resident memory, in bytes (0 when it cannot be read).
long ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> kb;
      return kb * 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

// The totals of NETSTAT.
struct TTotals {
  bool ok = false;
  long connections = 0, received = 0, unsent = 0, building = 0, idleClosed = 0;
  std::map<int, std::pair<long, long>> conns;  // by the client's port: unsent bytes, frames run
};

TTotals Totals(TClient& observer) {
  observer.Send("NETSTAT\r\n");
  TTotals t;
  const std::vector<std::string> reply = observer.ReadReply(&t.ok);
  if (!t.ok) return t;
  for (const std::string& line : reply) {
    if (line.rfind("CONN" + S, 0) == 0) {
      std::vector<std::string> f;
      for (size_t at = 0;;) {
        const size_t next = line.find(S, at);
        f.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + 1;
      }
      if (f.size() == 10) t.conns[std::stoi(f[1])] = {std::stol(f[5]), std::stol(f[8])};
      continue;
    }
    const size_t a = line.find(S), b = line.find(S, a + 1);
    if (line.rfind("NETSTAT" + S, 0) != 0 || b == std::string::npos) continue;
    const std::string key = line.substr(a + 1, b - a - 1);
    const long value = std::stol(line.substr(b + 1));
    if (key == "CONNECTIONS") t.connections = value;
    if (key == "RECEIVED") t.received = value;
    if (key == "UNSENT") t.unsent = value;
    if (key == "BUILDING") t.building = value;
    if (key == "IDLECLOSED") t.idleClosed = value;
  }
  return t;
}

// Asks again until the condition holds; false after 60 s.
bool WaitFor(TClient& observer, const std::function<bool(const TTotals&)>& holds) {
  for (int i = 0; i < 3000; ++i) {
    const TTotals t = Totals(observer);
    if (t.ok && holds(t)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool IsNowReply(const std::vector<std::string>& reply) {
  return reply.size() == 3 && reply[0].rfind("TIME" + S, 0) == 0;
}

class MemoryCapTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::pair<std::string, std::string>>& net) {
    ::signal(SIGPIPE, SIG_IGN);
    for (const auto& [key, value] : net) server_.WriteSetting("Net", key, value);
    ASSERT_TRUE(server_.Start({"--netstat"})) << server_.Output();
    observer_ = std::make_unique<TClient>(server_.Port());
    ASSERT_TRUE(Totals(*observer_).ok);
  }
  void TearDown() override {
    observer_.reset();
    if (server_.Pid() > 0) {
      EXPECT_EQ(server_.Stop(), 0) << server_.Output();
    }
  }

  TServerProcess server_;
  std::unique_ptr<TClient> observer_;
};

TEST_F(MemoryCapTest, ManyPartialBlocksStayUnderTheReceiveCapAndAreClosedWhenIdle) {
  constexpr long kCapMB = 32;
  Start({{"MaxReceiveTotalMB", std::to_string(kCapMB)}, {"IdleTimeout", "1"}});
  const long before = ResidentBytes(server_.Pid());
  // 200 connections from 4 addresses, each announcing a block of the largest size and sending
  // what the kernel takes of it (the block never completes).
  const std::string header = "B" + S + std::to_string(net::kMaxBlockBytes) + S + "C\r\n";
  const std::string piece(256 * 1024, 'x');
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<TClient>(server_.Port(), "127.0.0." + std::to_string(2 + i / 50)));
    ASSERT_TRUE(clients.back()->Connected()) << i;
    clients.back()->SendSome(header);
  }
  long peak = 0, peakReceived = 0;
  for (int round = 0; round < 8; ++round) {
    for (auto& c : clients) c->SendSome(piece);
    const TTotals t = Totals(*observer_);
    ASSERT_TRUE(t.ok);
    peakReceived = std::max(peakReceived, t.received);
    peak = std::max(peak, ResidentBytes(server_.Pid()));
  }
  EXPECT_LE(peakReceived, kCapMB * kMB);
  // Queues may hold up to half again their bytes: well under what 200 blocks would take.
  EXPECT_LT(peak - before, 2 * kCapMB * kMB + 16 * kMB) << "before " << before << ", peak " << peak;
  // Every one of them is closed for holding part of a frame while nothing more comes.
  EXPECT_TRUE(WaitFor(*observer_, [](const TTotals& t) { return t.connections == 1; }));
  const TTotals after = Totals(*observer_);
  EXPECT_GE(after.idleClosed, 190);
  EXPECT_LE(after.received, 64);  // the observer's own request
  // A new till is served.
  TClient till(server_.Port2());
  till.Send("NOW\r\n");
  EXPECT_TRUE(IsNowReply(till.ReadReply()));
}

TEST_F(MemoryCapTest, ListingsNobodyReadsStayUnderTheOutputCapAndTheMemoryGoesBack) {
  constexpr long kCapMB = 16;
  FillTrackLog(server_.DataDir(), 60000, "1000001");  // a reply of about 4.5 MB
  Start({{"MaxOutputTotalMB", std::to_string(kCapMB)}, {"IdleTimeout", "1"}});
  const std::string history = "SHOPPER" + S + "HISTORY" + S + "1000001" + S + "0\r\n";
  long listing = 0;
  {  // once, read whole: the table's pages and the allocator as a served listing leaves them
    TClient reader(server_.Port());
    reader.Send(history);
    bool ok = false;
    const std::vector<std::string> reply = reader.ReadReply(&ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(reply.size(), 60000u + 5);
    for (const std::string& line : reply) listing += static_cast<long>(line.size()) + 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // given back after the burst
  const long before = ResidentBytes(server_.Pid());
  {
    std::vector<std::unique_ptr<TClient>> lazy;
    for (int i = 0; i < 20; ++i) {
      lazy.push_back(std::make_unique<TClient>(server_.Port(), "127.0.0." + std::to_string(2 + i / 10)));
      lazy.back()->Send(history);
    }
    {  // served meanwhile
      TClient till(server_.Port2());
      till.Send("NOW\r\n");
      EXPECT_TRUE(IsNowReply(till.ReadReply()));
    }
    // Until every listing has been built and handed on: its connection closed by the server
    // (its client takes nothing), or its whole reply taken by the kernel's buffers.
    long peak = 0, peakHeld = 0;
    const bool ended = WaitFor(*observer_, [&](const TTotals& t) {
      peakHeld = std::max(peakHeld, t.unsent + t.building);
      peak = std::max(peak, ResidentBytes(server_.Pid()));
      for (const auto& c : lazy) {
        auto it = t.conns.find(c->LocalPort());
        if (it != t.conns.end() && (it->second.first > 0 || it->second.second == 0)) return false;
      }
      return t.building == 0;
    });
    EXPECT_TRUE(ended);
    // The cap, plus the one listing that always goes on.
    EXPECT_LE(peakHeld, kCapMB * kMB + listing);
    EXPECT_LT(peak - before, kCapMB * kMB + 3 * listing + 16 * kMB) << "before " << before << ", peak " << peak;
  }
  // What the burst took goes back to the system.
  long after = 0;
  for (int i = 0; i < 200; ++i) {  // listings for clients that went may still end meanwhile
    after = ResidentBytes(server_.Pid());
    if (after <= before + 4 * kMB) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(after, before + 4 * kMB) << "before " << before;
}

}  // namespace
