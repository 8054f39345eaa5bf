// The reply lines and the bytes of a reply; see Reply.h.
#include "net/Reply.h"

namespace tallimo::net {

namespace {

constexpr std::string_view kStatus = "STAT";

}  // namespace

// The separator goes only between fields, so one field comes back alone, and an empty first field
// gives a line that starts with the separator, as SectionEnd uses ({"", "DATA"} gives "¦DATA").
std::string JoinFields(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) line += core::kFieldSep;
    line += field;
    first = false;
  }
  return line;
}

std::string OkLine(std::string_view milliseconds) {
  return JoinFields({kStatus, "OK", milliseconds});
}

std::string FailureLine(std::string_view where, std::string_view text) {
  std::string line = JoinFields({kStatus, where});
  line += " - ";
  line += text;
  return line;
}

std::string UnknownLine(std::string_view word) {
  // The opening quote ends the second field, so the word follows it directly and only the closing
  // quote is appended.
  std::string line = JoinFields({kStatus, "Unknown Command - \""});
  line += word;
  line += '"';
  return line;
}

std::string IncompleteLine(std::string_view line) {
  return JoinFields({kStatus, "Incomplete command after : "}) + std::string(line);
}

std::string StatusLine(std::string_view text) { return JoinFields({kStatus, text}); }

std::string SectionEnd(std::string_view keyword) { return JoinFields({"", keyword}); }

std::string ProgressBytes(std::string_view text) { return JoinFields({"PROGRESS", text}) + "\r\n"; }

// The total is written in decimal between the tags; for example, 42 gives "B¦42¦C" CR LF.
std::string BlockHeader(size_t total) { return JoinFields({"B", std::to_string(total), "C"}) + "\r\n"; }

// Each line counts two more bytes for its CR LF; for example, lines "ab" and "" give 4 + 2 = 6.
size_t BlockBytes(const std::vector<std::string>& reply) {
  size_t total = 0;
  for (const std::string& line : reply) total += line.size() + 2;
  return total;
}

std::string EncodeReply(const std::vector<std::string>& reply) {
  if (reply.empty()) return std::string();
  // A single line goes without a header; the header and its count start at two lines.
  if (reply.size() == 1) return reply.front() + "\r\n";
  const size_t total = BlockBytes(reply);
  std::string out = BlockHeader(total);
  // The bytes after the header are known exactly, so appending the lines never reallocates.
  out.reserve(out.size() + total);
  for (const std::string& line : reply) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace tallimo::net
