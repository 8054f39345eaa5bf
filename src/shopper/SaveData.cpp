// See SaveData.h.
#include "shopper/SaveData.h"

#include <stdexcept>

#include "db/SqlQuery.h"

namespace tallimo::shopper {

namespace {

std::string ValueText(const dbf::TDbfValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  // The text form is what gets compared with the stored field text: dates as text from the Julian
  // day, booleans as "T" or "F", and an unlisted alternative as "".
  if (auto* x = std::get_if<double>(&v)) return db::FormatFloat(*x);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "T" : "F";
  if (auto* d = std::get_if<dbf::TDbfDate>(&v)) return dbf::JulianToText(d->jd);
  return "";
}

}  // namespace

void SaveData(dbf::TDbfDataSet& table, const std::vector<std::string>& names,
              const std::vector<dbf::TDbfValue>& values) {
  if (names.size() != values.size()) throw std::invalid_argument("Invalid argument count in SaveData()");
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string text = ValueText(values[i]);
    bool same = false;
    try {
      std::string stored = table.FieldText(names[i]);
      // For a boolean value, only the first character of the stored text takes part in the
      // comparison.
      if (std::holds_alternative<bool>(values[i])) stored = stored.substr(0, 1);
      same = stored == text;
    } catch (const std::exception&) {
      // A read failure marks the field for writing; any error from the write itself propagates to
      // the caller.
      same = false;
    }
    if (!same) table.SetFieldValue(names[i], values[i]);
  }
}

}  // namespace tallimo::shopper
