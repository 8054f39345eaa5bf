// Small helpers shared by the parts of TDbfDataSet and the alias list (internal to src/dbf).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"

namespace tallimo::dbf {

using core::SameText;
using core::Trim;

// Throws EDatabaseError with the filled template.
[[noreturn]] inline void ThrowDb(const char* tmpl, std::initializer_list<std::string_view> args = {}) {
  throw EDatabaseError(DbfMessage(tmpl, args));
}

}  // namespace tallimo::dbf
