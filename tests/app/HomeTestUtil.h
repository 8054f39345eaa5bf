// Helpers of the tests of a home's care over the real program: running it to its end, asking a
// server, reading what a home holds.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerProcess.h"

namespace tallimo::test {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "a¦b" from "a|b".
inline std::string Bars(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\xA6';
    else out += c;
  }
  return out;
}

// A run of the program in a child process; its output (standard output and error) in a file.
class TRun {
 public:
  explicit TRun(const std::vector<std::string>& args) {
    char tmpl[] = "/tmp/tallimo-run-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    out_ = tmpl;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~TRun() {
    Kill();
    ::unlink(out_.c_str());
  }
  // Waits for the end; the exit status (-1 when killed by a signal).
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  std::string Output() const { return Slurp(out_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_;
};

// Runs the program to its end: its exit status, its output in `output`.
inline int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> full = {TALLIMO_SERVER_PATH};
  full.insert(full.end(), args.begin(), args.end());
  TRun run(full);
  const int status = run.Wait();
  if (output) *output = run.Output();
  return status;
}

// The reply to one request (lines joined by CR LF); a request of several lines goes as a block.
inline std::string AskServer(int port, const std::string& request) {
  TClient client(port);
  if (!client.Connected()) return "no connection";
  const std::string req = Bars(request);
  if (std::count(req.begin(), req.end(), '\n') < 2)
    client.Send(req);
  else
    client.Send(Bars("B|") + std::to_string(req.size()) + Bars("|C\r\n") + req);
  std::string got;
  for (const std::string& line : client.ReadReply()) got += line + "\r\n";
  return got;
}

// A reply without its status line (whose milliseconds differ from run to run).
inline std::string WithoutStatus(const std::string& reply) {
  const size_t at = reply.rfind(Bars("STAT|OK|"));
  return at == std::string::npos ? "failed: " + reply : reply.substr(0, at);
}

// The rows of every SQL table of the shop, as DBF READ lists them.
inline std::string SqlContents(int port) {
  std::string all;
  for (const char* table : {"TRACKER", "TRACKLOG", "POSHEAD", "LAYBYHED", "STORLIST", "STOCK_", "PLU__",
                            "TRACKERCHANGELOG"})
    all += WithoutStatus(AskServer(port, std::string("DBF|READ|") + table + "\r\n"));
  return all;
}

// Every file of a folder (not its sub-folders) with its bytes.
inline std::vector<std::pair<std::string, std::string>> FolderFiles(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.is_regular_file()) files.emplace_back(e.path().filename().string(), Slurp(e.path().string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A new temporary home for a server process (with its own runtime folder), as --init-demo makes it.
inline void MakeDemoHome(const std::string& home) {
  std::string out;
  if (RunProgram({"--home", home, "--init-demo"}, &out) != 0) throw std::runtime_error(out);
}

}  // namespace tallimo::test
