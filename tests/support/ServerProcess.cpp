// See ServerProcess.h.
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace tallimo::test {

namespace fs = std::filesystem;

// Lays out home, data and run folders under one temporary root; the alias file in home points
// POSPATH at the data folder, with a trailing slash and CRLF line ends.
TServerProcess::TServerProcess() : root_(std::make_unique<TTempDir>()) {
  home_ = root_->File("home");
  data_ = root_->File("data/");
  run_ = root_->File("run");
  fs::create_directories(run_);
  fs::permissions(run_, fs::perms::owner_all);  // as a runtime folder must be
  fs::create_directories(home_);
  fs::create_directories(data_);
  std::ofstream(home_ + "/DbfAlias.cfg", std::ios::binary)
      << "[Alias]\r\nPOSPATH=" << data_ << "\r\n";
  const char* windows = std::getenv("TALLIMO_TEST_WINDOWS");
  // Only the exact value "1" turns windows on.
  windows_ = windows != nullptr && std::strcmp(windows, "1") == 0;
}

TServerProcess::~TServerProcess() { Stop(); }

bool TServerProcess::Start(const std::vector<std::string>& extra) {
  // Started again after it ended: the output so far stays, the listening line looked for is the
  // new one.
  const size_t from = Output().size();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  // With windows the program with windows; the program tallimo never opens one.
  const bool desktop = windows_ || !display_.empty();
  std::string program = desktop ? TALLIMO_DESKTOP_PATH : TALLIMO_SERVER_PATH;
  if (!program_.empty()) program = program_;
  // Port 0 lets the server choose free ports; the chosen ones are read back from its listening
  // line.
  std::vector<std::string> args = {program, "--home", home_, "--port", "0", "--port2", "0",
                                   "--http-port", "0"};
  if (!windows_ && display_.empty()) args.push_back("--headless");
  if (!with_sql) args.push_back("--no-sql");
  args.insert(args.end(), extra.begin(), extra.end());
  // The environment is made before the fork: the child only calls exec.
  std::vector<std::string> env;
  // Inherited XDG_RUNTIME_DIR and QT_QPA_PLATFORM are always dropped, and DISPLAY only when a
  // display is set, so the values added below are the only ones.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
    if (!display_.empty() && entry.rfind("DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + run_);
  if (windows_) env.push_back("QT_QPA_PLATFORM=offscreen");
  env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  std::vector<char*> envp;
  // The pointers refer into env and args, which are not changed again before execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // In the child, stdout and stderr both go into the pipe; exit code 127 means execve failed.
  if (pid_ == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  out_fd_ = pipefd[0];
  // Drain the output for the whole run, so that the server never blocks on a full pipe.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(mutex_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
  // Polls every 20 ms for up to 30 s; a timeout returns false with the child left running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = Output();
    const size_t at = out.find("Tallimo listening on ports ", from);
    if (at != std::string::npos &&
        std::sscanf(out.c_str() + at, "Tallimo listening on ports %d and %d", &port_, &port2_) == 2) {
      return true;
    }
    int status = 0;
    // A child that ends before printing the line (such as exit 127 above) is reaped here and its
    // exit code kept.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sends SIGTERM and waits up to 20 s; a child still running then gets SIGKILL and Stop returns -1,
// otherwise its exit code.
int TServerProcess::Stop() {
  int result = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    result = WaitForExit(20000);
    if (result == -2) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      result = -1;
    }
  }
  // The reader ends when the pipe's write side closes, so this join follows the child's exit.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  return result;
}

void TServerProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void TServerProcess::WriteSetting(const std::string& section, const std::string& key,
                                  const std::string& value) {
  // Appends a new section header on every call, in CRLF lines, so settings for one section may
  // appear under several headers.
  std::ofstream(home_ + "/tallimo.ini", std::ios::binary | std::ios::app)
      << "[" << section << "]\r\n" << key << "=" << value << "\r\n";
}

// Returns the exit code, -1 if the child ended by a signal, -2 on timeout; with no child, the last
// stored status.
int TServerProcess::WaitForExit(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

bool TServerProcess::WaitForOutput(const std::string& text, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits up to 5 s and reads the number after the last such line, so a restarted server's port
// wins; 0 if none appeared.
int TServerProcess::HttpPort() {
  const std::string line = "Tallimo HTTP on port ";
  if (!WaitForOutput(line, 5000)) return 0;
  const std::string out = Output();
  return std::atoi(out.c_str() + out.rfind(line) + line.size());
}

std::string TServerProcess::Output() {
  std::lock_guard<std::mutex> hold(mutex_);
  return output_;
}

// ---- TClient ----------------------------------------------------------------------------------

TClient::TClient(int port, const std::string& from, const std::string& to) {
  // On a failed bind or connect fd_ is left at -1, and later calls act on that value.
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // A receive timeout makes reads fail instead of hanging a test.
  SetTimeout(15000);
}

TClient::~TClient() {
  if (fd_ >= 0) ::close(fd_);
}

void TClient::SetTimeout(int ms) {
  timeval tv {};
  // 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Loops over partial sends and retries on EINTR; any other error or a zero send ends it silently.
void TClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Non-blocking: stops when the socket buffer is full or on error and returns how many bytes went
// out.
size_t TClient::SendSome(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void TClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

int TClient::LocalPort() const {
  sockaddr_in addr {};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// Reads until end of stream, after whatever was already buffered; a reset also ends it, while
// other errors, including the receive timeout, return false and keep the buffer.
bool TClient::ReadUntilClose(std::string* bytes) {
  for (;;) {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset after everything was sent also ends the stream.
      if (errno != ECONNRESET) return false;
      break;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
  *bytes = std::move(buffer_);
  buffer_.clear();
  return true;
}

// One receive into buffer_; false on close, error or timeout.
bool TClient::Fill() {
  char buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);  // a signal (e.g. a test's child ending) is no failure
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// Returns the text before the first CRLF and drops the CRLF; bytes after it stay buffered for the
// next read.
std::string TClient::ReadLine(bool* ok) {
  size_t at;
  while ((at = buffer_.find("\r\n")) == std::string::npos) {
    if (!Fill()) {
      if (ok) *ok = false;
      return std::string();
    }
  }
  std::string line = buffer_.substr(0, at);
  buffer_.erase(0, at + 2);
  if (ok) *ok = true;
  return line;
}

// Can return fewer bytes if the connection ends or times out first.
std::string TClient::ReadExactly(size_t count) {
  while (buffer_.size() < count) {
    if (!Fill()) break;
  }
  const size_t n = std::min(count, buffer_.size());
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::vector<std::string> TClient::ReadReply(bool* ok) {
  bool good = false;
  const std::string first = ReadLine(&good);
  if (ok) *ok = good;
  if (!good) return {};
  // A first line not starting with "B" and 0xA6 is the whole reply.
  if (first.rfind("B\xA6", 0) != 0) return {first};
  const size_t second = first.find('\xA6', 2);
  // The header is B, 0xA6, a byte count, 0xA6, C: for "B¦10¦C" and payload "one\r\ntwo\r\n" the
  // reply is "one" and "two".
  const size_t count = std::stoul(first.substr(2, second - 2));
  const std::string payload = ReadExactly(count);
  if (payload.size() != count || first.substr(second) != "\xA6" "C") {
    if (ok) *ok = false;
    return {};
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < payload.size()) {
    const size_t end = payload.find("\r\n", start);
    lines.push_back(payload.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// True only if nothing is buffered and nothing arrives within ms; a closed peer counts as
// readable.
bool TClient::Silent(int ms) {
  if (!buffer_.empty()) return false;
  pollfd p {fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

void TClient::Reset() {
  // Linger with zero time makes close send a reset instead of a normal close.
  linger l {1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tallimo::test
