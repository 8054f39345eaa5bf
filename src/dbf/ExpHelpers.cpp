// Text and number helpers of the expression language (declared in ExpFunctions.h): kind names,
// Windows-1252 collation, SOUNDEX, STR and the text of a value.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/TextHelpers.h"
#include "dbf/ExpFunctions.h"
#include "dbf/Values.h"

namespace tallimo::dbf {

// Maps a kind number to its name by its position in the table (0 "Unknown" through 10 "Pointer");
// any number outside 0–10 gives "Invalid Value", so the table is never read out of range.
const char* ExpKindName(int kind) {
  static const char* const kNames[] = {"Unknown", "Empty",    "Any",     "Text",
                                       "Number",  "Integer",  "Date",    "DateTime",
                                       "Boolean", "Memo",     "Pointer"};
  if (kind < 0 || kind > 10) return "Invalid Value";
  return kNames[kind];
}

// ---------------------------------------------------------------------------------------------
// Collation: three levels as the platform's string comparison has them.

namespace {

// One character's weights at the three levels AnsiCompareStr compares in turn.
struct TWeight {
  uint16_t primary;    // base letter / digit / symbol
  uint8_t secondary;   // accent
  uint8_t tertiary;    // 0 lower case, 1 upper case
};

struct TCollation {
  std::array<TWeight, 256> w{};
  TCollation() {
    // Base letters of the accented Windows-1252 letters 0xC0–0xFF (upper-case half).
    static const char kBase[32] = {'A', 'A', 'A', 'A', 'A', 'A', 'A', 'C', 'E', 'E', 'E',
                                   'E', 'I', 'I', 'I', 'I', 'D', 'N', 'O', 'O', 'O', 'O',
                                   'O', 0,   'O', 'U', 'U', 'U', 'U', 'Y', 'T', 'S'};
    // Every byte first weighs its own code at the primary level (0–255), with no accent and no
    // case, so bytes not mapped below keep byte order and sort before all digits (300–309) and
    // letters (400 and up).
    for (int c = 0; c < 256; ++c) w[c] = TWeight{static_cast<uint16_t>(c), 0, 0};
    // All forms of a base letter share one primary weight, 400 plus its offset from 'A': 'a' and
    // 'A' both weigh 400 and 'B' 401, so "a" < "B" although byte order says otherwise.
    auto letter = [this](int c, char base, int accent, bool upper) {
      w[c] = TWeight{static_cast<uint16_t>(400 + (base - 'A')), static_cast<uint8_t>(accent),
                     static_cast<uint8_t>(upper ? 1 : 0)};
    };
    for (int c = 'A'; c <= 'Z'; ++c) letter(c, static_cast<char>(c), 0, true);
    // A lower-case letter takes the base of its upper-case partner, 32 codes below it.
    for (int c = 'a'; c <= 'z'; ++c) letter(c, static_cast<char>(c - 32), 0, false);
    for (int c = '0'; c <= '9'; ++c) w[c] = TWeight{static_cast<uint16_t>(300 + c - '0'), 0, 0};
    // Slot i serves both 0xC0 + i (upper case) and 0xE0 + i (lower case), with accent i + 1: 0xC9
    // and 0xE9 both get base 'E' and accent 10 and differ only at the case level; a slot whose
    // base is 0 is skipped, so both its bytes keep their byte weights.
    for (int i = 0; i < 32; ++i) {
      if (kBase[i] == 0) continue;
      letter(0xC0 + i, kBase[i], i + 1, i != 31);  // 0xDF (sharp s) has no upper case
      if (0xE0 + i != 0xF7) letter(0xE0 + i, kBase[i], i + 1, false);
    }
    // Letters outside 0xC0–0xFF take accents 40–44, which no slot of the table above uses.
    letter(0xFF, 'Y', 40, false);
    letter(0x9F, 'Y', 40, true);
    letter(0x8A, 'S', 41, true);
    letter(0x9A, 'S', 41, false);
    letter(0x8C, 'O', 42, true);
    letter(0x9C, 'O', 42, false);
    letter(0x8E, 'Z', 43, true);
    letter(0x9E, 'Z', 43, false);
    letter(0x83, 'F', 44, false);
  }
};

// Built once, on first use, as a function-local static.
const TCollation& Collation() {
  static const TCollation c;
  return c;
}

}  // namespace

// Passes over the common prefix: primary weights first, then accents, then case, returning -1 or 1
// at the first difference. Length counts only after the primary pass, so "e" against "EA" gives -1
// (same primary prefix, shorter), while "e" against a same-length accented "e" is decided by the
// accent.
int AnsiCompareStr(std::string_view a, std::string_view b) {
  const auto& w = Collation().w;
  const size_t n = std::min(a.size(), b.size());
  for (int level = 0; level < 3; ++level) {
    for (size_t i = 0; i < n; ++i) {
      const TWeight& x = w[static_cast<unsigned char>(a[i])];
      const TWeight& y = w[static_cast<unsigned char>(b[i])];
      int dx = level == 0 ? x.primary : level == 1 ? x.secondary : x.tertiary;
      int dy = level == 0 ? y.primary : level == 1 ? y.secondary : y.tertiary;
      if (dx != dy) return dx < dy ? -1 : 1;
    }
    if (level == 0 && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  return 0;
}

// Only the first upper-cased character is kept as is; an empty text gives "0000" and a
// one-character text that character plus "000".
std::string Soundex(std::string_view s) {
  std::string up = AsciiUpper(s);
  if (up.empty()) return "0000";
  if (up.size() == 1) return up + "000";
  auto code = [](char c) -> char {
    switch (c) {
      case 'B': case 'F': case 'P': case 'V': return '1';
      case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return '2';
      case 'D': case 'T': return '3';
      case 'L': return '4';
      case 'M': case 'N': return '5';
      case 'R': return '6';
      default: return 0;
    }
  };
  // Characters without a code (vowels, H, W, Y and anything else) are dropped before repeats are
  // removed, so equal codes on either side of a vowel merge: "ROBERT" gives codes "R163".
  std::string codes(1, up[0]);
  for (size_t i = 1; i < up.size(); ++i)
    if (char d = code(up[i])) codes.push_back(d);
  std::string out(1, codes[0]);
  // A repeat is judged against the previous entry of codes, where entry 0 is the letter itself:
  // "PFISTER" gives "P1236", cut to "P123", keeping F's 1 after P.
  for (size_t i = 1; i < codes.size() && out.size() < 4; ++i)
    if (codes[i] != codes[i - 1]) out.push_back(codes[i]);
  // Padding with zeros and cutting to 4 gives exactly four characters, "R1" becoming "R100".
  out += "0000";
  out.resize(4);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers.

std::string ExpStr(double v, int width, int decimals) {
  // A width of 0 or less gives an empty text, and negative decimals count as 0.
  if (width <= 0) return {};
  if (decimals < 0) decimals = 0;
  // A text with more decimals than the width can never fit; no text (not finite) neither.
  if (decimals >= width) return std::string(static_cast<size_t>(width), '*');
  std::string s = FormatNumber(v, decimals);
  // A number that FormatNumber cannot write, or whose text is wider than width, gives width stars;
  // otherwise the text is right-aligned with leading spaces, so a 4-character text in width 6 gets
  // two spaces.
  if (s.empty() || s.size() > static_cast<size_t>(width)) return std::string(static_cast<size_t>(width), '*');
  s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

// Text and memo values come back untrimmed, Boolean as "T" or "F", dates through JulianToText,
// numbers in their shortest form; every other kind gives "".
std::string ExpValueText(const TExpValue& v) {
  switch (v.kind) {
    case TExpKind::Text:
    case TExpKind::Memo:
      return v.text;
    case TExpKind::Boolean:
      return v.boolean ? "T" : "F";
    case TExpKind::Date:
    case TExpKind::DateTime:
      return JulianToText(v.number);
    case TExpKind::Number:
    case TExpKind::Integer:
      return FormatNumberShortest(v.number);
    default:
      return {};
  }
}

}  // namespace tallimo::dbf
