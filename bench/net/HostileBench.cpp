// net_hostile_bench: runs the hostile clients against a running server and reports, per run, what
// the server did, how much its resident memory grew at most (VmHWM, reset before each run), what
// it held afterwards, and how long another client waited for NOW meanwhile.
//
//   net_hostile_bench PORT SERVER_PID DATA_FOLDER
//
// Reports figures only; never fails on them. Linux only (/proc).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The separator placed between the fields of every request below; Outcome prints it as '|' so that
// a reply line stays readable.
const std::string S = "\xA6";

// Set once by main before any run; Connect and the /proc readers use them.
int g_port = 0;
int g_pid = 0;

// Opens a blocking TCP connection to the server's port on loopback and returns its descriptor, or
// -1 when the connection is refused.
int Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads /proc/<pid>/status one word at a time; a word equal to the field plus ':' is followed by
// its figure in kB. Returns -1 when the field or the file is absent, for example after the server
// has exited.
long StatusKb(const char* field) {
  std::ifstream in("/proc/" + std::to_string(g_pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == std::string(field) + ":") {
      in >> value;
      return value;
    }
    // Skips the rest of the line, so that only the first word of each line is compared as a key.
    std::getline(in, key);
  }
  return value;
}

// Resets the server's VmHWM, so that the peak read after a run belongs to that run alone.
void ResetPeak() { std::ofstream("/proc/" + std::to_string(g_pid) + "/clear_refs") << "5"; }

// Sends up to total bytes made of piece (after head) without reading, for at most seconds;
// stops when the server closes. Returns the bytes the server took.
size_t Push(int fd, const std::string& head, const std::string& piece, size_t total,
            double seconds) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  // The chunk is the head followed by whole pieces up to at least 1 MiB, so each send offers a
  // large buffer; an empty head with 4096-byte pieces gives 256 pieces, exactly 1 MiB.
  std::string chunk = head;
  while (chunk.size() < (1 << 20)) chunk += piece;
  size_t sent = 0;
  size_t offset = 0;
  while (sent < total && Clock::now() < until) {
    // The rest of the chunk, capped at what is left of total; 200 MiB in 1 MiB chunks takes 200
    // full chunks.
    const size_t want = std::min(chunk.size() - offset, total - sent);
    const ssize_t n = ::send(fd, chunk.data() + offset, want, MSG_NOSIGNAL);
    if (n < 0) {
      // The socket buffer is full because the server is not reading; wait up to 50 ms for room,
      // then retry until the deadline.
      if (errno == EAGAIN) {
        pollfd p {fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      break;  // closed by the server
    }
    sent += static_cast<size_t>(n);
    offset += static_cast<size_t>(n);
    if (offset >= chunk.size()) {  // the head once, then the piece over and over
      // Dropping the head sends it only once. With head "NOW" and 4096-byte pieces, 3 + 256×4096
      // bytes become exactly 1 MiB after the erase, so the loop below adds nothing.
      chunk.erase(0, head.size());
      while (chunk.size() < (1 << 20)) chunk += piece;
      offset = 0;
    }
  }
  // Counts the bytes the kernel accepted, including the head.
  return sent;
}

// The first line the server sent, or what became of the connection.
std::string Outcome(int fd, int waitMs) {
  std::string got;
  char buf[4096];
  const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
  while (Clock::now() < until) {
    pollfd p {fd, POLLIN, 0};
    // Polls in 50 ms steps, so the deadline is checked at least that often.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error; any text already received is still
    // reported.
    if (n <= 0) {
      if (got.empty()) return n == 0 ? "closed" : "reset";
      break;
    }
    got.append(buf, static_cast<size_t>(n));
    if (got.find("\r\n") != std::string::npos) break;
  }
  // Nothing arrived within waitMs while the connection stayed open.
  if (got.empty()) return "no reply yet";
  const size_t end = got.find("\r\n");
  // When no CRLF arrived, find gives npos and the whole text is kept.
  std::string line = got.substr(0, end);
  for (char& c : line) {
    if (c == '\xA6') c = '|';
  }
  return line.size() > 90 ? line.substr(0, 90) + "..." : line;
}

// Another client asking NOW over and over while a hostile run goes on.
class TProbe {
 public:
  // The thread starts in the constructor; thread_ is declared last, so the flags and worst_ms_ are
  // initialised before Run reads them.
  TProbe() : thread_([this] { Run(); }) {}
  ~TProbe() { Stop(); }
  // The flag is only checked between requests, so this can wait for an answer up to the 30 s
  // receive timeout. The result is 0 when the probe never connected.
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return worst_ms_;
  }
  long Answers() const { return answers_; }

 private:
  void Run() {
    const int fd = Connect();
    if (fd < 0) return;
    // A receive timeout makes recv fail on a stalled server instead of blocking the join forever.
    timeval tv {30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (!stop_) {
      const auto start = Clock::now();
      if (::send(fd, "NOW\r\n", 5, MSG_NOSIGNAL) != 5) break;
      std::string got;
      // The find comes first, so compare runs only once got holds at least the seven bytes of that
      // marker.
      while (got.find("STAT" + S + "OK") == std::string::npos ||
             got.compare(got.size() - 2, 2, "\r\n") != 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          // A lost answer is recorded as 1e9 ms, so it dominates the worst figure.
          worst_ms_ = 1e9;
          ::close(fd);
          return;
        }
        got.append(buf, static_cast<size_t>(n));
      }
      ++answers_;
      worst_ms_ = std::max(
          worst_ms_, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // A 20 ms pause between requests keeps the probe from being a load itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> answers_{0};
  // Plain double, written only by the probe thread and read in Stop after the join.
  double worst_ms_ = 0;
  std::thread thread_;
};

struct TRun {
  const char* name;
  std::function<std::string()> attack;  // returns what the server did
};

// Rounds to whole MiB: 3,500,000 bytes is 3.34 and prints "3 MiB".
std::string Mib(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: net_hostile_bench PORT SERVER_PID DATA_FOLDER\n");
    return 2;
  }
  g_port = std::atoi(argv[1]);
  g_pid = std::atoi(argv[2]);
  const std::string data = argv[3];
  {
    // 4 MiB file in the server's data folder, requested by the FILE GET run.
    std::ofstream big(data + "/Big.bin", std::ios::binary);
    big << std::string(4 << 20, 'F');
  }

  const std::vector<TRun> runs = {
      {"endless line, 200 MiB", [] {
         const int fd = Connect();
         // 200 MiB of 'A' with no line end, for at most 20 s.
         const size_t sent = Push(fd, "", std::string(4096, 'A'), size_t{200} << 20, 20);
         const std::string what = Outcome(fd, 2000) + " (server took " + Mib(sent) + ")";
         ::close(fd);
         return what;
       }},
      {"header announcing 2^31 bytes", [] {
         const int fd = Connect();
         // A header announcing 2147483647 bytes, followed by up to 64 MiB of body.
         const size_t sent = Push(fd, "B" + S + "2147483647" + S + "C\r\n",
                                  std::string(4096, 'x'), size_t{64} << 20, 20);
         const std::string what = Outcome(fd, 2000) + " (server took " + Mib(sent) + ")";
         ::close(fd);
         return what;
       }},
      {"NOW + 512 MiB of separators", [] {
         const int fd = Connect();
         const size_t sent = Push(fd, "NOW", std::string(4096, '\xA6'), size_t{512} << 20, 20);
         const std::string what = Outcome(fd, 2000) + " (server took " + Mib(sent) + ")";
         ::close(fd);
         return what;
       }},
      {"block of 64 MiB of line feeds", [] {
         const int fd = Connect();
         // A block announcing exactly 64 MiB, with that many line feeds sent.
         const size_t sent = Push(fd, "B" + S + std::to_string(64 << 20) + S + "C\r\n",
                                  std::string(4096, '\n'), size_t{64} << 20, 20);
         const std::string what = Outcome(fd, 2000) + " (server took " + Mib(sent) + ")";
         ::close(fd);
         return what;
       }},
      {"block of 16 MB of line feeds", [] {
         const int fd = Connect();
         const size_t n = 16000000;
         // The head is 19 bytes, so total n+20 sends it and n+1 line feeds; the 5 s wait leaves
         // time for the whole block.
         const size_t sent = Push(fd, "B" + S + std::to_string(n) + S + "C\r\nNOW\r\n",
                                  std::string(4096, '\n'), n + 20, 20);
         const std::string what = Outcome(fd, 5000) + " (server took " + Mib(sent) + ")";
         ::close(fd);
         return what;
       }},
      {"HELP, never reading, 5 s", [] {
         const int fd = Connect();
         // Each request is 6 bytes, so sent/6 is the number of requests the kernel accepted in 5
         // s.
         const size_t sent = Push(fd, "", "HELP\r\n", size_t{1} << 30, 5);
         ::close(fd);
         return "the kernel took " + std::to_string(sent / 6) + " requests; the server paused";
       }},
      {"25,000 FILE GET, never reading", [] {
         const int fd = Connect();
         const std::string one = "FILE" + S + "GET" + S + "Big.bin\r\n";
         const size_t sent = Push(fd, "", one, one.size() * 25000, 5);
         char path[64];
         std::snprintf(path, sizeof path, "/proc/%d/fd", g_pid);
         std::string count = "?";
         // Counts the server's open descriptors as the lines that ls prints for /proc/<pid>/fd;
         // "?" when popen fails.
         if (FILE* p = ::popen(("ls " + std::string(path) + " | wc -l").c_str(), "r")) {
           char line[32] = {};
           if (std::fgets(line, sizeof line, p) != nullptr) count = std::to_string(std::atoi(line));
           ::pclose(p);
         }
         ::close(fd);
         return "took " + std::to_string(sent / one.size()) + " requests; server descriptors " + count;
       }},
      {"100,000 NOW in one write, then close", [] {
         const int fd = Connect();
         // 100,000 × 5 bytes, 500,000 bytes, handed to one Push.
         const std::string burst = [] {
           std::string b;
           for (int i = 0; i < 100000; ++i) b += "NOW\r\n";
           return b;
         }();
         Push(fd, "", burst, burst.size(), 10);
         ::close(fd);
         // Gives the server a second with the burst before the measurements are taken.
         std::this_thread::sleep_for(std::chrono::seconds(1));
         return std::string("sent and closed");
       }},
      {"1,000 connects beyond the 200 slots", [] {
         std::vector<int> held;
         // 199 held connections plus the probe's one fill the 200 slots.
         for (int i = 0; i < 199; ++i) held.push_back(Connect());  // the probe has one slot
         int refused = 0;
         for (int i = 0; i < 1000; ++i) {
           const int fd = Connect();
           if (fd < 0) continue;
           refused += Outcome(fd, 2000).find("Server full") != std::string::npos ? 1 : 0;
           ::close(fd);
         }
         for (int fd : held) ::close(fd);
         return std::to_string(refused) + " told the server is full";
       }},
  };

  std::printf("%-38s %9s %9s %9s  %s\n", "hostile run", "peak+MiB", "after MiB", "NOW ms",
              "what the server did");
  for (const TRun& run : runs) {
    // Read before the reset, so peak minus before is the growth over this baseline.
    const long before = StatusKb("VmRSS");
    ResetPeak();
    TProbe probe;
    // Lets the probe connect and answer before the attack starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string what = run.attack();
    // Keeps the probe measuring for a while after the attack.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double worst = probe.Stop();
    const long peak = StatusKb("VmHWM");
    const long after = StatusKb("VmRSS");
    // kB to MiB: before 20480 kB with a peak of 71680 kB prints 50.0.
    std::printf("%-38s %9.1f %9.1f %9.1f  %s\n", run.name, static_cast<double>(peak - before) / 1024.0,
                static_cast<double>(after) / 1024.0, worst, what.c_str());
    std::fflush(stdout);
  }
  return 0;
}
