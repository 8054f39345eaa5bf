// Shared fixture of the expression tests: a small in-memory table TEST with one record and helpers
// that compile and evaluate a text, or return the message of the failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/DbfError.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpMemorySource.h"

namespace tallimo::test {

// TEST: NAME C 10 "Smith", ACCOUNTNUM C 10 "ab12", AMOUNT N 8 2 "-12.50", QTY N 4 0 "7",
// SALEDATE D 20140615, NODATE D (blank), PAID L "T", NOTES M "memo text".
inline void FillRecord(dbf::TExpMemorySource& src) {
  src.AddField("NAME", 'C', 10);
  src.AddField("ACCOUNTNUM", 'C', 10);
  src.AddField("AMOUNT", 'N', 8, 2);
  src.AddField("QTY", 'N', 4, 0);
  src.AddField("SALEDATE", 'D', 8);
  src.AddField("NODATE", 'D', 8);
  src.AddField("PAID", 'L', 1);
  src.AddField("NOTES", 'M', 10);
  src.AppendBlank();
  src.Set("NAME", "Smith");
  src.Set("ACCOUNTNUM", "ab12");
  src.Set("AMOUNT", "-12.50");
  src.Set("QTY", "7");
  src.Set("SALEDATE", "20140615");
  src.Set("PAID", "T");
  src.Set("NOTES", "         1");
  src.SetMemo("NOTES", "memo text");
}

struct TResult {
  bool ok = false;
  dbf::TExpValue value;
  std::string error;  // message when !ok
};

class TExprFixture {
 public:
  TExprFixture() : src_("TEST") { FillRecord(src_); }

  dbf::TExpMemorySource& Source() { return src_; }
  dbf::TExpHandler& Handler() { return h_; }

  TResult Run(const std::string& text, bool index = false) {
    TResult r;
    try {
      h_.Compile(text, &src_, index);
      r.value = h_.Evaluate();
      r.ok = true;
    } catch (const dbf::EDbfError& e) {
      r.error = e.what();
    }
    return r;
  }

 private:
  dbf::TExpMemorySource src_;
  dbf::TExpHandler h_;
};

// One row of a case table: the expression, the kind expected (Unknown: an error is expected) and
// the value's text, or the error message.
struct TCase {
  const char* expr;
  dbf::TExpKind kind;
  std::string text;
};

inline constexpr dbf::TExpKind kErr = dbf::TExpKind::Unknown;
inline constexpr dbf::TExpKind T = dbf::TExpKind::Text;
inline constexpr dbf::TExpKind N = dbf::TExpKind::Number;
inline constexpr dbf::TExpKind D = dbf::TExpKind::Date;
inline constexpr dbf::TExpKind B = dbf::TExpKind::Boolean;

// Evaluates every case against the TEST record.
inline void RunCases(const std::vector<TCase>& cases) {
  TExprFixture fx;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.expr);
    TResult r = fx.Run(c.expr);
    if (c.kind == kErr) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.text);
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(dbf::ExpKindName(r.value.kind), std::string(dbf::ExpKindName(c.kind)));
      EXPECT_EQ(dbf::ExpValueText(r.value), c.text);
    }
  }
}

}  // namespace tallimo::test

