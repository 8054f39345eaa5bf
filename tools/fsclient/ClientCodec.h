// Client side of the terminal protocol: request frames, the reply decoder and
// the Windows-1252 <-> UTF-8 conversion used at the terminal's edge.
//
// Wire facts the decoder relies on:
//   - every line ends with CR LF; fields are separated by the byte 0xA6;
//   - a reply is one line, or a counted block: the header "B" 0xA6 n 0xA6 "C"
//     CR LF followed by exactly n bytes of CR LF terminated lines;
//   - "PROGRESS" 0xA6 text lines may arrive before a reply; they are not the reply;
//   - some requests are answered with nothing at all;
//   - after a successful FILE GET reply the file's bytes follow raw, with no
//     length and no terminator. The client learns where they end by sending a
//     NOW request once the reply is in: the server sends the file before the
//     reply to the next request, so the file ends where that NOW reply begins
//     (see FindTrailingNowReply).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallimo::tools {

inline constexpr char kSeparator = '\xA6';  // the field separator byte
inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kProgressPrefix = "PROGRESS\xA6";
inline constexpr std::string_view kStatusPrefix = "STAT\xA6";
inline constexpr std::string_view kStatusOkPrefix = "STAT\xA6OK\xA6";
// A block larger than this is taken for a broken stream rather than buffered.
inline constexpr std::size_t kMaxBlockBytes = std::size_t{1} << 30;

// ---- code pages ----------------------------------------------------------

// UTF-8 text to Windows-1252 bytes (the other way: core::AnsiToUtf8). Bytes that do not form valid UTF-8 are
// taken to be Windows-1252 already and pass through unchanged. Returns
// nothing when the text holds a character that Windows-1252 cannot show.
std::optional<std::string> Utf8ToCp1252(std::string_view text);

// ---- requests --------------------------------------------------------------

// Joins the fields with the separator byte. Each field is UTF-8 (or raw
// Windows-1252); when `sep` is not empty, every occurrence of it inside a
// field is also taken as a separator. The UTF-8 form of the separator (C2 A6)
// becomes the byte A6 through the conversion.
// On failure returns nothing and sets *error.
std::optional<std::string> BuildRequestLine(const std::vector<std::string>& fields,
                                            std::string_view sep, std::string* error);

// The line frame for a request line: the line and CR LF. Refuses (nothing,
// *error set) a line that holds CR, LF or NUL, or that begins with "B" 0xA6,
// which the server would read as a block header.
std::optional<std::string> EncodeLineFrame(std::string_view line, std::string* error);

// The block frame for the given lines: the header "B" 0xA6 n 0xA6 "C" CR LF,
// then every line followed by CR LF (n counts those bytes). Refuses lines
// holding CR, LF or NUL: the server splits at the first and stops at the last.
std::optional<std::string> EncodeBlockFrame(const std::vector<std::string>& lines,
                                            std::string* error);

// Splits text into lines at CR LF, lone CR or lone LF; a break at the very
// end adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// ---- replies ---------------------------------------------------------------

// One decoded item of the reply stream.
struct TReplyItem {
  enum class TKind { kProgress, kLine, kBlock };
  TKind kind = TKind::kLine;
  std::vector<std::string> lines;  // kProgress/kLine: one line (without CR LF); kBlock: its lines
  std::string raw;                 // the exact bytes this item took from the stream
};

// Incremental decoder of the server's reply stream. Feed it bytes as they
// arrive, in pieces of any size, and take out complete items with Next().
// Invariant: the buffer holds only bytes not yet returned by Next() or Take().
class TReplyDecoder {
 public:
  void Feed(std::string_view bytes) { buffer_.append(bytes); }

  // Cuts the next complete item off the front of the buffer. Returns false
  // when the buffer holds no complete item yet (nothing is consumed).
  // A line starting "B" 0xA6 that is not a well-formed header is a plain line.
  // Throws std::runtime_error("reply block too large") for a header above
  // kMaxBlockBytes.
  bool Next(TReplyItem* item);

  // Bytes not yet decoded.
  const std::string& Buffered() const { return buffer_; }
  // Removes and returns the first n buffered bytes (n is clamped).
  std::string Take(std::size_t n);

 private:
  std::string buffer_;
};

// The count of a block header line (without its CR LF): "B" 0xA6 digits 0xA6
// anything. Nothing when the line is not such a header.
std::optional<std::size_t> ParseBlockHeader(std::string_view line);

// True for the items that end a reply (a line or a block; not progress).
inline bool EndsReply(const TReplyItem& item) { return item.kind != TReplyItem::TKind::kProgress; }

// The last line of the item that starts with "STAT" 0xA6; empty when none.
std::string LastStatusLine(const TReplyItem& item);

// The first two fields of a request line, trimmed and upper-cased as the
// server reads them, are FILE and `verb` (GET or PUT).
bool IsFileRequest(std::string_view line, std::string_view verb);

// When `stream` ends with a complete reply to NOW (a block of the lines
// "TIME" 0xA6 ..., "DATE" 0xA6 ..., "STAT" 0xA6 ...), returns the offset where
// that reply begins; otherwise nothing.
std::optional<std::size_t> FindTrailingNowReply(std::string_view stream);

}  // namespace tallimo::tools

