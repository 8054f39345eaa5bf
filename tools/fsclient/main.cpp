// fsclient: sends one request to the server and prints the reply.
//
//   fsclient [options] FIELD...          one request line, fields joined by the separator
//   fsclient [options] --block FILE      the lines of FILE ('-': standard input) as a block
//
// Exit status: 0 when the last status line of the reply starts "STAT|OK|"
// (with the separator byte), 1 when it does not or there is none, 2 for a
// usage or input error, 3 when the connection fails, breaks or times out.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/Program.h"
#include "core/Windows1252.h"
#include "fsclient/ClientCodec.h"
#include "fsclient/ClientSocket.h"

namespace tt = tallimo::tools;

namespace {

// kExitUsage also covers unreadable block files and fields that cannot be converted, since
// BuildFrame failures map to it.
constexpr int kExitOk = 0;
constexpr int kExitNotOk = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

// After the end of a fetched file seems to have arrived, wait this long for
// more bytes before believing it: a file may itself end in bytes that look
// like the reply that marks its end.
constexpr int kFileEndQuietMs = 200;
// The marker request. Its reply is a recognisable block (TIME, DATE, STAT), and it shows where
// unframed bytes sent before it end.
constexpr std::string_view kMarkerRequest = "NOW\r\n";

// Parsed command line. An empty sep means only the separator byte splits fields; an empty outPath
// means fetched file bytes are not saved.
struct TOptions {
  std::string host = "127.0.0.1";
  int port = 7522;
  std::string sep;
  std::string blockPath;  // empty: no block
  std::string outPath;
  bool raw = false;
  double timeoutSeconds = 30;
  std::vector<std::string> fields;
};

void Usage(std::FILE* to) {
  std::fputs(
      "Usage: fsclient [options] FIELD...\n"
      "  or:  fsclient [options] --block FILE|- [FIELD...]\n"
      "Sends one request to the server and prints its reply (converted to UTF-8).\n"
      "The fields are joined by the separator \xC2\xA6; it may also be typed inside a field.\n"
      "  --host HOST      server host (default 127.0.0.1)\n"
      "  --port N         server port (default 7522)\n"
      "  --sep C          C inside a field (or a block line) is also a separator\n"
      "  --block FILE     send the lines of FILE ('-' for standard input) as one block;\n"
      "                   fields given as well form the block's first line\n"
      "  --out FILE       keep the bytes of a fetched file (FILE GET) in FILE\n"
      "  --raw            write the reply bytes exactly as received\n"
      "  --timeout S      give up after S seconds (default 30)\n"
      "  --help           show this text and end\n"
      "  --version        show the version and end\n"
      "Exit status: 0 STAT|OK, 1 other or no status line, 2 usage, 3 connection failure.\n",
      to);
}

// Anything not starting with '-', a lone '-', an empty argument and everything after '--' is a
// field, so a field that starts with '-' must follow '--'. Returns false after printing the
// reason, and main then prints the usage.
bool ParseArgs(int argc, char** argv, TOptions* o) {
  // Advances i past the option's value, so the loop does not read that value again as a field.
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fsclient: %s needs a value\n", argv[i]);
      return nullptr;
    }
    return argv[++i];
  };
  bool fieldsOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (fieldsOnly || a.empty() || a[0] != '-' || a == "-") {
      o->fields.push_back(a);
      continue;
    }
    const char* v = nullptr;
    if (a == "--") {
      fieldsOnly = true;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(kExitOk);
    } else if (a == "--version") {
      std::printf("fsclient %s\n", tallimo::core::VersionText(false).c_str());
      std::exit(kExitOk);
    } else if (a == "--raw") {
      o->raw = true;
    } else if (a == "--host" || a == "--port" || a == "--sep" || a == "--block" ||
               a == "--out" || a == "--timeout") {
      if (!(v = need(i))) return false;
      char* end = nullptr;
      if (a == "--host") {
        o->host = v;
      } else if (a == "--port") {
        const long p = std::strtol(v, &end, 10);
        // Rejects an empty value, trailing text such as "80x", and ports outside 1..65535.
        if (*v == '\0' || *end != '\0' || p <= 0 || p > 65535) {
          std::fprintf(stderr, "fsclient: bad port: %s\n", v);
          return false;
        }
        o->port = static_cast<int>(p);
      } else if (a == "--sep") {
        o->sep = v;
        if (o->sep.empty()) {
          std::fprintf(stderr, "fsclient: --sep needs a character\n");
          return false;
        }
      } else if (a == "--block") {
        o->blockPath = v;
      } else if (a == "--out") {
        o->outPath = v;
      } else {
        o->timeoutSeconds = std::strtod(v, &end);
        // The negated comparison also rejects NaN. The one-day upper limit keeps the millisecond
        // count computed in Run well within range.
        if (*v == '\0' || *end != '\0' || !(o->timeoutSeconds > 0) || o->timeoutSeconds > 86400) {
          std::fprintf(stderr, "fsclient: bad timeout: %s\n", v);
          return false;
        }
      }
    } else {
      std::fprintf(stderr, "fsclient: unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (o->fields.empty() && o->blockPath.empty()) {
    std::fprintf(stderr, "fsclient: nothing to send\n");
    return false;
  }
  return true;
}

bool ReadAll(const std::string& path, std::string* text) {
  if (path == "-") {
    // Standard input is read to its end. Only a hard read error counts as failure, so empty input
    // gives empty text.
    text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Builds the request frame; *firstLine receives the command line (for the
// FILE checks). Returns false with a message printed on failure.
bool BuildFrame(const TOptions& o, std::string* frame, std::string* firstLine) {
  std::string error;
  std::vector<std::string> lines;
  // Fields given on the command line form the first line; with --block they come before the file's
  // lines, in the same block.
  if (!o.fields.empty()) {
    auto line = tt::BuildRequestLine(o.fields, o.sep, &error);
    if (!line) {
      std::fprintf(stderr, "fsclient: %s\n", error.c_str());
      return false;
    }
    lines.push_back(*line);
  }
  if (!o.blockPath.empty()) {
    std::string text;
    if (!ReadAll(o.blockPath, &text)) {
      std::fprintf(stderr, "fsclient: cannot read %s\n", o.blockPath.c_str());
      return false;
    }
    // Checked on the whole text before splitting, because a NUL inside a block line would end it
    // early at the server.
    if (text.find('\0') != std::string::npos) {
      std::fprintf(stderr, "fsclient: the block holds a NUL byte, which would end it early\n");
      return false;
    }
    for (const std::string& l : tt::SplitLines(text)) {
      // Each block line goes through the same conversion and sep splitting as a field list of one.
      auto line = tt::BuildRequestLine({l}, o.sep, &error);
      if (!line) {
        std::fprintf(stderr, "fsclient: %s\n", error.c_str());
        return false;
      }
      lines.push_back(*line);
    }
    if (lines.empty()) {
      std::fprintf(stderr, "fsclient: the block is empty\n");
      return false;
    }
  }
  // Without --block only the fields line exists and is sent as a plain line frame; with --block
  // all lines go into one counted block.
  std::optional<std::string> f = o.blockPath.empty() ? tt::EncodeLineFrame(lines[0], &error)
                                                       : tt::EncodeBlockFrame(lines, &error);
  if (!f) {
    std::fprintf(stderr, "fsclient: %s\n", error.c_str());
    return false;
  }
  *frame = std::move(*f);
  *firstLine = lines[0];  // the server's command line
  return true;
}

void WriteOut(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// Raw mode writes the exact stream bytes, with CR LF and separators included. Otherwise each line
// is converted from Windows-1252 to UTF-8 and ended by a bare newline. stdout is flushed per item
// so progress lines show as they arrive.
void ShowItem(const tt::TReplyItem& item, bool raw) {
  if (raw) {
    WriteOut(item.raw);
  } else {
    for (const std::string& l : item.lines) {
      WriteOut(tallimo::core::AnsiToUtf8(l));
      WriteOut("\n");
    }
  }
  std::fflush(stdout);
}

// True only for a block whose raw bytes, from offset 0, are one complete NOW reply.
bool IsMarkerReply(const tt::TReplyItem& item) {
  return item.kind == tt::TReplyItem::TKind::kBlock &&
         tt::FindTrailingNowReply(item.raw) == std::size_t{0};
}

// One connection with a single overall deadline shared by every connect, send and read. The
// decoder holds bytes read but not yet used, and StreamFile takes them over as file data. o_ is a
// reference, so the options must outlive the session.
class TSession {
 public:
  TSession(const TOptions& o, tt::TClock::time_point deadline) : o_(o), deadline_(deadline) {}

  bool Open(const std::string& frame) {
    return sock_.Connect(o_.host, o_.port, deadline_, &error_) &&
           sock_.SendAll(frame, deadline_, &error_);
  }
  bool Send(std::string_view bytes) { return sock_.SendAll(bytes, deadline_, &error_); }

  // Next reply item, reading as needed; false on close, timeout or error
  // (with error() set).
  bool NextItem(tt::TReplyItem* item) {
    for (;;) {
      // Items already buffered are returned before any new read.
      if (decoder_.Next(item)) return true;
      if (!ReadMore(deadline_)) return false;
    }
  }

  // Streams the bytes of a fetched file (everything before the reply to the
  // marker request) to `sink`. False on close, timeout or error.
  template <typename Sink>
  bool StreamFile(Sink&& sink, std::size_t* total) {
    // This many trailing bytes are kept back from the sink because they may be the start of the
    // marker reply.
    constexpr std::size_t kHoldBack = 160;  // more than a NOW reply
    // Bytes the decoder read past the FILE GET reply are already file data (or the marker reply),
    // so they are taken over before anything new is read.
    std::string pending = decoder_.Take(decoder_.Buffered().size());
    *total = 0;
    for (;;) {
      // When pending ends in a complete NOW reply, a short quiet read decides. Silence means those
      // bytes were the marker, and everything before the offset is file data. More data means the
      // match was inside the file itself, and streaming goes on.
      if (auto at = tt::FindTrailingNowReply(pending)) {
        // The quiet wait is 200 ms but never runs past the overall deadline; a timeout at the
        // overall deadline is also taken as the file's end.
        const auto quiet = std::min(deadline_, tt::TClock::now() +
                                                   std::chrono::milliseconds(kFileEndQuietMs));
        std::string more;
        const auto r = sock_.Receive(&more, quiet, &error_);
        if (r == tt::TClientSocket::TReadResult::kTimeout) {
          sink(std::string_view(pending).substr(0, *at));
          *total += *at;
          return true;
        }
        if (r != tt::TClientSocket::TReadResult::kData) return Broken(r);
        pending += more;
        continue;
      }
      // Only bytes beyond the last kHoldBack are written, so a NOW reply split across reads never
      // reaches the sink in part. For example, 1000 pending bytes write 840 and keep 160.
      if (pending.size() > kHoldBack) {
        const std::size_t n = pending.size() - kHoldBack;
        sink(std::string_view(pending).substr(0, n));
        *total += n;
        pending.erase(0, n);
      }
      std::string more;
      const auto r = sock_.Receive(&more, deadline_, &error_);
      // A close, timeout or error before the marker arrives leaves the file incomplete.
      if (r != tt::TClientSocket::TReadResult::kData) return Broken(r);
      pending += more;
    }
  }

  const std::string& error() const { return error_; }

 private:
  // Reads once and feeds the decoder; the bytes may still not complete an item, which NextItem
  // handles by looping.
  bool ReadMore(tt::TClock::time_point until) {
    std::string more;
    const auto r = sock_.Receive(&more, until, &error_);
    if (r != tt::TClientSocket::TReadResult::kData) return Broken(r);
    decoder_.Feed(more);
    return true;
  }
  // Sets the message only for close and timeout; for kError, Receive has already set error_.
  bool Broken(tt::TClientSocket::TReadResult r) {
    if (r == tt::TClientSocket::TReadResult::kClosed) error_ = "the server closed the connection";
    if (r == tt::TClientSocket::TReadResult::kTimeout) error_ = "timed out waiting for the reply";
    return false;
  }

  const TOptions& o_;
  tt::TClock::time_point deadline_;
  tt::TClientSocket sock_;
  tt::TReplyDecoder decoder_;
  std::string error_;
};

int Run(const TOptions& o) {
  std::string frame, command;
  if (!BuildFrame(o, &frame, &command)) return kExitUsage;
  const bool fileGet = tt::IsFileRequest(command, "GET");
  // FILE PUT of a new name is answered with nothing at all; a NOW sent right
  // behind it marks the end of whatever reply there is.
  const bool filePut = tt::IsFileRequest(command, "PUT");
  if (!o.outPath.empty() && !fileGet)
    std::fprintf(stderr, "fsclient: --out is used only with FILE GET\n");

  // For example, --timeout 1.5 gives a deadline 1500 ms from now, and every wait below shares it.
  const auto deadline = tt::TClock::now() + std::chrono::milliseconds(
                                               static_cast<long long>(o.timeoutSeconds * 1000));
  TSession s(o, deadline);
  // For FILE PUT the marker is sent right behind the request, before any reply is read.
  if (!s.Open(frame) || (filePut && !s.Send(kMarkerRequest))) {
    std::fprintf(stderr, "fsclient: %s\n", s.error().c_str());
    return kExitFailure;
  }

  tt::TReplyItem item;
  for (;;) {
    if (!s.NextItem(&item)) {
      std::fprintf(stderr, "fsclient: %s\n", s.error().c_str());
      return kExitFailure;
    }
    // Reaching the marker's reply first means the PUT got no reply of its own, which counts as not
    // OK.
    if (filePut && IsMarkerReply(item)) {
      std::fprintf(stderr, "fsclient: no reply\n");
      return kExitNotOk;
    }
    ShowItem(item, o.raw);
    // Progress lines are shown and reading continues; the first line or block ends the reply, and
    // its status decides the exit code.
    if (tt::EndsReply(item)) break;
  }
  const std::string status = tt::LastStatusLine(item);
  const bool ok = status.starts_with(tt::kStatusOkPrefix);

  if (filePut) {  // the marker's reply still follows; take it off the line
    tt::TReplyItem marker;
    // The marker reply is read and dropped. A read failure also ends this loop and leaves the exit
    // code unchanged.
    while (s.NextItem(&marker) && !IsMarkerReply(marker)) {
    }
  }

  // File bytes follow only a successful FILE GET reply. The marker is sent only now, after that
  // reply, so its own reply comes after the file.
  if (fileGet && ok) {
    if (!s.Send(kMarkerRequest)) {
      std::fprintf(stderr, "fsclient: %s\n", s.error().c_str());
      return kExitFailure;
    }
    std::FILE* out = nullptr;
    if (!o.outPath.empty()) {
      out = std::fopen(o.outPath.c_str(), "wb");
      if (!out) {
        std::fprintf(stderr, "fsclient: cannot write %s: %s\n", o.outPath.c_str(),
                     std::strerror(errno));
        return kExitFailure;
      }
    }
    bool writeFailed = false;
    std::size_t total = 0;
    const bool done = s.StreamFile(
        [&](std::string_view bytes) {
          // With --out the bytes go to the file, and with only --raw they go to standard output;
          // otherwise they are just counted.
          if (out) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) writeFailed = true;
          } else if (o.raw) {
            WriteOut(bytes);
          }
        },
        &total);
    // fclose can report a write failure that fwrite did not.
    if (out && std::fclose(out) != 0) writeFailed = true;
    std::fflush(stdout);
    // An incomplete transfer is reported ahead of a write failure; a partly written output file
    // stays in place.
    if (!done) {
      std::fprintf(stderr, "fsclient: file incomplete after %zu bytes: %s\n", total,
                   s.error().c_str());
      return kExitFailure;
    }
    if (writeFailed) {
      std::fprintf(stderr, "fsclient: cannot write %s\n", o.outPath.c_str());
      return kExitFailure;
    }
    if (!out && !o.raw)
      std::fprintf(stderr, "fsclient: %zu bytes of file data not kept (use --out FILE)\n", total);
  }
  return ok ? kExitOk : kExitNotOk;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage(stderr);
    return kExitUsage;
  }
  // Calls inside Run may throw, for example the decoder's std::runtime_error for a block header
  // above the limit; these become connection failures.
  try {
    return Run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fsclient: %s\n", e.what());
    return kExitFailure;
  }
}
