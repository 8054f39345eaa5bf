// fsclient and fsload against a real server process: the tallimo binary is
// started headless on free ports with a home folder of its own, and the tools
// are run as separate processes, as an operator would run them.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TempDir.h"

// Handed to posix_spawn so that each tool inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tallimo::test;

// The tools print the separator as its UTF-8 form; with --raw they print the received byte
// instead.
const char kSep[] = "\xC2\xA6";  // the separator as the tools print it (UTF-8)

// Reads in binary mode, so CR bytes stay; a file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Splits at LF only: a CR before it stays at the end of the line, and a trailing LF makes no empty
// last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Starts a program with stdin, stdout and stderr redirected to files.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out,
            const fs::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // An empty path gives the child /dev/null as standard input; RunTool always passes a file.
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as the program path with no PATH search; -1 when the spawn fails.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for the process; kills it when it outlives the limit. Returns the
// exit status, or -1 when it had to be killed or did not exit normally.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // Polled with WNOHANG every 5 milliseconds, so the time limit can be checked between polls.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A process ended by a signal gives -1, as does one killed below.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // The killed child is reaped so that it does not linger as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

struct ToolResult {
  int exit = -1;
  std::string out;
  std::string err;
};

ToolResult RunTool(const fs::path& dir, std::vector<std::string> argv,
                   const std::string& input = {}, std::chrono::milliseconds limit = 60s) {
  // The counter gives each run its own in, out and err files, so runs in the same folder do not
  // overwrite one another's output.
  static int counter = 0;
  const std::string tag = std::to_string(++counter);
  const fs::path in = dir / ("tool" + tag + ".in"), out = dir / ("tool" + tag + ".out"),
                 err = dir / ("tool" + tag + ".err");
  // The input file is written even when empty, so the tool reads end-of-file at once instead of
  // waiting.
  WriteFile(in, input);
  ToolResult r;
  const pid_t pid = Spawn(argv, in, out, err);
  // A tool that could not be started gives exit -1 with empty output.
  if (pid < 0) return r;
  r.exit = WaitExit(pid, limit);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// A listening socket on a free port that accepts nothing and answers nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves port 0, so bind takes a free port, and getsockname then reads
    // which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel completes connections into the backlog of 16, so clients connect but nothing is
    // ever read or written.
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(FsclientAlone, GivesUpOnASilentServer) {
  TTempDir dir;
  SilentListener silent;
  const auto r = RunTool(fs::path(dir.Path()), {FSCLIENT_PATH, "--port", std::to_string(silent.port()),
                                      "--timeout", "0.5", "NOW"});
  // The tests expect exit status 3 when the server never answers within the time-out.
  EXPECT_EQ(r.exit, 3) << r.err;
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
}

TEST(FsloadAlone, GivesUpOnAConnectionNeverAnswered) {
  TTempDir dir;
  SilentListener silent;
  const auto r = RunTool(fs::path(dir.Path()), {FSLOAD_PATH, "--port", std::to_string(silent.port()),
                                      "--timeout", "0.5", "-c", "2", "NOW"});
  EXPECT_EQ(r.exit, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("did not answer"), std::string::npos) << r.err;
}

TEST(FsclientAlone, RefusesALineTheServerWouldMisread) {
  TTempDir dir;
  // Joined with "|" as the separator, the line reads like a block header; exit status 2 is
  // expected for such a line.
  const auto r = RunTool(fs::path(dir.Path()), {FSCLIENT_PATH, "--port", "1", "B|5|C", "--sep", "|"});
  EXPECT_EQ(r.exit, 2) << r.err;
}

// One server process per test suite: tallimo --headless --no-sql on free
// ports, with a data folder holding the files that FILE fetches.
class ServerTools : public ::testing::Test {
 protected:
  // A failed start is only recorded here; each test's SetUp then fails with the server's output.
  static void SetUpTestSuite() {
    work_ = new TTempDir;
    server_ = new TServerProcess;
    started_ = server_->Start();
  }
  static void TearDownTestSuite() {
    // The server is stopped only if it started, and a nonzero exit status after SIGTERM is a
    // failure.
    if (started_ && server_->Stop() != 0) ADD_FAILURE() << "the server did not stop on SIGTERM";
    // Deleting the server process object also removes the folders it made; the tools' folder goes
    // after it.
    delete server_;
    server_ = nullptr;
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << "the server did not report its ports: " << server_->Output();
    port1_ = server_->Port();
    port2_ = server_->Port2();
  }

  static fs::path DataDir() { return server_->DataDir(); }
  static ToolResult Client(std::vector<std::string> args, const std::string& input = {},
                           int port = 0) {
    std::vector<std::string> argv = {FSCLIENT_PATH, "--port",
                                     std::to_string(port ? port : port1_), "--timeout", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(work_->Path(), argv, input);
  }

  static TTempDir* work_;         // the tools' input and output files
  static TServerProcess* server_;
  static bool started_;
  static int port1_, port2_;
};

TTempDir* ServerTools::work_ = nullptr;
TServerProcess* ServerTools::server_ = nullptr;
bool ServerTools::started_ = false;
int ServerTools::port1_ = 0;
int ServerTools::port2_ = 0;

TEST_F(ServerTools, NowOnBothPortsPrintsTimeDateAndOk) {
  const std::regex time("TIME" + std::string(kSep) + "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
  const std::regex date("DATE" + std::string(kSep) + "[0-3][0-9]/[01][0-9]/[0-9]{4}");
  // Both ports must answer NOW alike: a time line, a date line and an OK status line.
  for (int port : {port1_, port2_}) {
    const auto r = Client({"NOW"}, {}, port);
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], time)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], date)) << lines[1];
    EXPECT_EQ(lines[2].rfind("STAT" + std::string(kSep) + "OK" + kSep, 0), 0u) << lines[2];
  }
}

TEST_F(ServerTools, RawShowsTheBlockAsSent) {
  const auto r = Client({"--raw", "now"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // With --raw the bytes arrive as sent, so the header starts with the separator byte rather than
  // its UTF-8 form.
  ASSERT_EQ(r.out.rfind("B\xA6", 0), 0u) << r.out;
  const std::size_t header_end = r.out.find("\r\n");
  ASSERT_NE(header_end, std::string::npos);
  // The count sits between offset 2, after "B" and the separator byte, and the next separator
  // byte; it must equal everything after the header's CR LF, as 43 does in a NOW reply.
  const std::string count = r.out.substr(2, r.out.find('\xA6', 2) - 2);
  EXPECT_EQ(std::stoul(count), r.out.size() - header_end - 2) << "count = bytes after the header";
}

TEST_F(ServerTools, HelpScreenArrivesAsOneBlock) {
  const auto r = Client({"HELP"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto lines = Lines(r.out);
  // The expected reply is 25 printed lines.
  ASSERT_EQ(lines.size(), 25u) << r.out;  // 24 lines of text and the status line
  EXPECT_EQ(lines.front(), "TEXT");
  EXPECT_EQ(lines[23], std::string(kSep) + "TEXT");
  EXPECT_EQ(lines[20], "NOW");
}

TEST_F(ServerTools, FileFetchKeepsEveryByte) {
  // A fixed seed gives the same 3 MiB and 17 bytes on every run, random bytes that may include CR,
  // LF and separators.
  std::mt19937 rng(7);
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  // The file ends with bytes that look like a complete reply, so a fetch that stopped at the first
  // reply-like ending would come back short.
  bytes += "\r\nB\xA6" "9\xA6" "C\r\nSTAT\xA6OK\xA6" "1\r\n";  // ends like a reply
  WriteFile(DataDir() / "Fetch.bin", bytes);
  WriteFile(DataDir() / "EMPTY.TXT", "");
  const fs::path out = fs::path(work_->Path()) / "fetched.bin";

  const auto r = Client({"--out", out.string(), "FILE", "GET", "Fetch.bin"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).front(), "FILE" + std::string(kSep) + "GET" + kSep + "Fetch.bin");
  EXPECT_TRUE(ReadFile(out) == bytes) << "fetched " << ReadFile(out).size() << " of "
                                      << bytes.size() << " bytes";

  // The verb and its separator are typed in lower case in one argument, and fetching an empty file
  // leaves the output file empty.
  const auto e = Client({"--out", out.string(), "file" + std::string(kSep) + "get", "EMPTY.TXT"});
  ASSERT_EQ(e.exit, 0) << e.err;
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(ServerTools, ErrorStatusGivesExitStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // A status other than OK, a FAIL line and the VERS reply with no OK status line all give exit
  // status 1, and the first printed line is the server's.
  const std::vector<Case> cases = {
      {{"FOO", "bar"}, "STAT" + std::string(kSep) + "Unknown Command - \"FOO\""},
      {{"FILE", "GET", "MISSING.TXT"},
       "FILE" + std::string(kSep) + "FAIL" + kSep + "MISSING.TXT does not exist!"},
      {{"VERS"}, "VERS" + std::string(kSep) + "14.08.01"},
  };
  const fs::path out = fs::path(work_->Path()) / "never.bin";
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--out", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = Client(args);
    EXPECT_EQ(r.exit, 1) << c.first_line << "\n" << r.out << r.err;
    ASSERT_FALSE(Lines(r.out).empty()) << c.first_line;
    EXPECT_EQ(Lines(r.out).front(), c.first_line);
  }
  // The output path is shared by all three cases; none of them may create it.
  EXPECT_FALSE(fs::exists(out)) << "a failed fetch creates no file";
}

TEST_F(ServerTools, FilePutOfANewNameEndsWithoutReply) {
  // The server answers nothing here; the tool must see that at once rather
  // than wait for its timeout, and must not call it success.
  WriteFile(DataDir() / "THERE.TXT", "x");
  // A name that does not exist yet gets no reply at all, and the tool must report that on standard
  // error with exit status 1.
  const auto fresh = Client({"FILE", "PUT", "NEW.TXT"});
  EXPECT_EQ(fresh.exit, 1) << fresh.err;
  EXPECT_EQ(fresh.out, "");
  EXPECT_NE(fresh.err.find("no reply"), std::string::npos) << fresh.err;

  // An existing name gets a FAIL line instead.
  const auto there = Client({"FILE", "PUT", "THERE.TXT"});
  EXPECT_EQ(there.exit, 1);
  EXPECT_EQ(there.out, "FILE" + std::string(kSep) + "FAIL" + kSep +
                           "THERE.TXT would be over-written!\n");
}

TEST_F(ServerTools, BlockRequestFromStandardInput) {
  // The first line of the block is the command; the other lines are its data.
  const auto r = Client({"--block", "-"}, "now\r\nsecond line\n");
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;

  // With "|" as the separator the line becomes a VERS request whose version the server rejects as
  // too old.
  const auto v = Client({"--sep", "|", "--block", "-"}, "VERS|05.10.99\n");
  EXPECT_EQ(v.exit, 1) << v.out;
  EXPECT_NE(v.out.find("needs to be at least 05.11.14"), std::string::npos) << v.out;
}

TEST_F(ServerTools, FsloadCountsEveryReply) {
  // Four connections of 25 requests each give the 100 requests that the summary line must count.
  const auto r = RunTool(fs::path(work_->Path()), {FSLOAD_PATH, "--port", std::to_string(port1_), "-c", "4",
                                        "-n", "25", "NOW"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("requests=100 ok=100 errors=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("p99_ms="), std::string::npos) << r.out;

  const auto bad = RunTool(fs::path(work_->Path()), {FSLOAD_PATH, "--port", std::to_string(port2_), "-c",
                                          "2", "-n", "5", "NOPE"});
  // Two connections of five requests; an unknown command's reply is expected to count neither as
  // OK nor as an error.
  EXPECT_NE(bad.out.find("requests=10 ok=0 errors=0"), std::string::npos) << bad.out << bad.err;
}

}  // namespace
