// SaveData: the record writer that fills the current record of a DBF dataset in edit or insert
// state, writing a field only when its value changes.
#pragma once

#include <string>
#include <vector>

#include "dbf/DbfDataSet.h"

namespace tallimo::shopper {

// For each position, in order: the value's text is compared with the text of the field's current
// value (for a boolean only its first letter, "T" or "F"; a failure while comparing counts as a
// difference) and the value is written only when they differ. The caller posts.
// Throws std::invalid_argument("Invalid argument count in SaveData()") when the lists differ in
// length (nothing is written then), and the dataset's errors.
void SaveData(dbf::TDbfDataSet& table, const std::vector<std::string>& names,
              const std::vector<dbf::TDbfValue>& values);

}  // namespace tallimo::shopper
