// The inbound framing of the wire protocol; see Framing.h.
#include "net/Framing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/TextHelpers.h"
#include "net/Limits.h"
#include "net/Reply.h"

namespace tallimo::net {

namespace {

constexpr char kReadWhere[] = "fMain.ServerSocketClientRead";  // where the receive limits fail

}  // namespace

// Parses the same way as the decoder's copy: the trimmed second field, with an optional sign, must
// fit in 32 bits, so "-2147483648" passes and "2147483648" is refused.
std::optional<int32_t> BlockHeaderCount(std::string_view header) {
  const size_t first = header.find(core::kFieldSep);
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = header.find(core::kFieldSep, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string digits = core::Trim(header.substr(first + 1, second - first - 1));
  size_t i = 0;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) {
    negative = digits[i] == '-';
    ++i;
  }
  if (i == digits.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    value = value * 10 + (digits[i] - '0');
    if (value > INT32_MAX + int64_t{1}) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

size_t CountPayloadLines(std::string_view payload) {
  // Stops at the first NUL, as SplitPayload does, so the count matches the lines it will produce.
  const void* nul = std::memchr(payload.data(), '\0', payload.size());
  const std::string_view text =
      payload.substr(0, nul == nullptr ? payload.size()
                                       : static_cast<size_t>(static_cast<const char*>(nul) -
                                                             payload.data()));
  if (text.empty()) return 0;
  size_t breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // A CR is a line break of its own, unless an LF follows it: then the pair is one.
  for (size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '\n') ++breaks;
  }
  const char last = text.back();
  // A last line without a break still counts: "a\r\nb\rc" has one LF and one lone CR plus the
  // unterminated "c", giving 3, and "a\n" gives 1.
  return breaks + (last == '\n' || last == '\r' ? 0 : 1);
}

TStrings SplitPayload(std::string_view payload) {
  size_t end = payload.find('\0');
  if (end == std::string_view::npos) end = payload.size();
  TStrings lines;
  // With the exact count reserved, the vector is allocated once.
  lines.reserve(CountPayloadLines(payload));
  size_t i = 0;
  while (i < end) {
    const size_t start = i;
    while (i < end && payload[i] != '\r' && payload[i] != '\n') ++i;
    lines.emplace_back(payload.substr(start, i - start));
    if (i < end && payload[i] == '\r') ++i;
    if (i < end && payload[i] == '\n') ++i;
  }
  return lines;
}

TFrameCut CutFrame(TFifo& queue, TStrings& lines, std::string& badHeader) {
  for (;;) {
    // Checked first on every pass, so an overfull queue gives kQueueFull before any further frame
    // is cut.
    if (queue.Available() > kMaxReceiveBytes) return TFrameCut::kQueueFull;
    const int32_t b = queue.IndexOfByte(10);
    if (b == 0) return TFrameCut::kNeedMore;
    if (b < 0) {  // a line without its end yet
      // With no LF queued yet, more than kMaxLineBytes waiting means the line is already too long,
      // whatever follows.
      return queue.Available() > kMaxLineBytes ? TFrameCut::kLineTooLong : TFrameCut::kNeedMore;
    }
    if (b > kMaxLineBytes) return TFrameCut::kLineTooLong;
    if (b <= 2) {  // CR LF or a lone LF: no frame
      queue.Skip(b);
      continue;
    }
    // The view points into the queue, so it is copied or split before any Skip moves past those
    // bytes.
    const std::string_view text = queue.PeekView(b - 2);
    if (text.compare(0, 2, kBlockTag) == 0) {
      const std::optional<int32_t> count = BlockHeaderCount(text);
      if (!count) {
        // The text is copied before the Skip, since the view points into the queue.
        badHeader.assign(text);
        queue.Skip(b);
        return TFrameCut::kBadHeader;
      }
      const int64_t n = *count;
      // Refused before waiting for the payload, so the queue is never asked to hold a block over
      // the limit.
      if (n > kMaxBlockBytes) return TFrameCut::kBlockTooLarge;
      if (queue.Available() < int64_t{b} + (n > 0 ? n : 0)) {
        // Reserving the header plus the payload lets the queue grow to the whole frame once
        // instead of read by read.
        queue.ReserveUnread(b + static_cast<int32_t>(n));  // the whole frame, and no more
        return TFrameCut::kNeedMore;
      }
      queue.Skip(b);
      if (n <= 0) continue;
      const std::string_view payload = queue.PeekView(static_cast<int32_t>(n));
      const size_t lineCount = CountPayloadLines(payload);
      // The lines are counted before any string is built. With n = 8000, at most 4096 + 8000 / 4 =
      // 6096 lines pass, and the block is consumed even when refused.
      if (lineCount > static_cast<size_t>(kMaxFrameLines) ||
          lineCount > static_cast<size_t>(kFreeFrameLines + n / kMinLineBytes)) {
        queue.Skip(static_cast<int32_t>(n));
        return TFrameCut::kTooManyLines;
      }
      // Split before the Skip, because the lines are copied out of the view into the queue.
      lines = SplitPayload(payload);
      queue.Skip(static_cast<int32_t>(n));
      return TFrameCut::kFrame;
    }
    lines.assign(1, std::string(text));
    queue.Skip(b);
    return TFrameCut::kFrame;
  }
}

bool IsReceiveLimit(TFrameCut cut) {
  // kNeedMore, kFrame and kBadHeader are not limits.
  return cut == TFrameCut::kLineTooLong || cut == TFrameCut::kBlockTooLarge ||
         cut == TFrameCut::kTooManyLines || cut == TFrameCut::kQueueFull;
}

std::string LimitReply(TFrameCut cut) {
  switch (cut) {
    case TFrameCut::kLineTooLong:
      return FailureLine(kReadWhere, "Line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    case TFrameCut::kBlockTooLarge:
      return FailureLine(kReadWhere,
                         "Block larger than " + std::to_string(kMaxBlockBytes) + " bytes");
    case TFrameCut::kTooManyLines:
      return FailureLine(kReadWhere, "Block of too many lines: at most " +
                                         std::to_string(kMaxFrameLines) + ", and beyond " +
                                         std::to_string(kFreeFrameLines) + " at most one per " +
                                         std::to_string(kMinLineBytes) + " bytes");
    case TFrameCut::kQueueFull:
      return FailureLine(kReadWhere,
                         "Receive queue over " + std::to_string(kMaxReceiveBytes) + " bytes");
    // Results that are not receive limits give an empty string.
    default:
      return std::string();
  }
}

std::string InvalidHeaderReply(std::string_view header) {
  // The header's text is appended exactly as it was received.
  return FailureLine(kReadWhere, "Invalid block header : " + std::string(header));
}

}  // namespace tallimo::net
