/*
 * Turns client requests into the wire form of a line protocol and splits replies back into items.
 * Fields are joined with the separator byte 0xA6, the text is converted from UTF-8 to
 * Windows-1252, and the result is framed either as one CR LF line or as a block whose header
 * "B¦<bytes>¦C" gives the payload length. TReplyDecoder holds received bytes in buffer_, and Next
 * takes one complete line or block at a time, leaving partial data for a later call. The remaining
 * helpers read status lines, recognise FILE requests and find a NOW reply at the end of a captured
 * stream.
 */
#include "fsclient/ClientCodec.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "core/TextHelpers.h"
#include "core/Windows1252.h"

namespace tallimo::tools {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not a valid, shortest-form sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t* cp) {
  // The lead byte gives the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
  // 11110xxx four; anything else, such as a stray continuation byte, is invalid.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  char32_t value;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    value = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    // Each following byte must be 10xxxxxx and adds six bits.
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // kMin is indexed by length and rejects overlong forms: C0 80 decodes to 0, which is below 0x80,
  // so it is refused. Code points above 0x10FFFF and UTF-16 surrogates are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMin[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a view built from the literal alone would stop
  // before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// Valid UTF-8 sequences are mapped to Windows-1252, and a byte that does not start one is copied
// unchanged, so text that is already converted passes through. For example, "caf\xE9" keeps its
// 0xE9, a three-byte lead with no room for the rest. Returns nullopt when a decoded character has
// no Windows-1252 byte.
std::optional<std::string> Utf8ToCp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) {  // not UTF-8 here: a Windows-1252 byte already
      out.push_back(text[i]);
      ++i;
      continue;
    }
    i += len;
    // A negative result means the code point has no Windows-1252 byte.
    const int byte = core::UnicodeToCp1252(cp);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

// Fields are joined with the separator written as UTF-8, and when sep is given, every occurrence
// of it inside a field is replaced by the separator: fields {"A|B", "C"} with sep "|" give A¦B¦C.
// error must be non-null, since it is written when conversion fails.
std::optional<std::string> BuildRequestLine(const std::vector<std::string>& fields,
                                            std::string_view sep, std::string* error) {
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += "\xC2\xA6";  // the separator, as UTF-8
    std::string_view f = fields[i];
    if (sep.empty()) {
      joined += f;
      continue;
    }
    for (std::size_t pos = 0;;) {
      const std::size_t hit = f.find(sep, pos);
      if (hit == std::string_view::npos) {
        joined += f.substr(pos);
        break;
      }
      joined += f.substr(pos, hit - pos);
      joined += "\xC2\xA6";
      // Resumes after the matched sep, so its characters are not searched again.
      pos = hit + sep.size();
    }
  }
  auto line = Utf8ToCp1252(joined);
  if (!line) *error = "the request holds a character that Windows-1252 cannot carry";
  return line;
}

// A single request line must not contain CR, LF or NUL, which would split or end it, and must not
// look like a block header; otherwise CR LF is appended.
std::optional<std::string> EncodeLineFrame(std::string_view line, std::string* error) {
  if (HasLineBreakOrNul(line)) {
    *error = "a request line may not hold CR, LF or NUL; send several lines as a block";
    return std::nullopt;
  }
  // line is already Windows-1252 here, so the separator is the single byte 0xA6.
  if (line.starts_with("B\xA6")) {
    *error = "a request line beginning with B\xC2\xA6 would be read as a block header";
    return std::nullopt;
  }
  std::string frame(line);
  frame += kCrLf;
  return frame;
}

// Each line gets CR LF, and the header counts the payload bytes: lines {"AB"} give the payload
// "AB\r\n" and the header "B¦4¦C" plus CR LF. An empty list gives a header with 0 and no payload.
std::optional<std::string> EncodeBlockFrame(const std::vector<std::string>& lines,
                                            std::string* error) {
  std::string payload;
  for (const std::string& l : lines) {
    if (HasLineBreakOrNul(l)) {
      *error = "a block line may not hold CR, LF or NUL";
      return std::nullopt;
    }
    payload += l;
    payload += kCrLf;
  }
  // The literal is split after \xA6 because a hex escape takes every following hex digit, and
  // "\xA6C" would be read as a single escape.
  std::string frame = "B\xA6" + std::to_string(payload.size()) + "\xA6" "C\r\n";
  frame += payload;
  return frame;
}

// CR, LF and CR LF each end a line, text after the last break is a line of its own, and a final
// break adds no empty line: "a\r\nb\n\nc" gives a, b, "" and c.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Accepts "B¦", one to 18 digits and a separator; anything after that separator is ignored.
// Eighteen digits stay below 10^18, so n cannot overflow a 64-bit size_t.
std::optional<std::size_t> ParseBlockHeader(std::string_view line) {
  if (!line.starts_with("B\xA6")) return std::nullopt;
  const std::size_t end = line.find(kSeparator, 2);
  if (end == std::string_view::npos || end == 2 || end - 2 > 18) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 2; i < end; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(line[i] - '0');
  }
  return n;
}

// Needs a whole line in the buffer, and for a block the whole payload too; otherwise it returns
// false and consumes nothing, so the caller adds bytes and calls again. A block longer than
// kMaxBlockBytes throws before the payload is waited for.
bool TReplyDecoder::Next(TReplyItem* item) {
  const std::size_t lf = buffer_.find('\n');
  if (lf == std::string::npos) return false;
  std::string_view line(buffer_.data(), lf);
  // Line ends may be LF or CR LF.
  if (line.ends_with('\r')) line.remove_suffix(1);

  TReplyItem out;
  std::size_t used = lf + 1;
  if (auto n = ParseBlockHeader(line)) {
    if (*n > kMaxBlockBytes) throw std::runtime_error("reply block too large");
    if (buffer_.size() - used < *n) return false;
    std::string_view payload(buffer_.data() + used, *n);
    // The server ends every block line with CR LF; split there only, so a
    // lone CR inside a line stays part of it.
    for (std::size_t start = 0; start < payload.size();) {
      std::size_t brk = payload.find(kCrLf, start);
      if (brk == std::string_view::npos) {
        // A last piece without CR LF is still taken as a line.
        out.lines.emplace_back(payload.substr(start));
        break;
      }
      out.lines.emplace_back(payload.substr(start, brk - start));
      start = brk + 2;
    }
    out.kind = TReplyItem::TKind::kBlock;
    used += *n;
  } else {
    // A plain line counts as progress if it starts with kProgressPrefix.
    out.kind = line.starts_with(kProgressPrefix) ? TReplyItem::TKind::kProgress
                                                 : TReplyItem::TKind::kLine;
    out.lines.emplace_back(line);
  }
  // raw keeps the exact bytes consumed, with the header, payload and line ends included.
  out.raw = buffer_.substr(0, used);
  buffer_.erase(0, used);
  *item = std::move(out);
  return true;
}

// Removes and returns up to n raw bytes, fewer when the buffer holds less.
std::string TReplyDecoder::Take(std::size_t n) {
  n = std::min(n, buffer_.size());
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

// Searches from the last line back, so the latest status line wins; returns an empty string when
// no line starts with kStatusPrefix.
std::string LastStatusLine(const TReplyItem& item) {
  for (auto it = item.lines.rbegin(); it != item.lines.rend(); ++it)
    if (it->starts_with(kStatusPrefix)) return *it;
  return {};
}

// The first two separator-delimited fields are trimmed and upper-cased, so "file¦ get ¦x" matches
// verb "GET"; verb itself is not upper-cased and must be given in capitals. Without a second
// separator, the whole rest is the second field.
bool IsFileRequest(std::string_view line, std::string_view verb) {
  line = core::TrimBlank(line);
  const std::size_t s1 = line.find(kSeparator);
  if (s1 == std::string_view::npos) return false;
  if (core::UpperCase(core::TrimBlank(line.substr(0, s1))) != "FILE") return false;
  std::string_view rest = line.substr(s1 + 1);
  const std::size_t s2 = rest.find(kSeparator);
  return core::UpperCase(core::TrimBlank(rest.substr(0, s2))) == verb;
}

// The stream must end with CR LF. Scanning backwards over the last 160 bytes, a "B¦" header is
// accepted only if its line ends in CR LF, its count equals exactly the bytes after it, and that
// payload is three lines starting with TIME¦, DATE¦ and the status prefix; the offset of that
// header is returned.
std::optional<std::size_t> FindTrailingNowReply(std::string_view stream) {
  if (!stream.ends_with(kCrLf)) return std::nullopt;
  // A NOW reply is well under 100 bytes; look for its header near the end.
  constexpr std::size_t kWindow = 160;
  const std::size_t from = stream.size() > kWindow ? stream.size() - kWindow : 0;
  // The first position tried is size minus 3, and the last is from.
  for (std::size_t p = stream.size() - 2; p-- > from;) {
    if (stream[p] != 'B' || stream[p + 1] != kSeparator) continue;
    std::string_view tail = stream.substr(p);
    const std::size_t lf = tail.find('\n');
    // Every tail holds an LF because the stream ends with CR LF; the header line must end in CR.
    if (lf == 0 || tail[lf - 1] != '\r') continue;
    auto n = ParseBlockHeader(tail.substr(0, lf - 1));
    // The count must equal the rest of the stream, so the block is the last thing in it.
    if (!n || *n != tail.size() - lf - 1) continue;
    const std::vector<std::string> lines = SplitLines(tail.substr(lf + 1));
    if (lines.size() == 3 && lines[0].starts_with("TIME\xA6") &&
        lines[1].starts_with("DATE\xA6") && lines[2].starts_with(kStatusPrefix))
      return p;
  }
  return std::nullopt;
}

}  // namespace tallimo::tools
