// SQL identifiers: the one check and the one quoting of table and column names that go into
// statement text. Values never go into statement text: they are bound as parameters.
#pragma once

#include <string>

namespace tallimo::db {

// True for a plain identifier: an ASCII letter, then ASCII letters, digits, "_" or "$"; at most
// 63 bytes. Only such names, and names taken from the catalogue, may reach statement text.
bool IsPlainIdentifier(const std::string& name);

// The identifier in double quotes, an inner double quote doubled.
std::string QuoteIdentifier(const std::string& name);

}  // namespace tallimo::db
