// SQL identifiers; see SqlIdentifier.h.
#include "db/SqlIdentifier.h"

namespace tallimo::db {

namespace {

bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  if (!IsAsciiLetter(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!(IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$')) return false;
  return true;
}

std::string QuoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace tallimo::db
