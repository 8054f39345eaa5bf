// Runs the real tallimo binary as a child process on free ports, in a temporary home whose alias
// file names a temporary data folder, reads the ports from its listening line and talks to it
// over real TCP connections. The one way the tests and benchmarks start a server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace tallimo::test {

class TServerProcess {
 public:
  TServerProcess();  // creates the home and data folders
  ~TServerProcess();  // stops the server and removes the folders made here

  // Starts the server with --home, --headless, --no-sql (unless with_sql), --port 0, --port2 0
  // and extra; waits for its listening line. False when it ended (see ExitStatus) or did not
  // listen within 30 seconds. The server's runtime folder (XDG_RUNTIME_DIR, where its
  // single-instance lock lives) is one of its own unless SetRuntimeDir names another.
  bool Start(const std::vector<std::string>& extra = {});
  bool with_sql = false;  // connect to the database named by the home's settings
  // Before Start: another runtime folder or home folder (e.g. another server's, to be refused).
  void SetRuntimeDir(const std::string& dir) { run_ = dir; }
  void SetHome(const std::string& dir) { home_ = dir; }
  // Before Start: with windows (offscreen platform) instead of --headless. The default is
  // windows when the environment has TALLIMO_TEST_WINDOWS=1, so that the same tests run both
  // ways.
  void SetWindows(bool on) { windows_ = on; }
  // Before Start: no --headless and no Qt platform named, DISPLAY set to display.
  void SetDisplay(const std::string& display) { display_ = display; }
  bool Windows() const { return windows_; }
  // Before Start: another build of the server program (a benchmark's build before a change).
  void SetProgram(const std::string& path) { program_ = path; }
  // Before Start: "NAME=value" entries added to the server's environment.
  void SetEnvironment(std::vector<std::string> entries) { extraEnv_ = std::move(entries); }
  // SIGTERM, then waits up to 20 seconds (then SIGKILL); returns the exit status (-1 when it did
  // not end normally or had to be killed).
  int Stop();
  // Waits up to ms milliseconds for the server to end by itself; its exit status, or -2 when it
  // is still running.
  int WaitForExit(int ms);

  // Sends a signal to the running server (SIGSTOP and SIGCONT hold it still while clients queue
  // their bytes, so that what it finds at its next turn does not depend on timing).
  void Signal(int sig);
  pid_t Pid() const { return pid_; }
  // Writes "[section] key=value" into the home folder's settings file (before Start).
  void WriteSetting(const std::string& section, const std::string& key, const std::string& value);

  int Port() const { return port_; }
  int Port2() const { return port2_; }
  // The port of the HTTP endpoint (from its line of the output; 0 when it has none).
  int HttpPort();
  const std::string& Home() const { return home_; }
  const std::string& RuntimeDir() const { return run_; }
  int ExitStatus() const { return exit_status_; }
  const std::string& DataDir() const { return data_; }  // ends with "/"
  std::string Output();  // standard output and error so far
  // Waits up to ms milliseconds for text to appear in the output.
  bool WaitForOutput(const std::string& text, int ms);

 private:
  std::unique_ptr<TTempDir> root_;  // the temporary home, data and runtime folders
  std::string home_, data_, run_;
  bool windows_ = false;
  std::string display_;
  std::string program_;  // empty: the build's own
  std::vector<std::string> extraEnv_;
  pid_t pid_ = -1;
  int exit_status_ = -1;  // once the process has been reaped
  int out_fd_ = -1;
  int port_ = 0, port2_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

// A blocking TCP client with a receive time-out.
class TClient {
 public:
  // from: the local address to connect from (127.0.0.1 when empty; any 127.x.y.z works);
  // to: the server's IPv4 address.
  explicit TClient(int port, const std::string& from = "", const std::string& to = "127.0.0.1");
  ~TClient();
  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Sends what the kernel takes without waiting; returns the bytes taken.
  size_t SendSome(const std::string& bytes);
  void ShutdownWrite();  // half-close: end-of-file to the server, reading goes on
  int LocalPort() const;
  // Everything until the server closes the connection (true) or the time-out (false).
  bool ReadUntilClose(std::string* bytes);
  // One reply: a single line, or the lines of a block (header read and checked). Empty vector
  // with ok false on time-out or close.
  std::vector<std::string> ReadReply(bool* ok = nullptr);
  std::string ReadLine(bool* ok = nullptr);    // up to CR LF, without it
  std::string ReadExactly(size_t count);       // fewer bytes on time-out or close
  // True when nothing arrives within ms milliseconds.
  bool Silent(int ms);
  void Reset();  // closes with a reset (linger 0)
  void SetTimeout(int ms);

 private:
  bool Fill();  // reads more bytes into buffer_; false on time-out or close
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tallimo::test
