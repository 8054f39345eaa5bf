// The server as a system service, over the real program: the service manager's notifications
// (a datagram socket of the test as NOTIFY_SOCKET), SIGHUP, the exit statuses of a start that
// cannot succeed, [Net] Allow and [Net] Listen over real TCP from several loopback addresses,
// GET /metrics and GET /health fetched with curl, --version of every program, verbose output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TextMatch.h"

using namespace tallimo::test;

namespace {

namespace fs = std::filesystem;
// Starts the server as a child process and checks it from outside, the way a service manager and
// its clients see it. A bound datagram socket stands in for the notification socket and collects
// its messages. Signals drive reloads and stops, TClient connections exercise the TCP ports, and
// curl run through popen exercises the HTTP port and the command line. Each TEST builds its own
// TServerProcess and writes its settings before Start. Most tests stop the server at the end so
// its exit status can be checked. The string S joins the words of requests and expected replies.
const std::string S = "\xA6";

// A datagram socket in the role of the service manager's notification socket.
class TNotifySocket {
 public:
  // name: a path, or "@name" for an abstract socket.
  explicit TNotifySocket(const std::string& name) : name_(name) {
    // SOCK_CLOEXEC keeps this descriptor out of any program the test process executes, so the
    // server never inherits the receiving end of its own notification socket.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The address is zero-initialised, so the bytes after the copied name are already NUL and no
    // terminator needs copying.
    std::memcpy(addr.sun_path, name.data(), name.size());
    // A leading NUL in sun_path makes Linux treat the name as abstract, so "@name" becomes an
    // abstract socket while Env still hands the server the '@' form.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The length covers the header plus exactly the name bytes, because for an abstract name the
    // length defines the name: "@tallimo-test-42" gives offsetof(sun_path) + 16.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // Tests assert Bound before starting the server, because an unbound socket would never receive
    // anything and every wait would simply time out.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~TNotifySocket() { ::close(fd_); }
  bool Bound() const { return bound_; }
  std::string Env() const { return "NOTIFY_SOCKET=" + name_; }

  // Collects datagrams until one contains `text` (true) or ms milliseconds pass (false).
  bool WaitFor(const std::string& text, int ms) {
    // The deadline is fixed once, so all the polls of one call share a single budget of ms
    // milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Scanning starts at seen_, so a datagram matched by an earlier call is never matched again;
      // two WaitFor("WATCHDOG=1") calls therefore need two separate datagrams.
      for (size_t i = seen_; i < received_.size(); ++i) {
        // Wrapping both strings in newlines matches whole lines only: "READY=1\nSTATUS=x" matches
        // "READY=1", but "READY=10" does not.
        if (("\n" + received_[i] + "\n").find("\n" + text + "\n") != std::string::npos) {
          seen_ = i + 1;
          return true;
        }
      }
      // Datagrams that did not match are marked seen as well, so later calls look only at newer
      // ones. The expected messages must therefore arrive in the order the test waits for them.
      seen_ = received_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      // The remaining time is recomputed on each pass, so a poll woken without data still ends on
      // time.
      if (left <= 0) return false;
      pollfd p {fd_, POLLIN, 0};
      // A timeout, an interrupted poll or an error all loop back to the deadline check instead of
      // reading.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      // Each recv takes one whole datagram; one longer than buf is cut to 4096 bytes.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) received_.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  std::string All() const {
    std::string all;
    // Each datagram is bracketed so failure messages show the boundaries, for example
    // "[READY=1][WATCHDOG=1]".
    for (const std::string& d : received_) all += "[" + d + "]";
    return all;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> received_;
  // Index of the first datagram that no call has examined yet.
  size_t seen_ = 0;
};

// Runs a command line; its standard output (and error) and exit status.
int RunCommand(const std::string& command, std::string* out) {
  // popen runs the text through the shell, and 2>&1 folds the error stream into the same captured
  // output.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  out->clear();
  // Reading to end of file before pclose keeps the child from blocking on a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  const int status = ::pclose(p);
  // A child killed by a signal yields -1, the same value as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// GET http://127.0.0.1:port/path with curl: the status code, the body in body.
int HttpGet(int port, const std::string& path, std::string* body) {
  std::string out;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  // -w appends a newline and the HTTP code after the body, so the code is always the last line.
  // Without -f an HTTP error such as 404 still exits 0, so only connection failures and the
  // 10-second cap return -1.
  if (RunCommand("curl -s -m 10 -w '\\n%{http_code}' " + url, &out) != 0) return -1;
  // The last newline splits the output: "ok\n200" gives the body "ok" and the code 200.
  const size_t last = out.rfind('\n');
  *body = out.substr(0, last);
  return std::atoi(out.c_str() + last + 1);
}

std::string StatusLog(const TServerProcess& server) {
  // If the log file does not exist, nothing is inserted and the result is an empty string.
  std::ifstream in(server.DataDir() + "Debug/STATUS.TXT", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsNowReply(const std::vector<std::string>& reply) {
  // The middle line of the reply is not checked; only the count, the "TIME" prefix of the first
  // line and the final OK line are.
  return reply.size() == 3 && reply[0].rfind("TIME" + S, 0) == 0 && IsOkLine(reply[2]);
}

TEST(ServiceTest, TellsTheServiceManagerReadyReloadWatchdogAndStopping) {
  TServerProcess server;
  const std::string path = server.RuntimeDir() + "/notify";
  TNotifySocket notify(path);
  ASSERT_TRUE(notify.Bound());
  // WATCHDOG_USEC of 400000 is 0.4 s, so the server has to feed the watchdog repeatedly within the
  // two 5-second waits below.
  server.SetEnvironment({notify.Env(), "WATCHDOG_USEC=400000"});
  ASSERT_TRUE(server.Start()) << server.Output();
  // READY=1 comes once it listens: a client is served at once.
  ASSERT_TRUE(notify.WaitFor("READY=1", 10000)) << notify.All();
  {
    // The braces close each client before the next step, so the following notifications are not
    // mixed with an open connection.
    TClient client(server.Port());
    client.Send("NOW\r\n");
    EXPECT_TRUE(IsNowReply(client.ReadReply()));
  }
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5000)) << notify.All();
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5000)) << notify.All();  // fed again from the loop

  // SIGHUP: the settings read again, a status line, and the server still serves.
  server.Signal(SIGHUP);
  EXPECT_TRUE(notify.WaitFor("RELOADING=1", 5000)) << notify.All();
  EXPECT_TRUE(notify.WaitFor("READY=1", 5000)) << notify.All();
  // The output line shows the Allow value that was read again, which here is the value the test
  // server starts with.
  EXPECT_TRUE(server.WaitForOutput("FS Server - Settings read again: [Net] Allow 127.0.0.0/8", 5000))
      << server.Output();
  {
    TClient client(server.Port());
    client.Send("NOW\r\n");
    EXPECT_TRUE(IsNowReply(client.ReadReply()));
  }
  EXPECT_NE(StatusLog(server).find("Settings read again"), std::string::npos);

  // A zero exit status means a clean shutdown. The short wait for STOPPING=1 that follows is
  // enough because the process has already ended.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 1000)) << notify.All();
  EXPECT_NE(server.Output().find("Server Shutdown"), std::string::npos);
}

TEST(ServiceTest, NotifiesAnAbstractSocket) {
  TServerProcess server;
  // The pid keeps concurrent test runs apart in the abstract namespace, which leaves no file
  // behind to remove.
  const std::string name = "@tallimo-test-" + std::to_string(::getpid());
  TNotifySocket notify(name);
  ASSERT_TRUE(notify.Bound());
  server.SetEnvironment({notify.Env()});
  ASSERT_TRUE(server.Start()) << server.Output();
  EXPECT_TRUE(notify.WaitFor("READY=1", 10000)) << notify.All();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 1000)) << notify.All();
}

// The exit status of a start that does not get to serve (it may listen before it ends).
int FailedStart(TServerProcess& server, const std::vector<std::string>& extra = {}) {
  // Start can succeed before the failure shows, for example once the process has begun listening;
  // in that case the exit is awaited for up to 10 s. Otherwise the status the failed start already
  // recorded is used.
  return server.Start(extra) ? server.WaitForExit(10000) : server.ExitStatus();
}

// A start that cannot succeed ends at once with a status of its own.
TEST(ServiceTest, AFailedStartEndsWithItsOwnStatus) {
  {  // no data folder
    TServerProcess server;
    // Removing the data folder is the only difference from a normal start, so status 66 belongs to
    // this cause alone.
    fs::remove_all(server.DataDir());
    EXPECT_EQ(FailedStart(server), 66) << server.Output();
  }
  {  // the port taken
    TServerProcess first;
    ASSERT_TRUE(first.Start()) << first.Output();
    TServerProcess second;
    // first keeps running for the whole block, so second collides on its TCP port and http on its
    // HTTP port.
    EXPECT_EQ(FailedStart(second, {"--port", std::to_string(first.Port())}), 69) << second.Output();
    TServerProcess http;
    EXPECT_EQ(FailedStart(http, {"--http-port", std::to_string(first.HttpPort())}), 69) << http.Output();
    // Another instance on the same home.
    TServerProcess third;
    // Sharing the home and runtime folder of the still-running first is what makes third a second
    // instance of the same installation.
    third.SetHome(first.Home());
    third.SetRuntimeDir(first.RuntimeDir());
    EXPECT_EQ(FailedStart(third), 75) << third.Output();
  }
  // Invalid settings: configuration errors.
  for (const auto& [section, key, value] : std::vector<std::array<std::string, 3>>{
           {"Net", "Allow", "10.0.0.0/33"}, {"Net", "Listen", "localhost"}, {"Http", "Port", "70000"}}) {
    TServerProcess server;
    server.WriteSetting(section, key, value);
    // Each value is invalid in its own way: a mask of 33 bits, a host name where an address is
    // expected, and a port above 65535. The output must name the offending section and key.
    EXPECT_EQ(FailedStart(server), 78) << server.Output();
    EXPECT_NE(server.Output().find("[" + section + "] " + key), std::string::npos) << server.Output();
  }
}

TEST(ServiceTest, AllowServesTheClientsItNamesAndTellsTheOthers) {
  TServerProcess server;
  // The list mixes a single-host range, a network and an IPv6 address, with spaces after the
  // commas, so the parser must accept all three forms.
  server.WriteSetting("Net", "Allow", "127.0.0.2/32, 10.0.0.0/8, ::1");
  ASSERT_TRUE(server.Start()) << server.Output();
  {
    TClient allowed(server.Port(), "127.0.0.2");
    ASSERT_TRUE(allowed.Connected());
    allowed.Send("NOW\r\n");
    EXPECT_TRUE(IsNowReply(allowed.ReadReply()));
  }
  for (const std::string from : {"127.0.0.3", "127.0.0.1", "127.0.0.3"}) {
    for (const int port : {server.Port(), server.Port2()}) {
      TClient refused(port, from);
      ASSERT_TRUE(refused.Connected());
      std::string bytes;
      EXPECT_TRUE(refused.ReadUntilClose(&bytes)) << from;  // told, then closed
      // The refusal text names the accept handler of the port that was reached, so the two ports
      // give different messages.
      EXPECT_EQ(bytes, "STAT" + S + (port == server.Port() ? "fMain.ServerSocketAccept" : "fMain.SecondServerAccept") +
                           " - Connections from " + from + " are not allowed\r\n");
    }
  }
  // Six refusals, one status log line within the minute.
  const std::string log = StatusLog(server);
  size_t lines = 0;
  // ++at restarts the search just past the start of the previous hit, so each occurrence is
  // counted once.
  for (size_t at = 0; (at = log.find("refused: not allowed", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  std::string metrics;
  ASSERT_EQ(HttpGet(server.HttpPort(), "/metrics", &metrics), 200);
  // The metric still counts all six refusals, even though the log shows only one line.
  EXPECT_NE(metrics.find("tallimo_connections_refused_total{reason=\"not_allowed\"} 6\n"), std::string::npos)
      << metrics;

  // SIGHUP reads Allow again: 127.0.0.3 gets in from now on.
  {
    std::ifstream in(server.Home() + "/tallimo.ini", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string ini = text.str();
    const size_t at = ini.find("127.0.0.2/32");
    ASSERT_NE(at, std::string::npos) << ini;
    ini.replace(at, 12, "127.0.0.3/32");
    std::ofstream(server.Home() + "/tallimo.ini", std::ios::binary | std::ios::trunc) << ini;
  }
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForOutput("Settings read again: [Net] Allow 127.0.0.3/32", 5000)) << server.Output();
  TClient now(server.Port(), "127.0.0.3");
  now.Send("NOW\r\n");
  EXPECT_TRUE(IsNowReply(now.ReadReply()));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServiceTest, ListenLimitsTheAddresses) {
  TServerProcess server;
  server.WriteSetting("Net", "Listen", "127.0.0.2");
  ASSERT_TRUE(server.Start()) << server.Output();
  for (const int port : {server.Port(), server.Port2()}) {
    TClient there(port, "", "127.0.0.2");
    ASSERT_TRUE(there.Connected());
    there.Send("NOW\r\n");
    EXPECT_TRUE(IsNowReply(there.ReadReply()));
    EXPECT_FALSE(TClient(port, "", "127.0.0.1").Connected());
    EXPECT_FALSE(TClient(port, "", "127.0.0.3").Connected());
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServiceTest, MetricsAndHealthCountTheRequests) {
  TServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Output();
  const int http = server.HttpPort();
  ASSERT_GT(http, 0) << server.Output();
  {
    TClient client(server.Port());
    // Five requests go in: three NOW, the unknown NOPE and a DBF read of a missing table. Each
    // reply is read, so all five are counted before the metrics are fetched.
    for (const std::string& request : std::vector<std::string>{"NOW", "NOW", "NOW", "NOPE", "DBF" + S + "READ" + S + "NOSUCHTABLE"}) {
      client.Send(request + "\r\n");
      client.ReadReply();
    }
  }
  std::string body;
  ASSERT_EQ(HttpGet(http, "/metrics", &body), 200);
  for (const std::string sample :
       {"tallimo_requests_total{family=\"NOW\",outcome=\"ok\"} 3\n",
        "tallimo_requests_total{family=\"other\",outcome=\"unknown\"} 1\n",
        "tallimo_requests_total{family=\"DBF\",outcome=\"error\"} 1\n",
        "tallimo_request_duration_seconds_count 5\n", "tallimo_connections_accepted_total 1\n",
        "tallimo_database_connected 0\n", "# TYPE tallimo_request_duration_seconds histogram\n",
        "tallimo_request_duration_seconds_bucket{le=\"+Inf\"} 5\n", "tallimo_last_backup_timestamp_seconds 0\n"}) {
    EXPECT_NE(body.find(sample), std::string::npos) << sample << body;
  }
  // Request bytes were sent, so the received-bytes counter must not show 0.
  EXPECT_EQ(body.find("tallimo_received_bytes_total 0\n"), std::string::npos) << body;
  ASSERT_EQ(HttpGet(http, "/health", &body), 200);  // no SQL configured (--no-sql): serving is enough
  EXPECT_NE(body.find("\"status\":\"ok\""), std::string::npos) << body;
  // An unknown path still makes curl exit 0, so HttpGet returns the 404 itself.
  EXPECT_EQ(HttpGet(http, "/nothing", &body), 404);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServiceTest, HealthIsUnavailableWithoutItsDatabase) {
  TServerProcess server;
  server.with_sql = true;  // the settings name no reachable database: the connect fails
  // The host points at port 1 on loopback, so the database connect fails.
  server.WriteSetting("Firebird", "Host", "127.0.0.1/1:/nonexistent/none.fdb");
  ASSERT_TRUE(server.Start()) << server.Output();
  std::string body;
  int code = 0;
  // The server connects to the database after it starts, so /health is polled up to 100 times, 0.1
  // s apart, until it answers 503.
  for (int i = 0; i < 100 && (code = HttpGet(server.HttpPort(), "/health", &body)) != 503; ++i) ::usleep(100000);
  EXPECT_EQ(code, 503) << body;
  EXPECT_NE(body.find("\"database\":\"not connected\""), std::string::npos) << body;
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServiceTest, RequestLinesOnlyWhenVerbose) {
  TServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Output();
  {
    TClient client(server.Port());
    client.Send("NOW\r\n");
    client.ReadReply();
  }
  // Verbose is switched on by a setting and SIGHUP, and the wait confirms the settings were read
  // again before VERS is sent.
  server.WriteSetting("Log", "Verbose", "1");
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForOutput("Settings read again", 5000));
  {
    TClient client(server.Port());
    client.Send("VERS\r\n");
    client.ReadReply();
  }
  ASSERT_TRUE(server.WaitForOutput("> VERS", 5000)) << server.Output();
  // The NOW sent before the reload must leave no request line, which shows the lines depend on
  // Verbose.
  EXPECT_EQ(server.Output().find("> NOW"), std::string::npos) << server.Output();
  EXPECT_EQ(server.Stop(), 0);
}

int FreePort() {
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Standard output to a pipe nobody reads: with every request and reply printed, the server still
// answers thousands of requests (far more output than the pipe holds) and stops cleanly.
TEST(ServiceTest, AStalledReaderOfTheOutputNeverHoldsTheServer) {
  // The server is started by hand below so that its output goes to a pipe the test never reads;
  // this object only supplies the folders.
  TServerProcess folders;  // only its home, data and runtime folders
  const int port = FreePort();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string portText = std::to_string(port);
  const pid_t pid = ::fork();
  // The child writes both output streams into the pipe and executes the server with --verbose and
  // fixed ports. _exit(127) leaves without running the parent's destructors if exec fails.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setenv("XDG_RUNTIME_DIR", folders.RuntimeDir().c_str(), 1);
    ::execl(TALLIMO_SERVER_PATH, TALLIMO_SERVER_PATH, "--home", folders.Home().c_str(), "--no-sql",
            "--verbose", "--port", portText.c_str(), "--port2", "0", "--http-port", "0", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::unique_ptr<TClient> client;
  // Connecting is retried up to 300 times, 20 ms apart, while the server starts up; each try
  // builds a new client.
  for (int i = 0; i < 300 && !(client && client->Connected()); ++i) {
    ::usleep(20000);
    client = std::make_unique<TClient>(port);
  }
  ASSERT_TRUE(client && client->Connected());
  int answered = 0;
  // Every request and reply is printed because of --verbose, so 4000 round trips write far more
  // than the pipe holds; the loop stops at the first failed reply.
  for (int i = 0; i < 4000; ++i) {
    client->Send("NOW\r\n");
    bool ok = false;
    client->ReadReply(&ok);
    if (!ok) break;
    ++answered;
  }
  EXPECT_EQ(answered, 4000);
  ::kill(pid, SIGTERM);
  int status = -1;
  // After SIGTERM the test waits up to 200 × 50 ms for the exit. A server still running is killed,
  // which makes the status check below fail.
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50000);
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
}

TEST(ServiceTest, EveryProgramTellsItsVersion) {
  for (const std::string program : {TALLIMO_SERVER_PATH, TALLIMO_DESKTOP_PATH, TALLIMO_FSCLIENT,
                                    TALLIMO_FSLOAD, TALLIMO_DBFTOOL}) {
    std::string out;
    EXPECT_EQ(RunCommand(program + " --version", &out), 0) << program << out;
    EXPECT_NE(out.find(" 14."), std::string::npos) << program << out;
  }
}

}  // namespace
