// Small text checks for tests (std::regex draws false warnings from the sanitizer build).
#pragma once

#include <string>

// True when text has the mask's length and matches it: '#' is any digit, anything else itself.
inline bool Like(const std::string& text, const std::string& mask) {
  if (text.size() != mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != mask[i]) return false;
  }
  return true;
}

// True for the success status line: STAT¦OK¦ and whole milliseconds.
inline bool IsOkLine(const std::string& line) {
  const std::string head = "STAT\xA6OK\xA6";
  if (line.size() <= head.size() || line.compare(0, head.size(), head) != 0) return false;
  for (size_t i = head.size(); i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

