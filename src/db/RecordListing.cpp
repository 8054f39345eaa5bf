// The record listing format: the field descriptor line and the row lines.
#include "db/DM.h"

#include "core/TextHelpers.h"
#include "dbf/DbfDataSet.h"

namespace tallimo::db {

namespace {

constexpr char kSep = core::kFieldSep;

// NAME;T;LEN;DEC from a field's type letter, length and decimals.
std::string DescriptorText(const std::string& name, const char* t, int len, int dec) {
  return name + ";" + t + ";" + std::to_string(len) + ";" + std::to_string(dec);
}

// The descriptor of an SQL field; false for a kind the listing does not carry.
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
  *out = DescriptorText(f.FieldName(), t, len, dec);
  return true;
}

// The descriptor of a DBF field, by the kind the dataset gives it.
bool Descriptor(const dbf::TDataField& f, std::string* out) {
  const char* t = nullptr;
  int len = 0;
  int dec = 0;
  switch (f.kind) {
    case dbf::TFieldKind::String: t = "C"; len = f.size + 1; break;
    case dbf::TFieldKind::SmallInt: t = "N"; len = 2; break;
    case dbf::TFieldKind::Integer: t = "N"; len = 4; break;
    case dbf::TFieldKind::Float: t = "N"; len = 8; dec = 3; break;
    case dbf::TFieldKind::Date: t = "D"; len = 4; break;
    case dbf::TFieldKind::DateTime: t = "D"; len = 8; break;
    default: return false;
  }
  *out = DescriptorText(f.name, t, len, dec);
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

// The selection of FieldsOf over any field list: `describe` gives a field's descriptor (false
// for a kind the listing does not carry), `nameOf` its name.
template <class Fields, class Describe, class NameOf>
void SelectFields(const Fields& all, const std::string& fields, Describe describe, NameOf nameOf,
                  std::string& descriptor, std::string& names) {
  std::vector<std::string> wanted;
  if (!Blank(fields)) wanted = Split(fields);
  auto add = [&](const auto& f) {
    std::string d;
    if (!describe(f, &d)) throw ESqlError("Unsupported data type in TDM.FieldsOf");
    descriptor += d + kSep;
    names += nameOf(f) + kSep;
  };
  for (const auto& f : all) {
    if (wanted.empty()) {
      add(f);
      continue;
    }
    // Exact, case-sensitive names; a name listed twice lists the field twice.
    for (const auto& w : wanted)
      if (w == nameOf(f)) add(f);
  }
  if (!descriptor.empty()) descriptor.pop_back();
  if (!names.empty()) names.pop_back();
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
  std::vector<const TField*> all;
  for (int i = 0; i < query.FieldCount(); ++i) all.push_back(&query.Fields(i));
  SelectFields(
      all, fields, [](const TField* f, std::string* d) { return Descriptor(*f, d); },
      [](const TField* f) { return f->FieldName(); }, descriptor, names);
  if (opened) query.Close();
}

void TDM::FieldsOf(dbf::TDbfDataSet& table, const std::string& fields, std::string& descriptor,
                   std::string& names) {
  descriptor.clear();
  names.clear();
  bool opened = false;
  if (!table.Active()) {
    table.Open();
    opened = true;
  }
  SelectFields(
      table.Fields(), fields,
      [](const dbf::TDataField& f, std::string* d) { return Descriptor(f, d); },
      [](const dbf::TDataField& f) { return f.name; }, descriptor, names);
  if (opened) table.Close();
}

std::string TDM::RecordLine(dbf::TDbfDataSet& table, const net::TAwkParser& names) {
  std::string line;
  if (names.Line().empty()) return line;
  for (int i = 1; i <= names.FieldCount(); ++i) {
    const dbf::TDbfValue v = table.FieldValue(names.Field(i));
    if (auto* s = std::get_if<std::string>(&v)) line += *s;
    else if (auto* n = std::get_if<std::int64_t>(&v)) line += std::to_string(*n);
    else if (auto* x = std::get_if<double>(&v)) line += FormatFloat(*x);
    else if (auto* d = std::get_if<dbf::TDbfDate>(&v)) line += dbf::JulianToText(d->jd);
    else if (auto* b = std::get_if<bool>(&v)) line += *b ? "True" : "False";
    line += kSep;
  }
  line.pop_back();
  return line;
}

std::vector<const TField*> TDM::ListedFields(TSqlQuery& query, const net::TAwkParser& names) {
  std::vector<const TField*> fields;
  if (names.Line().empty()) return fields;
  for (int i = 1; i <= names.FieldCount(); ++i) fields.push_back(&query.FieldByName(names.Field(i)));
  return fields;
}

std::string TDM::RecordLine(const std::vector<const TField*>& fields) {
  // The rows of a listing are much alike: room for one as long as the last, so that a row is
  // built without growing its text again and again.
  thread_local size_t lastLength = 0;
  std::string line;
  line.reserve(lastLength + 16);
  for (const TField* f : fields) {
    f->AppendText(line);
    line += kSep;
  }
  if (!line.empty()) line.pop_back();
  lastLength = line.size();
  return line;
}

std::string TDM::RecordLine(TSqlQuery& query, const net::TAwkParser& names) {
  return RecordLine(ListedFields(query, names));
}

}  // namespace tallimo::db
