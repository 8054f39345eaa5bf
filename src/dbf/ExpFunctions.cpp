// The built-in functions of key and filter expressions and the argument access of a call.
// Every function takes its arguments on demand through TCall; an argument of the wrong kind raises
// "%s needed for Argument %d of %s". The rules of each function are in ExpFunctions.h and in the
// comments below where they are our own. The library is one file (about 650 lines) so that the
// registration table stands beside the functions it names.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpNodes.h"
#include "dbf/Values.h"

namespace tallimo::dbf {
namespace expr {

TCall::TCall(const TExpFunction* fn, std::vector<std::unique_ptr<TNode>> args)
    : fn_(fn), args_(std::move(args)), values_(args_.size()), done_(args_.size(), 0) {}

// The done flags are cleared on every run, so each argument is evaluated at most once per call and
// evaluated afresh on the next run.
void TCall::Run(TEvalContext& ctx, TExpValue& out) {
  ctx_ = &ctx;
  std::fill(done_.begin(), done_.end(), 0);
  fn_->impl(*this, out);
}

// Arguments are evaluated lazily and cached in values_. A function that never asks for an argument
// never evaluates it. The returned reference stays valid for the rest of the run, because values_
// is sized once in the constructor.
const TExpValue& TCall::Arg(int i) {
  static const TExpValue kEmpty = [] {
    TExpValue v;
    v.kind = TExpKind::Empty;
    return v;
  }();
  // An index past the given arguments, or an empty slot, yields one shared Empty value. This is
  // how functions detect an optional argument that was left out.
  if (i < 0 || i >= Given() || !args_[static_cast<size_t>(i)]) return kEmpty;
  size_t k = static_cast<size_t>(i);
  if (!done_[k]) {
    args_[k]->Eval(*ctx_, values_[k]);
    done_[k] = 1;
  }
  return values_[k];
}

// The argument is evaluated straight into out, skipping the cache and its copy. An argument read
// this way is evaluated again on every ArgInto and is never seen by Arg.
void TCall::ArgInto(int i, TExpValue& out) {
  if (i < 0 || i >= Given() || !args_[static_cast<size_t>(i)]) {
    out.kind = TExpKind::Empty;
    out.text.clear();
    out.width = 0;
    return;
  }
  args_[static_cast<size_t>(i)]->Eval(*ctx_, out);
}

// The node may write the eight date digits directly and return true. False means it cannot, and
// the caller must evaluate the value instead.
bool TCall::ArgDateDigits(int i, char* out8) {
  if (i < 0 || i >= Given() || !args_[static_cast<size_t>(i)]) return false;
  return args_[static_cast<size_t>(i)]->DateDigits(*ctx_, out8);
}

void TCall::Needed(int i, const char* kindName) const {
  ThrowExp(msg::kArgumentNeeded, {kindName, std::to_string(i + 1), fn_->name});
}

void TCall::RequireText(int i, const TExpValue& v) const {
  if (!IsTextKind(v.kind)) Needed(i, "Text");
}

const std::string& TCall::Text(int i) {
  const TExpValue& v = Arg(i);
  RequireText(i, v);
  return v.text;
}

double TCall::Number(int i) {
  const TExpValue& v = Arg(i);
  if (!IsNumericKind(v.kind)) Needed(i, "Number");
  return v.number;
}

double TCall::NumberOr(int i, double def) {
  // Only a missing argument takes the default. A value of another kind still raises the "Number
  // needed" error through Number.
  if (Arg(i).kind == TExpKind::Empty) return def;
  return Number(i);
}

double TCall::Date(int i) {
  const TExpValue& v = Arg(i);
  if (!IsNumericKind(v.kind)) Needed(i, "Date");
  return v.number;
}

bool TCall::Boolean(int i) {
  const TExpValue& v = Arg(i);
  if (v.kind != TExpKind::Boolean) Needed(i, "Boolean");
  return v.boolean;
}

}  // namespace expr

namespace {

using expr::TCall;

constexpr double kPi = 3.1415926535897932385;

// A count or width argument as a whole number, limited to the longest text.
int CountArg(TCall& c, double value) {
  // A value that is not finite, or above the longest text, is rejected. Negatives become 0 and
  // fractions are cut, e.g. 3.9 gives 3.
  if (!std::isfinite(value) || value > kMaxExpText)
    ThrowExp(msg::kArgumentRange, {c.Name(), "0 to 65535"});
  if (value < 0) return 0;
  return static_cast<int>(value);
}

// A number argument truncated to a whole number, clamped to a safe int range.
int64_t WholeArg(double v) {
  // Infinities map to the int32 limits and NaN to INT32_MAX (since NaN < 0 is false). Finite
  // values are truncated and clamped to ±1e15, so the cast to int64 cannot overflow.
  if (!std::isfinite(v)) return v < 0 ? INT32_MIN : INT32_MAX;
  v = std::trunc(v);
  if (v > 1e15) return static_cast<int64_t>(1e15);
  if (v < -1e15) return static_cast<int64_t>(-1e15);
  return static_cast<int64_t>(v);
}

void Number1(TCall& c, TExpValue& out, double (*f)(double)) { out.SetNumber(f(c.Number(0))); }

// The text is evaluated directly into the result to avoid a copy. A Memo becomes Text and the
// width is reset, so the result carries no field width.
void TextInPlace(TCall& c, TExpValue& out) {
  c.ArgInto(0, out);
  c.RequireText(0, out);
  out.kind = TExpKind::Text;
  out.width = 0;
}

// Ordering used by BETWEEN, MAX and MIN: numbers by value, texts like the comparison operators
// (trailing spaces removed, case-insensitive when the filter says so), Booleans false first.
int CompareForOrder(expr::TEvalContext& ctx, const TExpValue& a, const TExpValue& b) {
  // Only a's kind is tested, so callers must first make sure both values are in the same group
  // (SameGroup).
  if (IsNumericKind(a.kind)) return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  if (a.kind == TExpKind::Boolean) return a.boolean == b.boolean ? 0 : a.boolean ? 1 : -1;
  std::string_view x = core::TrimRightSpaces(a.text), y = core::TrimRightSpaces(b.text);
  if (ctx.caseInsensitive) return AnsiCompareStr(AsciiUpper(x), AsciiUpper(y));
  return AnsiCompareStr(x, y);
}

// Numeric kinds form one group, Text and Memo another.
bool SameGroup(TExpKind a, TExpKind b) {
  if (IsNumericKind(a)) return IsNumericKind(b);
  if (IsTextKind(a)) return IsTextKind(b);
  return a == b;
}

void FnAbs(TCall& c, TExpValue& o) { Number1(c, o, [](double x) { return std::fabs(x); }); }
void FnAcos(TCall& c, TExpValue& o) {
  double x = c.Number(0);
  // The negated test also rejects NaN, which fails both comparisons.
  if (!(x >= -1 && x <= 1)) ThrowExp(msg::kArgumentRange, {"ACOS", "-1 to +1"});
  o.SetNumber(std::acos(x));
}
void FnAsin(TCall& c, TExpValue& o) {
  double x = c.Number(0);
  if (!(x >= -1 && x <= 1)) ThrowExp(msg::kArgumentRange, {"ASIN", "-1 to +1"});
  o.SetNumber(std::asin(x));
}
void FnAtan(TCall& c, TExpValue& o) { Number1(c, o, [](double x) { return std::atan(x); }); }
void FnAtn2(TCall& c, TExpValue& o) {
  double y = c.Number(0), x = c.Number(1);
  o.SetNumber(std::atan2(y, x));
}
void FnCos(TCall& c, TExpValue& o) { Number1(c, o, [](double x) { return std::cos(x); }); }
void FnSin(TCall& c, TExpValue& o) { Number1(c, o, [](double x) { return std::sin(x); }); }
void FnTan(TCall& c, TExpValue& o) { Number1(c, o, [](double x) { return std::tan(x); }); }
void FnCeiling(TCall& c, TExpValue& o) { Number1(c, o, [](double x) { return std::ceil(x); }); }
void FnFloor(TCall& c, TExpValue& o) { Number1(c, o, [](double x) { return std::floor(x); }); }
void FnInt(TCall& c, TExpValue& o) { Number1(c, o, [](double x) { return std::trunc(x); }); }
void FnDtor(TCall& c, TExpValue& o) {
  Number1(c, o, [](double x) { return x * 0.017453292519943295769; });
}
void FnRtod(TCall& c, TExpValue& o) {
  Number1(c, o, [](double x) { return x * 57.295779513082320877; });
}
void FnPi(TCall&, TExpValue& o) { o.SetNumber(kPi); }

void FnLog(TCall& c, TExpValue& o) {
  double x = c.Number(0);
  // !(x > 0) rejects 0, negatives and NaN alike.
  if (!(x > 0)) ThrowExp(msg::kArgumentRange, {"LOG", "> 0"});
  o.SetNumber(std::log(x));
}
void FnLog10(TCall& c, TExpValue& o) {
  double x = c.Number(0);
  if (!(x > 0)) ThrowExp(msg::kArgumentRange, {"LOG10", "> 0"});
  o.SetNumber(std::log10(x));
}

void FnMod(TCall& c, TExpValue& o) {
  // Both operands are truncated first. b != b is true only for NaN. fmod takes the sign of a, so
  // MOD(-7, 3) gives -1 and MOD(7, -3) gives 1.
  double a = std::trunc(c.Number(0)), b = std::trunc(c.Number(1));
  if (b == 0 || b != b) ThrowExp(msg::kArgumentRange, {"MOD", "<> 0"});
  o.SetNumber(std::fmod(a, b));  // the sign of a
}

// ROUND: half away from zero to a count of decimals (another kind or none counts as 0).
void FnRound(TCall& c, TExpValue& o) {
  double x = c.Number(0);
  const TExpValue& dv = c.Arg(1);
  int64_t d = IsNumericKind(dv.kind) ? WholeArg(dv.number) : 0;
  if (!std::isfinite(x) || d > 15) {
    o.SetNumber(x);
    return;
  }
  // Beyond 15 decimals the number is returned unchanged. Below -308 the scale 10^d would underflow
  // to 0, so the result is 0.
  if (d < -308) {
    o.SetNumber(0);
    return;
  }
  double scale = std::pow(10.0, static_cast<double>(d));
  // The factor of four machine epsilons nudges values stored just below a half upward. For 1.005
  // with 2 decimals, x*100 is about 100.49999999999999, the nudge makes it 100.50000000000007,
  // round gives 101, and the result is 1.01.
  double r = std::round(x * scale * (1 + 4 * 2.220446049250313e-16)) / scale;
  // A result of negative zero (e.g. rounding -0.4) is returned as +0.
  o.SetNumber(r == 0 ? 0.0 : r);
}

// Annuities: the standard future and present value formulas, as absolute values.
double AnnuityTiming(TCall& c, const char* what) {
  // Argument 4 is optional and defaults to 0. It enters the formulas as the factor (1 +
  // rate*type).
  double t = c.NumberOr(4, 0);
  if (t != 0 && t != 1) ThrowExp(msg::kArgumentRange, {what, "0 or 1"});
  return t;
}
void FnFv(TCall& c, TExpValue& o) {
  double pmt = c.Number(0), rate = c.Number(1), n = std::trunc(c.Number(2));
  double pv = c.NumberOr(3, 0);
  double type = AnnuityTiming(c, "FV PaymentTime");
  double fv;
  if (rate == 0) {
    fv = -(pv + pmt * n);
  } else {
    // Example: pmt 100, rate 0.1, n 2, pv 0, type 0. g = 1.21, fv = -(100 * 0.21 / 0.1) = -210,
    // and the result is 210. With rate 0 the result is pv + pmt*n.
    double g = std::pow(1 + rate, n);
    fv = -(pv * g + pmt * (1 + rate * type) * (g - 1) / rate);
  }
  o.SetNumber(std::fabs(fv));
}
void FnPv(TCall& c, TExpValue& o) {
  double pmt = c.Number(0), rate = c.Number(1), n = std::trunc(c.Number(2));
  double fv = c.NumberOr(3, 0);
  double type = AnnuityTiming(c, "PV PaymentTime");
  double pv;
  if (rate == 0) {
    pv = -(fv + pmt * n);
  } else {
    double g = std::pow(1 + rate, n);
    pv = -(fv + pmt * (1 + rate * type) * (g - 1) / rate) / g;
  }
  o.SetNumber(std::fabs(pv));
}

// ---- text

void FnUpper(TCall& c, TExpValue& o) {
  TextInPlace(c, o);
  AsciiUpperInPlace(o.text);
}
void FnLower(TCall& c, TExpValue& o) {
  TextInPlace(c, o);
  AsciiLowerInPlace(o.text);
}
void FnTrim(TCall& c, TExpValue& o) {
  TextInPlace(c, o);
  o.text.resize(core::TrimRightBlank(o.text).size());
}
void FnLtrim(TCall& c, TExpValue& o) {
  TextInPlace(c, o);
  // Erases as many leading bytes as the left-trimmed view is shorter than the whole text.
  o.text.erase(0, o.text.size() - core::TrimLeftBlank(o.text).size());
}
void FnAlltrim(TCall& c, TExpValue& o) {
  TextInPlace(c, o);
  o.text.resize(core::TrimRightBlank(o.text).size());
  o.text.erase(0, o.text.size() - core::TrimLeftBlank(o.text).size());
}
void FnAsc(TCall& c, TExpValue& o) {
  const std::string& t = c.Text(0);
  // The first byte is read as unsigned, giving 0 to 255. An empty text gives 0.
  o.SetNumber(t.empty() ? 0 : static_cast<unsigned char>(t[0]));
}
void FnLen(TCall& c, TExpValue& o) { o.SetNumber(static_cast<double>(c.Text(0).size())); }

// AT / ATC: 1-based position of the n-th occurrence; the last one when there are fewer.
void AtCommon(TCall& c, TExpValue& o, bool upper) {
  std::string needle = c.Text(0), hay = c.Text(1);
  // A count below 1 is treated as 1.
  int64_t n = WholeArg(c.NumberOr(2, 1));
  if (upper) {
    AsciiUpperInPlace(needle);
    AsciiUpperInPlace(hay);
  }
  size_t found = std::string::npos;
  if (!needle.empty()) {
    size_t from = 0;
    // The search resumes one byte after each hit, so matches may overlap. In "aaaa", needle "aa"
    // with n = 2 gives 2. With n = 5 the search runs out after the third hit and gives 3.
    for (int64_t k = 0; k < std::max<int64_t>(n, 1); ++k) {
      size_t p = hay.find(needle, from);
      if (p == std::string::npos) break;
      found = p;
      from = p + 1;
    }
  }
  o.SetNumber(found == std::string::npos ? 0 : static_cast<double>(found + 1));
}
void FnAt(TCall& c, TExpValue& o) { AtCommon(c, o, false); }
void FnAtc(TCall& c, TExpValue& o) { AtCommon(c, o, true); }

void FnChr(TCall& c, TExpValue& o) {
  // The number is truncated first, so 65.7 gives byte 65. Anything outside 0 to 255, NaN included,
  // is invalid.
  double v = std::trunc(c.Number(0));
  if (!(v >= 0 && v <= 255)) ThrowExp(msg::kValueInvalid, {"Byte"});
  o.SetText(std::string(1, static_cast<char>(static_cast<int>(v))));
}

void FnLeft(TCall& c, TExpValue& o) {
  double n = c.Number(1);
  c.ArgInto(0, o);
  c.RequireText(0, o);
  o.kind = TExpKind::Text;
  o.width = 0;
  // A count at or below 0.01 gives an empty text.
  if (n <= 0.01) {
    o.text.clear();
    return;
  }
  // resize both shortens and extends, so a count beyond the text's length pads it with spaces up
  // to that count.
  o.text.resize(static_cast<size_t>(CountArg(c, n)), ' ');
}

void FnRight(TCall& c, TExpValue& o) {
  double n = c.Number(1);
  TextInPlace(c, o);
  // Otherwise the last n characters are kept, n truncated. A count at or beyond the length keeps
  // the whole text.
  if (!(n > 0) || n >= static_cast<double>(o.text.size())) return;
  size_t k = static_cast<size_t>(n);
  o.text.erase(0, o.text.size() - k);
}

void FnSubstr(TCall& c, TExpValue& o) {
  int64_t start = WholeArg(c.Number(1));
  const TExpValue& countArg = c.Arg(2);
  // -1 stands for "no count given": everything from the start to the end is taken.
  int64_t count = -1;
  if (countArg.kind != TExpKind::Empty) {
    if (!IsNumericKind(countArg.kind)) c.Needed(2, "Number");
    count = std::max<int64_t>(0, WholeArg(countArg.number));
  }
  TextInPlace(c, o);
  int64_t len = static_cast<int64_t>(o.text.size());
  // The start is 1-based. SUBSTR("HELLO", 2, 3): take = 5 - 2 + 1 = 4, which the count cuts to 3,
  // giving "ELL". A start of 0, below 0, or past the end gives an empty text.
  if (start <= 0 || start > len) {
    o.text.clear();
    return;
  }
  int64_t take = len - start + 1;
  if (count >= 0 && count < take) take = count;
  o.text = o.text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(take));
}

void FnSpace(TCall& c, TExpValue& o) {
  int n = CountArg(c, c.Number(0));
  o.SetText(std::string(static_cast<size_t>(n), ' '));
}

// PADC / PADL / PADR: the value's text padded to n characters with one fill character.
void PadCommon(TCall& c, TExpValue& o, int where) {
  const TExpValue& v = c.Arg(0);
  if (v.kind == TExpKind::Empty || v.kind == TExpKind::Unknown)
    ThrowExp(msg::kArgumentNeeded, {"Value", "1", "Pad"});
  // Any kind of value is accepted and turned into its text. Only a missing or Unknown value is
  // refused.
  std::string text = ExpValueText(v);
  int n = CountArg(c, c.Number(1));
  char fill = ' ';
  if (c.Has(2)) {
    const std::string& f = c.Text(2);
    if (f.size() != 1) ThrowExp(msg::kValueInvalid, {"Char"});
    fill = f[0];
  }
  if (text.size() < static_cast<size_t>(n)) {
    size_t pad = static_cast<size_t>(n) - text.size();
    // PADL puts all the padding on the left and PADR all of it on the right. PADC puts pad/2 on
    // the left and the rest on the right, so PADC("ab", 5) gives " ab  ". A text already longer
    // than n is kept whole.
    size_t left = where < 0 ? pad : where == 0 ? pad / 2 : 0;
    text.insert(0, left, fill);
    text.append(pad - left, fill);
  }
  o.SetText(text);
}
void FnPadc(TCall& c, TExpValue& o) { PadCommon(c, o, 0); }
void FnPadl(TCall& c, TExpValue& o) { PadCommon(c, o, -1); }
void FnPadr(TCall& c, TExpValue& o) { PadCommon(c, o, 1); }

bool IsWordBreak(unsigned char ch) {
  // Letters, digits, the apostrophe, the backquote and bytes above 127 continue a word. Every
  // other ASCII byte starts a new one, so "o'neil-smith" becomes "O'neil-Smith".
  return ch < 32 || (ch >= 32 && ch <= 38) || (ch >= 40 && ch <= 47) || (ch >= 58 && ch <= 64) ||
         (ch >= 91 && ch <= 95) || (ch >= 123 && ch <= 127);
}
void FnProper(TCall& c, TExpValue& o) {
  TextInPlace(c, o);
  for (size_t i = 0; i < o.text.size(); ++i) {
    bool start = i == 0 || IsWordBreak(static_cast<unsigned char>(o.text[i - 1]));
    o.text[i] = start ? AsciiUpperChar(o.text[i]) : AsciiLowerChar(o.text[i]);
  }
}

void FnSoundex(TCall& c, TExpValue& o) { o.SetText(Soundex(c.Text(0))); }

// STR and STRZERO: width defaults to 10, in index expressions to the argument's width.
std::string StrCommon(TCall& c) {
  double v = c.Number(0);
  int argWidth = c.Arg(0).width;
  int width = 10;
  // The argument's width is used only in index expressions and only when it is positive. An
  // explicit second argument overrides both defaults.
  if (c.Context().indexExpression && argWidth > 0) width = argWidth;
  if (c.Has(1)) width = CountArg(c, c.Number(1));
  int decimals = 0;
  if (c.Has(2)) decimals = static_cast<int>(std::clamp<int64_t>(WholeArg(c.Number(2)), 0, kMaxExpText));
  return ExpStr(v, width, decimals);
}
void FnStr(TCall& c, TExpValue& o) { o.SetText(StrCommon(c)); }
void FnStrzero(TCall& c, TExpValue& o) {
  std::string s = StrCommon(c);
  // Each leading space up to the first other character becomes '0', so "   42" becomes "00042".
  for (char& ch : s) {
    if (ch != ' ') break;
    ch = '0';
  }
  o.SetText(s);
}

void FnStrtran(TCall& c, TExpValue& o) {
  const std::string t = c.Text(0);
  const std::string find = c.Text(1);
  std::string repl;
  if (c.Has(2)) repl = c.Text(2);
  // start is the 1-based occurrence at which replacing begins; earlier occurrences are copied
  // unchanged. A missing count (-1) replaces every later occurrence.
  int64_t start = WholeArg(c.NumberOr(3, 1));
  int64_t count = c.Has(4) ? WholeArg(c.Number(4)) : -1;
  if (t.empty() || find.empty()) {
    o.SetText(t);
    return;
  }
  std::string r;
  size_t from = 0;
  int64_t occurrence = 0, replaced = 0;
  while (true) {
    size_t p = t.find(find, from);
    // The count limit is checked before the next occurrence is taken. STRTRAN("a.b.c", ".", "-",
    // 2) keeps the first "." and gives "a.b-c".
    if (p == std::string::npos || (count >= 0 && replaced >= count)) break;
    ++occurrence;
    r.append(t, from, p - from);
    if (occurrence >= start) {
      // The growing result is capped at sixteen times the longest text. Passing the cap raises the
      // range error.
      if (r.size() + repl.size() > static_cast<size_t>(kMaxExpText) * 16)
        ThrowExp(msg::kArgumentRange, {"STRTRAN", "0 to 65535"});
      r += repl;
      ++replaced;
    } else {
      r += find;
    }
    // The search resumes after the whole match, so occurrences never overlap.
    from = p + find.size();
  }
  r.append(t, from, std::string::npos);
  o.SetText(r);
}

void FnVal(TCall& c, TExpValue& o) {
  double v = 0;
  // Text that cannot be read as a number gives 0, not an error.
  if (!ParseNumber(c.Text(0), v)) v = 0;
  o.SetNumber(v);
}

// ---- dates

// An empty or unreadable text gives an empty date.
void FnCtod(TCall& c, TExpValue& o) {
  TJulianDay jd = kNoDate;
  ParseDateText(c.Text(0), jd);
  o.SetDate(jd);
}
void FnDate(TCall&, TExpValue& o) { o.SetDate(JulianToday()); }

void FnDow(TCall& c, TExpValue& o) {
  double jd = c.Date(0);
  // An empty date, or a value above 1e9, gives 0. Any other value gives 1 to 7 from (jd + 1) mod 7
  // + 1.
  if (IsEmptyDate(jd) || jd > 1e9) {
    o.SetNumber(0);
    return;
  }
  o.SetNumber(static_cast<double>((static_cast<int64_t>(jd) + 1) % 7 + 1));
}

void FnDtos(TCall& c, TExpValue& o) {
  o.text.resize(8);
  // The output buffer is sized to eight bytes first so that the argument node can write its digits
  // straight into it.
  if (c.ArgDateDigits(0, o.text.data())) {  // a D field: its digits need no conversion
    o.kind = TExpKind::Text;
    o.width = 0;
    return;
  }
  c.ArgInto(0, o);
  if (!IsNumericKind(o.kind)) c.Needed(0, "Date");
  o.text = JulianToDtos(o.number);
  o.kind = TExpKind::Text;
  o.width = 0;
}

void FnDtoc(TCall& c, TExpValue& o) {
  double jd = c.Date(0);
  // A second argument of exactly 1 selects the eight-digit DTOS form. Otherwise the date is
  // formatted as JulianToText formats it.
  bool ansi = c.NumberOr(1, 0) == 1;
  int y, m, d;
  if (!YmdFromJulian(jd, y, m, d)) {
    // A date that YmdFromJulian cannot split gives blanks of the chosen form's length, 8 or 10.
    o.SetText(std::string(ansi ? 8 : 10, ' '));
    return;
  }
  o.SetText(ansi ? JulianToDtos(jd) : JulianToText(jd));
}

// ---- any kind

void FnDescend(TCall& c, TExpValue& o) {
  c.ArgInto(0, o);
  switch (o.kind) {
    case TExpKind::Date:
    case TExpKind::DateTime:
      // An empty date stays empty, so empty dates do not become real ones under the
      // transformation.
      if (!IsEmptyDate(o.number)) o.number = 5231808 - o.number;
      break;
    case TExpKind::Number:
    case TExpKind::Integer:
      // Zero is kept as +0 rather than becoming negative zero.
      o.number = o.number == 0 ? 0.0 : -o.number;
      break;
    case TExpKind::Text:
    case TExpKind::Memo:
      // Each byte b becomes (256 - b) mod 256. 0 stays 0, 1 becomes 255 and 255 becomes 1, which
      // reverses the order of the bytes from 1 upward.
      for (char& ch : o.text) ch = static_cast<char>((256 - static_cast<unsigned char>(ch)) % 256);
      o.kind = TExpKind::Text;
      break;
    case TExpKind::Boolean:
      o.boolean = !o.boolean;
      break;
    // Any other kind, such as Empty or Unknown, gives Boolean false.
    default:
      o.SetBoolean(false);
      break;
  }
}

void FnEmpty(TCall& c, TExpValue& o) {
  const TExpValue& v = c.Arg(0);
  bool r = false;
  switch (v.kind) {
    case TExpKind::Date:
    case TExpKind::DateTime: r = IsEmptyDate(v.number); break;
    case TExpKind::Number:
    case TExpKind::Integer: r = v.number == 0; break;
    case TExpKind::Text:
    // An empty text, or one of spaces only, counts as empty.
    case TExpKind::Memo: r = v.text.find_first_not_of(' ') == std::string::npos; break;
    case TExpKind::Boolean: r = !v.boolean; break;
    default: r = false; break;
  }
  o.SetBoolean(r);
}

void FnIif(TCall& c, TExpValue& o) {
  bool cond = c.Boolean(0);
  // Only the chosen branch is evaluated. The other argument never runs, so its errors cannot
  // surface.
  c.ArgInto(cond ? 1 : 2, o);
}

void FnInlist(TCall& c, TExpValue& o) {
  const TExpValue& x = c.Arg(0);
  bool found = false;
  // The list ends at the first missing argument. Arguments of another group are skipped rather
  // than refused.
  if (x.kind != TExpKind::Empty) {
    // Only the first value's trailing spaces are removed. The list entries are compared as they
    // are.
    std::string_view xt = core::TrimRightSpaces(x.text);
    for (int i = 1; !found; ++i) {
      const TExpValue& v = c.Arg(i);
      if (v.kind == TExpKind::Empty) break;
      if (!SameGroup(x.kind, v.kind)) continue;
      if (IsNumericKind(x.kind))
        found = x.number == v.number;
      else if (IsTextKind(x.kind))
        found = xt == v.text;
      else if (x.kind == TExpKind::Boolean)
        found = x.boolean == v.boolean;
    }
  }
  o.SetBoolean(found);
}

void FnBetween(TCall& c, TExpValue& o) {
  const TExpValue& x = c.Arg(0);
  if (x.kind == TExpKind::Empty) c.Needed(0, "Any");
  const TExpValue& lo = c.Arg(1);
  if (!SameGroup(x.kind, lo.kind)) c.Needed(1, ExpKindName(x.kind));
  const TExpValue& hi = c.Arg(2);
  if (!SameGroup(x.kind, hi.kind)) c.Needed(2, ExpKindName(x.kind));
  // Both ends are inclusive: lo <= x <= hi in the order of CompareForOrder.
  o.SetBoolean(CompareForOrder(c.Context(), lo, x) <= 0 && CompareForOrder(c.Context(), x, hi) <= 0);
}

void MaxMin(TCall& c, TExpValue& o, bool max, const char* name) {
  const TExpValue& first = c.Arg(0);
  if (first.kind == TExpKind::Empty) ThrowExp(msg::kValueRequired, {name});
  int best = 0;
  for (int i = 1;; ++i) {
    const TExpValue& v = c.Arg(i);
    if (v.kind == TExpKind::Empty) break;
    if (!SameGroup(first.kind, v.kind)) ThrowExp(msg::kSameType, {name});
    // Comparisons are strict, so on ties the earliest argument wins. The best argument is fetched
    // from the cache, so it is not evaluated again.
    int cmp = CompareForOrder(c.Context(), v, c.Arg(best));
    if (max ? cmp > 0 : cmp < 0) best = i;
  }
  // The winning value is copied whole, with its kind and width.
  o = c.Arg(best);
}
void FnMax(TCall& c, TExpValue& o) { MaxMin(c, o, true, "Max()"); }
void FnMin(TCall& c, TExpValue& o) { MaxMin(c, o, false, "Min()"); }

// ---- table functions

void FnRecno(TCall& c, TExpValue& o) {
  // Table functions rely on the context having a record source. FindExpFunction offers them only
  // when asked with withTable.
  o.SetNumber(static_cast<double>(c.Context().source->RecNo()));
}
void FnDeleted(TCall& c, TExpValue& o) { o.SetBoolean(c.Context().source->Deleted()); }
void FnBof(TCall& c, TExpValue& o) { o.SetBoolean(c.Context().source->Bof()); }
void FnEof(TCall& c, TExpValue& o) { o.SetBoolean(c.Context().source->Eof()); }

// The 0-based index of a field by name (trailing spaces removed, case-insensitive), or -1.
int FieldIndexOf(TExpRecordSource& src, std::string_view name) {
  // Leading blanks and trailing spaces are removed and the result is uppercased; the comparison
  // with the field name is then exact.
  std::string want = AsciiUpper(core::TrimRightSpaces(core::TrimLeftBlank(name)));
  for (int i = 0; i < src.FieldCount(); ++i)
    if (src.Field(i).name == want) return i;
  return -1;
}
void FnType(TCall& c, TExpValue& o) {
  TExpRecordSource& src = *c.Context().source;
  int i = FieldIndexOf(src, c.Text(0));
  // A name that matches no field gives "U".
  o.SetText(std::string(1, i < 0 ? 'U' : src.Field(i).type));
}
void FnFieldno(TCall& c, TExpValue& o) {
  int i = FieldIndexOf(*c.Context().source, c.Text(0));
  // A missing field gives -1 + 1 = 0. A found field gives its 1-based number.
  o.SetNumber(i + 1);
}

// The third value marks table functions, which need a record source. RTRIM and TRIM share one
// implementation.
const TExpFunction kFunctions[] = {
    {"ABS", FnAbs, false},         {"ACOS", FnAcos, false},       {"ALLTRIM", FnAlltrim, false},
    {"ASC", FnAsc, false},         {"ASIN", FnAsin, false},       {"AT", FnAt, false},
    {"ATAN", FnAtan, false},       {"ATC", FnAtc, false},         {"ATN2", FnAtn2, false},
    {"BETWEEN", FnBetween, false}, {"CEILING", FnCeiling, false}, {"CHR", FnChr, false},
    {"COS", FnCos, false},         {"CTOD", FnCtod, false},       {"DATE", FnDate, false},
    {"DESCEND", FnDescend, false}, {"DOW", FnDow, false},         {"DTOC", FnDtoc, false},
    {"DTOR", FnDtor, false},       {"DTOS", FnDtos, false},       {"EMPTY", FnEmpty, false},
    {"FLOOR", FnFloor, false},     {"FV", FnFv, false},           {"IIF", FnIif, false},
    {"INLIST", FnInlist, false},   {"INT", FnInt, false},         {"LEFT", FnLeft, false},
    {"LEN", FnLen, false},         {"LOG", FnLog, false},         {"LOG10", FnLog10, false},
    {"LOWER", FnLower, false},     {"LTRIM", FnLtrim, false},     {"MAX", FnMax, false},
    {"MIN", FnMin, false},         {"MOD", FnMod, false},         {"PADC", FnPadc, false},
    {"PADL", FnPadl, false},       {"PADR", FnPadr, false},       {"PI", FnPi, false},
    {"PV", FnPv, false},           {"PROPER", FnProper, false},   {"RIGHT", FnRight, false},
    {"Round", FnRound, false},     {"RTOD", FnRtod, false},       {"RTRIM", FnTrim, false},
    {"SIN", FnSin, false},         {"SOUNDEX", FnSoundex, false}, {"SPACE", FnSpace, false},
    {"STR", FnStr, false},         {"STRTRAN", FnStrtran, false}, {"STRZERO", FnStrzero, false},
    {"SUBSTR", FnSubstr, false},   {"TAN", FnTan, false},         {"TRIM", FnTrim, false},
    {"UPPER", FnUpper, false},     {"VAL", FnVal, false},
    // Table functions.
    {"RECNO", FnRecno, true},      {"DELETED", FnDeleted, true},  {"BOF", FnBof, true},
    {"EOF", FnEof, true},          {"TYPE", FnType, true},        {"FIELDNO", FnFieldno, true},
};

}  // namespace

const TExpFunction* FindExpFunction(std::string_view name, bool withTable) {
  // A linear search with case-insensitive names, where the first match wins. Table functions are
  // skipped unless withTable is set, and an unknown name gives nullptr.
  for (const TExpFunction& f : kFunctions)
    if ((withTable || !f.tableFunction) && AsciiSameText(f.name, name)) return &f;
  return nullptr;
}

}  // namespace tallimo::dbf
