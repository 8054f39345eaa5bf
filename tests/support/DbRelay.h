// A TCP relay on a free port of 127.0.0.1 to the Firebird server on 127.0.0.1:3050, run by one
// thread of the test. It can hold the traffic (nothing passes either way, as with a server that
// stopped answering) and reset every relayed connection (as a server restart does): nothing
// else on the machine is stopped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace tallimo::test {

class TDbRelay {
 public:
  TDbRelay() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)!::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)!::listen(listen_, 64);
    (void)!::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    (void)!::pipe(wake_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TDbRelay() {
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
  TDbRelay(const TDbRelay&) = delete;
  TDbRelay& operator=(const TDbRelay&) = delete;

  int Port() const { return port_; }
  // Resets every relayed connection; new ones are relayed.
  void DropAll() {
    drop_ = true;
    Wake();
    while (drop_) std::this_thread::yield();
  }
  // While held, no byte passes either way on any connection, old or new (new ones are accepted).
  void Hold(bool on) {
    held_ = on;
    Wake();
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
    std::vector<char> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (!held_) {
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[1].revents) {
        (void)!::read(wake_[0], buf.data(), buf.size());
        if (drop_) {
          for (auto& [a, b] : pairs_) {
            Reset(a);
            Reset(b);
          }
          pairs_.clear();
          drop_ = false;
        }
        continue;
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
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0 || ::send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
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
  std::atomic<bool> stop_{false}, drop_{false}, held_{false};
  std::vector<std::pair<int, int>> pairs_;  // client side, server side
  std::thread thread_;
};

}  // namespace tallimo::test
