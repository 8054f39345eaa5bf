// The record listing format: the field descriptor line and the row lines.
#include "db/DM.h"

namespace tallimo::db {

namespace {

constexpr char kSep = '\xA6';

// NAME;T;LEN;DEC of one field; false for a kind the listing does not carry.
bool Descriptor(const TField& f, std::string* out) {
  const char* t = nullptr;
  int len = 0;
  int dec = 0;
  switch (f.DataType()) {
    case TFieldType::String: t = "C"; len = f.Size() + 1; break;
    case TFieldType::SmallInt: t = "N"; len = 2; break;
    case TFieldType::Integer: t = "N"; len = 4; break;
    case TFieldType::Float: t = "N"; len = 8; dec = 3; break;
    case TFieldType::BCD: t = "N"; len = 34; dec = 3; break;
    case TFieldType::Date: t = "D"; len = 4; break;
    case TFieldType::DateTime: t = "D"; len = 8; break;
    default: return false;
  }
  *out = f.FieldName() + ";" + t + ";" + std::to_string(len) + ";" + std::to_string(dec);
  return true;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(kSep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

bool Blank(const std::string& s) {
  for (unsigned char c : s)
    if (c > 0x20) return false;
  return true;
}

}  // namespace

void TDM::FieldsOf(TSqlQuery& query, const std::string& fields, std::string& descriptor,
                   std::string& names) {
  descriptor.clear();
  names.clear();
  bool opened = false;
  if (!query.Active()) {
    query.Open();
    opened = true;
  }
  std::vector<std::string> wanted;
  if (!Blank(fields)) wanted = Split(fields);
  auto add = [&](const TField& f) {
    std::string d;
    if (!Descriptor(f, &d)) throw ESqlError("Unsupported data type in TDM.FieldsOf");
    descriptor += d + kSep;
    names += f.FieldName() + kSep;
  };
  for (int i = 0; i < query.FieldCount(); ++i) {
    const TField& f = query.Fields(i);
    if (wanted.empty()) {
      add(f);
      continue;
    }
    // Exact, case-sensitive names; a name listed twice lists the field twice.
    for (const auto& w : wanted)
      if (w == f.FieldName()) add(f);
  }
  if (!descriptor.empty()) descriptor.pop_back();
  if (!names.empty()) names.pop_back();
  if (opened) query.Close();
}

std::vector<const TField*> TDM::ListedFields(TSqlQuery& query, const net::TAwkParser& names) {
  std::vector<const TField*> fields;
  if (names.Line().empty()) return fields;
  for (int i = 1; i <= names.FieldCount(); ++i) fields.push_back(&query.FieldByName(names.Field(i)));
  return fields;
}

std::string TDM::RecordLine(const std::vector<const TField*>& fields) {
  std::string line;
  for (const TField* f : fields) {
    line += f->AsString();
    line += kSep;
  }
  if (!line.empty()) line.pop_back();
  return line;
}

std::string TDM::RecordLine(TSqlQuery& query, const net::TAwkParser& names) {
  return RecordLine(ListedFields(query, names));
}

}  // namespace tallimo::db
