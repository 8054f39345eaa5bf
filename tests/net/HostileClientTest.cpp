// The real server over real TCP against clients that try to exhaust it: endless lines, huge
// block headers, separator and line-feed bombs, readers that never read, piles of FILE requests,
// bursts, connection storms, links out of the data folder and half-closed sockets.
//
// Every check is on what the server does and reports: its replies, its closes, and the bytes it
// holds as its NETSTAT accounting tells (--netstat). Nothing depends on timing: where the order
// of events matters, the server is held still with SIGSTOP while the clients queue their bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/Limits.h"
#include "support/ServerProcess.h"
#include "support/TextMatch.h"

using namespace tallimo::net;
using namespace tallimo::test;
namespace fs = std::filesystem;

namespace {

// Field separator of the protocol lines; Fields splits on the same byte, and every request and
// expected reply below is assembled with it.
const std::string S = "\xA6";
// One NOW request of five bytes; dividing a count of sent bytes by its size gives the number of
// whole frames sent.
const std::string kNow = "NOW\r\n";

// The STAT line the server writes before it closes a connection that broke a receive limit; the
// text after the dash names the limit.
std::string ReadWhere(const std::string& text) {
  return "STAT" + S + "fMain.ServerSocketClientRead - " + text;
}

// A NOW answer is exactly three lines: a TIME field line, a DATE field line and the closing OK
// line.
bool IsNowReply(const std::vector<std::string>& reply) {
  return reply.size() == 3 && reply[0].rfind("TIME" + S, 0) == 0 &&
         reply[1].rfind("DATE" + S, 0) == 0 && IsOkLine(reply[2]);
}

// Splits at every separator and keeps empty fields, so the result has at least one element and
// f[0] is always safe; for example "A", separator, separator, "B" gives {"A", "", "B"}.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = line.find('\xA6', start);
    out.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// One connection as NETSTAT reports it.
struct TConnStat {
  // Filled from CONN fields 2 to 8 in this order; the tests compare them with byte bounds, file
  // limits and frame counts.
  long held = 0, peak = 0, queued = 0, unsent = 0, files = 0, open = 0, frames = 0;
  std::string state;  // P paused, E end-of-file seen, C closing
};

// Totals from the NETSTAT lines plus one entry per connection; ok is false when the query failed
// or the reply did not end in an OK line.
struct TNetStat {
  bool ok = false;
  long connections = 0, slots = 0, held = 0, openFiles = 0, rejected = 0;
  std::map<int, TConnStat> conns;  // by the client's local port
};

// Sends NETSTAT on the observer's own connection and parses the reply; on a failed read or a
// missing OK line it returns ok false with every count left at zero.
TNetStat Query(TClient& client) {
  client.Send("NETSTAT\r\n");
  TNetStat stat;
  const std::vector<std::string> reply = client.ReadReply(&stat.ok);
  if (!stat.ok || reply.empty() || !IsOkLine(reply.back())) {
    stat.ok = false;
    return stat;
  }
  for (const std::string& line : reply) {
    const std::vector<std::string> f = Fields(line);
    // A total line has three fields: tag, name, value; names not listed here are ignored.
    if (f[0] == "NETSTAT" && f.size() == 3) {
      const long value = std::stol(f[2]);
      if (f[1] == "CONNECTIONS") stat.connections = value;
      if (f[1] == "SLOTS") stat.slots = value;
      if (f[1] == "HELD") stat.held = value;
      if (f[1] == "OPENFILES") stat.openFiles = value;
      if (f[1] == "REJECTED") stat.rejected = value;
    } else if (f[0] == "CONN" && f.size() == 10) {
      TConnStat c;
      c.held = std::stol(f[2]);
      c.peak = std::stol(f[3]);
      c.queued = std::stol(f[4]);
      c.unsent = std::stol(f[5]);
      c.files = std::stol(f[6]);
      c.open = std::stol(f[7]);
      c.frames = std::stol(f[8]);
      c.state = f[9];
      // Keyed by the port field so a test finds its own connection by client.LocalPort().
      stat.conns[std::stoi(f[1])] = c;
    }
  }
  return stat;
}

// Asks again until the condition holds (the server works at its own pace); false after 30 s.
bool WaitFor(TClient& observer, const std::function<bool(const TNetStat&)>& holds,
             TNetStat* last = nullptr) {
  // 3000 tries with a 10 ms pause each give the 30 s bound, plus the time the queries take.
  for (int i = 0; i < 3000; ++i) {
    TNetStat stat = Query(observer);
    if (stat.ok && holds(stat)) {
      if (last != nullptr) *last = stat;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Frames a block: "B", the payload's byte count, "C", a line end, then the payload;
// Block("NOW\r\n") announces 5 bytes.
std::string Block(const std::string& payload) {
  return "B" + S + std::to_string(payload.size()) + S + "C\r\n" + payload;
}

// Each NOW reply has one DATE line, so counting DATE fields in raw bytes counts the NOW replies
// that arrived.
size_t CountNowReplies(const std::string& bytes) {
  size_t count = 0;
  for (size_t at = bytes.find("DATE" + S); at != std::string::npos;
       at = bytes.find("DATE" + S, at + 1)) {
    ++count;
  }
  return count;
}

// Counts the entries of the server's /proc fd directory, one per open descriptor.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    n += entry.path().empty() ? 0 : 1;
  }
  return n;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  // Settings are written before the server starts, since it reads them at start; the observer then
  // takes one connection, which is why the tests expect one connection left when all others have
  // gone.
  void Start(const std::vector<std::pair<std::string, std::string>>& netSettings) {
    for (const auto& [key, value] : netSettings) server_.WriteSetting("Net", key, value);
    ASSERT_TRUE(server_.Start({"--netstat"})) << server_.Output();
    observer_ = std::make_unique<TClient>(server_.Port());
    ASSERT_TRUE(Query(*observer_).ok);
  }
  // The observer is closed before the server is stopped; a nonzero exit or sanitizer text in the
  // output fails the test.
  void TearDown() override {
    observer_.reset();
    if (server_.Pid() > 0) {
      EXPECT_EQ(server_.Stop(), 0);
    }
    const std::string out = server_.Output();
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  }
  // Counts files in the data folder's Debug directory whose names begin with "crash-".
  size_t CrashReports() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(server_.DataDir() + "Debug")) {
      n += e.path().filename().string().rfind("crash-", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // After every hostile connection is gone, only the observer's own bytes are held.
  void ExpectEverythingGivenBack() {
    TNetStat stat;
    // Waits until the observer is the only connection, then requires one slot in use and under 16
    // KiB held.
    ASSERT_TRUE(WaitFor(*observer_, [](const TNetStat& s) { return s.connections == 1; }, &stat));
    EXPECT_EQ(stat.slots, 1);
    EXPECT_LT(stat.held, 16 * 1024) << "bytes still held";
  }

  TServerProcess server_;
  std::unique_ptr<TClient> observer_;
};

// ---- receive limits -----------------------------------------------------------------------------

TEST_F(HostileClientTest, ReceiveLimitsAreAnsweredByNameAndClose) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"endless line", std::string(kMaxLineBytes + 1, 'A'),
       ReadWhere("Line longer than 65536 bytes")},
      {"separator bomb on a line", "NOW" + std::string(kMaxLineBytes - 2, '\xA6'),
       ReadWhere("Line longer than 65536 bytes")},
      {"2^31 header", "B" + S + "2147483647" + S + "C\r\n",
       ReadWhere("Block larger than 16777216 bytes")},
      {"block header just past the block limit",
       "B" + S + std::to_string(kMaxBlockBytes + 1) + S + "C\r\n",
       ReadWhere("Block larger than 16777216 bytes")},
      {"line-feed bomb", Block("NOW\r\n" + std::string(200000, '\n')),
       ReadWhere("Block of too many lines: at most 262144, and beyond 4096 at most one per 4 bytes")},
  };
  // Each case gets its own connection: the STAT line naming the limit must come first, then the
  // close, with no further bytes.
  for (const Case& c : cases) {
    TClient client(server_.Port());
    client.Send(c.bytes);
    bool ok = false;
    EXPECT_EQ(client.ReadLine(&ok), c.reply) << c.what;
    std::string rest;
    EXPECT_TRUE(client.ReadUntilClose(&rest)) << c.what << ": the connection stays open";
    EXPECT_EQ(rest, "") << c.what;
  }
  ExpectEverythingGivenBack();
  EXPECT_EQ(CrashReports(), 0u);
}

// The peak may reach four times the frame plus 128 KiB; the short-lines payload is 5 + 10 × 20000
// = 200005 bytes, a bound of 931092.
TEST_F(HostileClientTest, LargeFramesWithinTheLimitsCostFewTimesTheirBytes) {
  struct Case {
    const char* what;
    std::string payload;
  } cases[] = {
      {"separators", "NOW" + std::string(1 << 20, '\xA6') + "\r\n"},
      {"short lines", "NOW\r\n" + Repeat("abcdefgh\r\n", 20000)},
      {"blank lines", "NOW\r\n" + std::string(4000, '\n') + Repeat("0123456789abcdef\r\n", 20000)},
  };
  for (const Case& c : cases) {
    TClient client(server_.Port());
    client.Send(Block(c.payload));
    EXPECT_TRUE(IsNowReply(client.ReadReply())) << c.what;
    const TNetStat stat = Query(*observer_);
    const TConnStat& conn = stat.conns.at(client.LocalPort());
    const long sent = static_cast<long>(c.payload.size());
    EXPECT_LE(conn.peak, 4 * sent + 128 * 1024) << c.what << ": " << sent << " bytes sent";
    // Nothing of the frame is kept once it has run.
    EXPECT_LT(conn.held, 16 * 1024) << c.what;
  }
}

// The header announces 12000000 bytes but only 8000000 follow, so the block stays incomplete until
// the client leaves the scope and closes.
TEST_F(HostileClientTest, AFreedSlotGivesBackWhatAPartialBlockMadeItHold) {
  {
    TClient client(server_.Port());
    const std::string header = "B" + S + "12000000" + S + "C\r\n";
    client.Send(header + std::string(8000000, 'x'));  // the block never completes
    TNetStat stat;
    const int port = client.LocalPort();
    // Waits until the server has queued every byte sent, header included, before reading the
    // totals.
    ASSERT_TRUE(WaitFor(*observer_, [&](const TNetStat& s) {
      return s.conns.count(port) && s.conns.at(port).queued == long(header.size()) + 8000000;
    }, &stat));
    EXPECT_GE(stat.held, 8000000);
    // Per-connection bound: 8000000 × 3 / 2 + 65536 = 12065536 bytes.
    EXPECT_LE(stat.conns.at(port).held, 8000000 * 3 / 2 + 64 * 1024);
  }
  ExpectEverythingGivenBack();
  // The next connection finds its slot empty.
  TClient next(server_.Port());
  next.Send(kNow);
  EXPECT_TRUE(IsNowReply(next.ReadReply()));
}

// ---- backpressure -------------------------------------------------------------------------------

TEST_F(HostileClientTest, AReaderThatNeverReadsIsHeldWithinTheOutputLimit) {
  TClient lazy(server_.Port());
  // SendSome sends only what the kernel takes without blocking, since the server stops reading
  // once paused.
  lazy.SendSome(Repeat("HELP\r\n", 40000));  // about 28 MB of replies, never read
  const int port = lazy.LocalPort();
  TNetStat stat;
  // State letter P marks a connection the server has stopped reading from.
  ASSERT_TRUE(WaitFor(*observer_, [&](const TNetStat& s) {
    return s.conns.count(port) && s.conns.at(port).state.find('P') != std::string::npos;
  }, &stat)) << "the reader was never paused";
  const TConnStat& conn = stat.conns.at(port);
  // The unsent bytes may pass the high-water mark by at most one read chunk plus 64 KiB.
  const long bound = kOutputHighWater + kReadChunk + 64 * 1024;
  EXPECT_LE(conn.unsent, bound);
  EXPECT_LE(conn.peak, bound + kReadChunk);
  {  // everyone else is served meanwhile
    // The second listening port must also serve while the lazy reader is held.
    TClient other(server_.Port2());
    other.Send(kNow);
    EXPECT_TRUE(IsNowReply(other.ReadReply()));
  }
  const TNetStat again = Query(*observer_);
  EXPECT_LE(again.conns.at(port).peak, bound + kReadChunk);
  // Resetting the lazy connection drops its unsent replies; the totals must then fall back to the
  // observer alone.
  lazy.Reset();
  ExpectEverythingGivenBack();
}

TEST_F(HostileClientTest, APileOfFileRequestsHoldsOneFileOpen) {
  const std::string big(1 << 20, 'F');
  std::ofstream(server_.DataDir() + "Big.bin", std::ios::binary) << big;
  TClient pile(server_.Port());
  // 25000 requests for a 1 MiB file: queued files stay within kMaxQueuedFiles, with at most one
  // open at once.
  pile.SendSome(Repeat("FILE" + S + "GET" + S + "Big.bin\r\n", 25000));
  const int port = pile.LocalPort();
  TNetStat stat;
  ASSERT_TRUE(WaitFor(*observer_, [&](const TNetStat& s) {
    return s.conns.count(port) && s.conns.at(port).state.find('P') != std::string::npos;
  }, &stat));
  EXPECT_LE(stat.conns.at(port).files, kMaxQueuedFiles);
  EXPECT_LE(stat.conns.at(port).open, 1);
  EXPECT_LE(stat.openFiles, 1);
  EXPECT_LT(OpenDescriptors(server_.Pid()), 32);
  {
    TClient other(server_.Port());
    other.Send(kNow);
    EXPECT_TRUE(IsNowReply(other.ReadReply()));
  }
  pile.Reset();
  ExpectEverythingGivenBack();
  EXPECT_LT(OpenDescriptors(server_.Pid()), 32);
}

// ---- fairness and shutdown ----------------------------------------------------------------------

TEST_F(HostileClientTest, ABurstFromOneClientDelaysOthersByAFewFramesNotTheWholeBurst) {
  TClient burst(server_.Port());
  burst.Send(kNow);
  ASSERT_TRUE(IsNowReply(burst.ReadReply()));
  // Held still, the server finds the whole burst and the other client's request together.
  server_.Signal(SIGSTOP);
  const size_t taken = burst.SendSome(Repeat(kNow, 20000));
  const long frames = static_cast<long>(taken / kNow.size());
  observer_->Send("NETSTAT\r\n");
  server_.Signal(SIGCONT);
  // A burst of more than ten turns keeps the upper bound below from passing by chance.
  ASSERT_GT(frames, 10 * kFramesPerTurn);
  bool ok = false;
  const std::vector<std::string> reply = observer_->ReadReply(&ok);
  ASSERT_TRUE(ok);
  long ran = -1;
  for (const std::string& line : reply) {
    const std::vector<std::string> f = Fields(line);
    // Field 8 is the frames the burst connection had run when NETSTAT was answered.
    if (f[0] == "CONN" && std::stoi(f[1]) == burst.LocalPort()) ran = std::stol(f[8]);
  }
  EXPECT_GE(ran, 1);                        // the greeting
  // One for the greeting NOW plus at most two turns means the observer was served after a turn or
  // two of the burst.
  EXPECT_LE(ran, 1 + 2 * kFramesPerTurn);   // a turn or two of the burst, not all of it
  // The burst is served whole, in order.
  size_t replies = 0;
  // Every frame that was sent must still be answered, one NOW reply each.
  for (long i = 0; i < frames; ++i) replies += IsNowReply(burst.ReadReply()) ? 1 : 0;
  EXPECT_EQ(replies, static_cast<size_t>(frames));
}

TEST_F(HostileClientTest, SigtermEndsTheServerBetweenFramesOfABurst) {
  TClient burst(server_.Port());
  burst.Send(kNow);
  ASSERT_TRUE(IsNowReply(burst.ReadReply()));
  server_.Signal(SIGSTOP);
  const size_t taken = burst.SendSome(Repeat(kNow, 20000));
  // The SIGTERM is sent while the server is stopped, so on SIGCONT it arrives with the burst
  // unread; the server must exit with 0 before answering every frame.
  server_.Signal(SIGTERM);
  server_.Signal(SIGCONT);
  EXPECT_EQ(server_.WaitForExit(30000), 0);
  std::string rest;
  burst.ReadUntilClose(&rest);
  EXPECT_LT(CountNowReplies(rest), taken / kNow.size());
  EXPECT_NE(server_.Output().find("Tallimo stopped"), std::string::npos);
}

// ---- slots --------------------------------------------------------------------------------------

class SlotTest : public HostileClientTest {
 protected:
  // Empty so that each slot test calls Start itself with its own settings.
  void SetUp() override {}
};

TEST_F(SlotTest, BeyondTheSlotsAClientHearsTheServerIsFullAndNoCrashIsWritten) {
  Start({{"MaxPerAddress", "0"}});
  std::vector<std::unique_ptr<TClient>> clients;
  // Starts at 1 because the observer already holds a slot: 199 clients plus the observer fill the
  // 200 slots the refusal names, alternating between the two ports.
  for (int i = 1; i < 200; ++i) {  // the observer holds the first slot
    clients.push_back(std::make_unique<TClient>(i % 2 ? server_.Port2() : server_.Port()));
    clients.back()->Send(kNow);
  }
  for (auto& c : clients) ASSERT_TRUE(IsNowReply(c->ReadReply()));
  // Each of the 50 extra connections is accepted at TCP level, gets the full message from the
  // accept handler of its port, then the close.
  for (int i = 0; i < 50; ++i) {  // a connect storm
    TClient extra(i % 2 ? server_.Port2() : server_.Port());
    ASSERT_TRUE(extra.Connected());
    const std::string where = i % 2 ? "fMain.SecondServerAccept" : "fMain.ServerSocketAccept";
    EXPECT_EQ(extra.ReadLine(),
              "STAT" + S + where + " - Server full: all 200 connection slots are in use");
    std::string rest;
    EXPECT_TRUE(extra.ReadUntilClose(&rest));
  }
  clients.front().reset();  // a slot comes free
  bool served = false;
  // The server may see the freed slot's close after the next connect, so the retry keeps trying up
  // to 3000 times, 10 ms apart.
  for (int attempt = 0; attempt < 3000 && !served; ++attempt) {
    TClient next(server_.Port());
    next.Send(kNow);
    const std::vector<std::string> reply = next.ReadReply();
    served = IsNowReply(reply);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
  EXPECT_GE(Query(*observer_).rejected, 50);
  EXPECT_EQ(CrashReports(), 0u) << server_.Output();
}

TEST_F(SlotTest, OneAddressHoldsAtMostItsShare) {
  Start({{"MaxPerAddress", "3"}});  // the observer is one of 127.0.0.1's three
  TClient a(server_.Port()), b(server_.Port2());
  for (TClient* c : {&a, &b}) {
    c->Send(kNow);
    ASSERT_TRUE(IsNowReply(c->ReadReply()));
  }
  TClient fourth(server_.Port());
  EXPECT_EQ(fourth.ReadLine(), "STAT" + S +
                                   "fMain.ServerSocketAccept - Too many connections from "
                                   "127.0.0.1: at most 3 from one address");
  std::string rest;
  EXPECT_TRUE(fourth.ReadUntilClose(&rest));
  // Another machine of the shop still gets in.
  TClient neighbour(server_.Port(), "127.0.0.2");
  ASSERT_TRUE(neighbour.Connected());
  neighbour.Send(kNow);
  EXPECT_TRUE(IsNowReply(neighbour.ReadReply()));
  EXPECT_EQ(CrashReports(), 0u);
}

// ---- FILE ---------------------------------------------------------------------------------------

TEST_F(HostileClientTest, FileServesNothingOutsideTheDataFolderNorDebugNorTheKeys) {
  const std::string data = server_.DataDir();
  // The outside folder sits two levels above the data folder.
  const std::string outside = fs::path(data).parent_path().parent_path().string() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.txt", std::ios::binary) << "secret";
  std::ofstream(data + "Plain.txt", std::ios::binary) << "plain";
  fs::create_symlink(outside + "/secret.txt", data + "Out.txt");
  fs::create_directory_symlink(outside, data + "Linked");
  fs::create_symlink("/etc/passwd", data + "passwd");
  // A link is refused even when it points at a file inside the data folder.
  fs::create_symlink(data + "Plain.txt", data + "Inner.txt");  // a link, even to inside
  std::ofstream(server_.Home() + "/tallimo.key", std::ios::binary) << "key";
  // A hard link shares the key file's data under a plain name inside the data folder; it must be
  // refused too.
  fs::create_hard_link(server_.Home() + "/tallimo.key", data + "Copy.key");
  std::ofstream(data + "Debug/Report.txt", std::ios::binary) << "addresses";
  TClient client(server_.Port());
  for (const char* name :
       {"Out.txt", "Linked/secret.txt", "passwd", "Inner.txt", "Copy.key", "Debug/Report.txt",
        "debug\\STATUS.TXT", "./Debug/Report.txt"}) {
    client.Send("FILE" + S + "GET" + S + name + "\r\n");
    // Each refusal is the one-line FAIL reply a missing file gets.
    EXPECT_EQ(client.ReadReply(),
              std::vector<std::string>{"FILE" + S + "FAIL" + S + name + std::string(" does not exist!")})
        << name;
  }
  client.Send("FILE" + S + "GET" + S + "Plain.txt\r\n");
  // The plain file gets a two-line reply, then exactly its five raw bytes.
  EXPECT_EQ(client.ReadReply().size(), 2u);
  EXPECT_EQ(client.ReadExactly(5), "plain");
}

TEST_F(HostileClientTest, AHalfClosedClientReceivesTheWholeFileBeforeTheClose) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // A varying byte pattern, so a dropped, repeated or shifted chunk shows as a mismatch.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 4);
  std::ofstream(server_.DataDir() + "Half.bin", std::ios::binary) << content;
  TClient client(server_.Port());
  client.Send("FILE" + S + "GET" + S + "Half.bin\r\nNOW\r\n");
  // Closing the write side gives the server end-of-file while both queued requests are still to be
  // answered.
  client.ShutdownWrite();  // as nc -N does
  const std::vector<std::string> reply = client.ReadReply();
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_TRUE(IsOkLine(reply[1]));
  EXPECT_TRUE(client.ReadExactly(content.size()) == content) << "file bytes differ";
  EXPECT_TRUE(IsNowReply(client.ReadReply()));
  std::string rest;
  // After the file and the NOW reply the server closes with nothing more sent.
  EXPECT_TRUE(client.ReadUntilClose(&rest));
  EXPECT_EQ(rest, "");
  ExpectEverythingGivenBack();
}

}  // namespace
