// Fuzz target: compiles arbitrary text as a key or filter expression against a small in-memory
// record and evaluates it (also as an index key, and its written-back text). Only EDbfError
// (EDbfExpression) is an expected outcome; anything else — a crash, a sanitizer report, another
// exception — is a finding. The first byte selects the filter settings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbf/DbfError.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpMemorySource.h"

namespace dbf = tallimo::dbf;

namespace {

dbf::TExpMemorySource& Record() {
  static dbf::TExpMemorySource* src = [] {
    auto* s = new dbf::TExpMemorySource("FUZZ");
    s->AddField("NAME", 'C', 10);
    s->AddField("AMOUNT", 'N', 8, 2);
    s->AddField("QTY", 'N', 4, 0);
    s->AddField("SALEDATE", 'D', 8);
    s->AddField("NODATE", 'D', 8);
    s->AddField("PAID", 'L', 1);
    s->AddField("NOTES", 'M', 10);
    s->AddField("ODD", 'X', 3);
    s->AppendBlank();
    s->Set("NAME", "Smith");
    s->Set("AMOUNT", "-12.50");
    s->Set("QTY", "****");
    s->Set("SALEDATE", "20140615");
    s->Set("NODATE", "2014x615");
    s->Set("PAID", "?");
    s->Set("NOTES", "         1");
    s->SetMemo("NOTES", std::string("memo\0text", 9));
    s->SetDeleted(true);
    return s;
  }();
  return *src;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  dbf::TExpMemorySource& src = Record();
  dbf::TExpHandler h;
  h.SetCaseInsensitive(flags & 1);
  h.SetPartialCompare(flags & 2);
  h.SetSqlWildcards(flags & 4);
  dbf::TExpRecordSource* record = (flags & 8) ? nullptr : &src;
  try {
    h.Compile(text, record, flags & 16);
  } catch (const dbf::EDbfError&) {
    return 0;
  }
  // The written-back text compiles, to an expression of the same value.
  std::string written = h.Text();
  dbf::TExpHandler back;
  back.SetCaseInsensitive(flags & 1);
  back.SetPartialCompare(flags & 2);
  back.SetSqlWildcards(flags & 4);
  try {
    back.Compile(written, record, flags & 16);
  } catch (const dbf::EDbfError&) {
    __builtin_trap();
  }
  bool firstOk = true;
  try {
    h.Evaluate();
  } catch (const dbf::EDbfError&) {
    firstOk = false;
  }
  if (firstOk) {
    try {
      const dbf::TExpValue& second = back.Evaluate();
      if (h.Result().kind != second.kind || dbf::ExpValueText(h.Result()) != dbf::ExpValueText(second))
        __builtin_trap();
    } catch (const dbf::EDbfError&) {
      __builtin_trap();
    }
  }
  if (firstOk && (flags & 16)) {
    try {
      dbf::TExpKeyInfo info = h.KeyInfo();
      std::string key;
      h.EvaluateKey(info, key);
      if (key.size() != static_cast<size_t>(info.size)) __builtin_trap();
    } catch (const dbf::EDbfError&) {
    }
  }
  return 0;
}
