// The expression compiler (tokens, then the tree by precedence level), the tree's nodes and
// operators, TExpHandler, and the key helpers used by NTX indexes.
#include "expr_compiler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "disk_file.h"
#include "expr_nodes.h"

namespace dbf {
namespace expr {
namespace {

// ---------------------------------------------------------------------------------------------
// Operators.

enum class TOp { Power, Mul, Div, Add, Sub, Eq, Ne, Gt, Lt, Ge, Le, In, Not, And, Or };

// Lower levels bind tighter: the binder handles level 2 (power) first and level 8 (OR) last.
// Comparisons and "$" fall to the default, level 5, between the arithmetic operators and NOT.
int OpLevel(TOp op) {
  switch (op) {
    case TOp::Power: return 2;
    case TOp::Mul: case TOp::Div: return 3;
    case TOp::Add: case TOp::Sub: return 4;
    case TOp::Not: return 6;
    case TOp::And: return 7;
    case TOp::Or: return 8;
    default: return 5;
  }
}

// The operator's text in messages and in the written-back expression.
const char* OpText(TOp op) {
  switch (op) {
    case TOp::Power: return "^";
    case TOp::Mul: return "*";
    case TOp::Div: return "/";
    case TOp::Add: return "+";
    case TOp::Sub: return "-";
    case TOp::Eq: return "=";
    case TOp::Ne: return "#";
    case TOp::Gt: return ">";
    case TOp::Lt: return "<";
    case TOp::Ge: return ">=";
    case TOp::Le: return "<=";
    case TOp::In: return "in string";
    case TOp::Not: return ".NOT.";
    case TOp::And: return ".AND.";
    case TOp::Or: return ".OR.";
  }
  return "?";
}

bool IsComparison(TOp op) {
  return op == TOp::Eq || op == TOp::Ne || op == TOp::Gt || op == TOp::Lt || op == TOp::Ge ||
         op == TOp::Le;
}

// Turns a three-way result (negative, zero, positive) into the truth of a comparison operator.
// Every operator that is not a comparison gives false, so callers check IsComparison first.
bool CompareResult(TOp op, int cmp) {
  switch (op) {
    case TOp::Eq: return cmp == 0;
    case TOp::Ne: return cmp != 0;
    case TOp::Gt: return cmp > 0;
    case TOp::Lt: return cmp < 0;
    case TOp::Ge: return cmp >= 0;
    case TOp::Le: return cmp <= 0;
    default: return false;
  }
}

// x ^ y: the exponent truncated to n; n from 1 to 1024 by repeated multiplication, otherwise
// (below 1, or huge) the real power function of the untruncated exponent.
double Power(double x, double y) {
  // Example: 2 ^ 3 gives n = 3, and the loop multiplies 2 by itself twice to get 8. With 2 ^ 3.7,
  // n is also 3, so the result is 8 as well.
  double n = std::trunc(y);
  if (n >= 1 && n <= 1024) {
    double r = x;
    for (int i = 1; i < static_cast<int>(n); ++i) r *= x;
    return r;
  }
  // Exponents below 1 (0, negatives, fractions such as 0.5) and those above 1024 go to std::pow
  // with the exponent as given, so 4 ^ 0.5 gives 2.
  return std::pow(x, y);
}

// ---------------------------------------------------------------------------------------------
// Nodes.

class TLiteral : public TNode {
 public:
  // Holds a constant value together with the exact source text it was read from. Write reproduces
  // that text, so a date or quoted literal reads back unchanged.
  TLiteral(TExpValue v, std::string written) : value_(std::move(v)), written_(std::move(written)) {}
  // Copies member by member into the caller's buffer rather than replacing it, so out.text keeps
  // and reuses its capacity across evaluations.
  void Eval(TEvalContext&, TExpValue& out) override {
    out.kind = value_.kind;
    out.number = value_.number;
    out.boolean = value_.boolean;
    out.text.assign(value_.text);
    out.width = value_.width;
    out.decimals = value_.decimals;
  }
  void Write(std::string& s) const override { s += written_; }

 private:
  TExpValue value_;
  std::string written_;
};

// A reference to one field of the record source by index. It reads that field's current bytes on
// every evaluation, and the field's width and decimals travel with the value.
class TFieldNode : public TNode {
 public:
  TFieldNode(int index, const TExpField& f) : index_(index), field_(f) {}
  void Eval(TEvalContext& ctx, TExpValue& out) override {
    TExpRecordSource& src = *ctx.source;
    out.width = field_.width;
    out.decimals = field_.decimals;
    switch (field_.type) {
      case 'N':
      case 'F': {
        double v = 0;
        // Trailing blanks are stripped before parsing. Bytes that still do not read as a number
        // give 0, so a blank N field evaluates to 0.
        std::string_view raw = TrimRightSpaces(src.FieldBytes(index_));
        if (!ExpParseNumber(raw, v)) v = 0;
        out.kind = TExpKind::Number;
        out.number = v;
        break;
      }
      case 'D':
        out.kind = TExpKind::Date;
        out.number = RawDate(src.FieldBytes(index_));
        break;
      case 'L': {
        std::string_view raw = src.FieldBytes(index_);
        out.kind = TExpKind::Boolean;
        // Only a first byte of T, t, Y, y, J or j makes the logical true. Anything else, including
        // blanks and an empty field, is false.
        out.boolean = !raw.empty() && std::strchr("TtYyJj", raw[0]) != nullptr && raw[0] != 0;
        break;
      }
      case 'M':
      case 'B':
      case 'G':
        out.kind = TExpKind::Text;
        // Memo-like fields (M, B, G) are read through the source's memo text rather than the
        // record bytes.
        out.text = src.MemoText(index_);
        break;
      default: {
        // Every other field type keeps its raw bytes, trailing blanks included. Text comparisons
        // trim those blanks later.
        std::string_view raw = src.FieldBytes(index_);
        out.kind = TExpKind::Text;
        out.text.assign(raw.data(), raw.size());
        break;
      }
    }
  }
  void Write(std::string& s) const override { s += field_.name; }
  // Gives the eight key characters of a D field straight from its bytes: the bytes themselves for
  // a valid date, eight blanks otherwise. False means the node is not a D field and wrote nothing.
  bool DateDigits(TEvalContext& ctx, char* out8) override {
    if (field_.type != 'D') return false;
    std::string_view raw = ctx.source->FieldBytes(index_);
    if (RawDate(raw) > 0)
      std::memcpy(out8, raw.data(), 8);
    else
      std::memset(out8, ' ', 8);
    return true;
  }

 private:
  // The day number of a D field's bytes: only 8 digits other than "00000000" forming a valid
  // yyyymmdd date give a date, else 0.
  static int32_t RawDate(std::string_view raw) {
    if (raw.size() != 8) return 0;
    for (char c : raw)
      if (c < '0' || c > '9') return 0;
    // Digits 0–3 are the year, 4–5 the month and 6–7 the day. ExpJulianFromYmd decides validity,
    // so a month of 13 or a day of 00 gives a day number of 0 or less, and that counts as no date
    // above.
    return ExpJulianFromYmd((raw[0] - '0') * 1000 + (raw[1] - '0') * 100 + (raw[2] - '0') * 10 +
                                (raw[3] - '0'),
                            (raw[4] - '0') * 10 + (raw[5] - '0'), (raw[6] - '0') * 10 + (raw[7] - '0'));
  }

  int index_;
  TExpField field_;
};

// A call to a built-in function. TCall holds the function and its compiled argument trees. An
// argument may be null when its text was blank, and Write skips such arguments.
class TFunctionNode : public TNode {
 public:
  TFunctionNode(const TExpFunction* fn, std::vector<std::unique_ptr<TNode>> args)
      : call_(fn, std::move(args)) {}
  void Eval(TEvalContext& ctx, TExpValue& out) override { call_.Run(ctx, out); }
  void Write(std::string& s) const override {
    s += call_.Function().name;
    s += '(';
    bool first = true;
    for (const auto& a : call_.Args()) {
      if (!first) s += ',';
      first = false;
      if (a) a->Write(s);
    }
    s += ')';
  }

 private:
  TCall call_;
};

class TOperatorNode : public TNode {
 public:
  TOperatorNode(TOp op, std::unique_ptr<TNode> left, std::unique_ptr<TNode> right)
      : op_(op), left_(std::move(left)), right_(std::move(right)) {}
  int Level() const override { return OpLevel(op_); }
  // Writes the tree back as expression text. NOT has only a right operand, and "$" is written in
  // place of the message text "in string".
  void Write(std::string& s) const override {
    if (op_ == TOp::Not) {
      s += ".NOT.";
      WriteChild(s, right_.get(), true);
      return;
    }
    WriteChild(s, left_.get(), false);
    // Word operators stand between blanks, so "1 .AND. X" does not read back as the number "1.".
    if (op_ == TOp::And || op_ == TOp::Or)
      (s += ' ', s += OpText(op_)) += ' ';
    else
      s += op_ == TOp::In ? "$" : OpText(op_);
    WriteChild(s, right_.get(), true);
  }
  void Eval(TEvalContext& ctx, TExpValue& out) override;

 private:
  void WriteChild(std::string& s, const TNode* n, bool right) const {
    if (!n) return;
    int level = n->Level();
    // Parentheses are added when the child binds more loosely than this operator, or when it is a
    // right child of the same level. This keeps left association, so 8-(2-1) does not write back
    // as 8-2-1. Level 6 is excluded so that nested NOTs write as .NOT..NOT.X.
    bool paren = level > Level() || (right && level == Level() && level != 6);
    if (paren) s += '(';
    n->Write(s);
    if (paren) s += ')';
  }
  // Raised when an operand is absent (the binder leaves a side null when nothing stood there) or
  // when an operand evaluates to no value.
  [[noreturn]] void Missing() const { ThrowExp(expmsg::kTargetMissing, {OpText(op_)}); }
  void EvalText(TEvalContext& ctx, TExpValue& left, const TExpValue& right);

  TOp op_;
  std::unique_ptr<TNode> left_;
  std::unique_ptr<TNode> right_;
  // Kept as a member so the right operand's text buffer is reused between evaluations instead of
  // being allocated each time.
  TExpValue scratch_;  // the right operand
  std::string a_, b_;  // case-folded copies for case-insensitive comparisons
};

// Empty and Unknown are the kinds that carry no value; operators refuse them as operands.
bool NoValue(const TExpValue& v) { return v.kind == TExpKind::Empty || v.kind == TExpKind::Unknown; }

// The right operand is evaluated into scratch_ before the left operand is evaluated into out. The
// result is then built in place in out, so the left value is overwritten.
void TOperatorNode::Eval(TEvalContext& ctx, TExpValue& out) {
  if (!right_) Missing();
  if (op_ == TOp::Not) {
    right_->Eval(ctx, out);
    if (NoValue(out)) Missing();
    if (out.kind != TExpKind::Boolean) ThrowExp(expmsg::kValueInvalid, {"boolean"});
    out.boolean = !out.boolean;
    out.width = 0;
    return;
  }
  if (!left_) Missing();
  TExpValue& right = scratch_;
  right_->Eval(ctx, right);
  left_->Eval(ctx, out);
  if (NoValue(out) || NoValue(right)) Missing();
  TExpKind lk = out.kind, rk = right.kind;
  bool numeric = IsNumericKind(lk) && IsNumericKind(rk);
  bool text = IsTextKind(lk) && IsTextKind(rk);
  // Different kinds are accepted only when both sides are numeric kinds or both are text kinds.
  // For example, a logical compared with text raises kSidesMismatch.
  if (lk != rk && !numeric && !text) ThrowExp(expmsg::kSidesMismatch);

  // Logical operands allow only =, #, .AND. and .OR.; arithmetic and ordering on logicals raise
  // kValueInvalid. Note that .AND. and .OR. are handled only in this branch.
  if (lk == TExpKind::Boolean) {
    bool l = out.boolean, r = right.boolean;
    switch (op_) {
      case TOp::Eq: out.boolean = l == r; break;
      case TOp::Ne: out.boolean = l != r; break;
      case TOp::And: out.boolean = l && r; break;
      case TOp::Or: out.boolean = l || r; break;
      case TOp::Power: case TOp::Mul: case TOp::Div: case TOp::Add: case TOp::Sub:
        ThrowExp(expmsg::kValueInvalid, {"number"});
      default:
        ThrowExp(expmsg::kValueInvalid, {"assigned"});
    }
    out.width = 0;
    return;
  }
  if (numeric) {
    double l = out.number, r = right.number;
    if (IsComparison(op_)) {
      double d = l - r;
      // d != d is true only for NaN. Such a comparison is true for # and false for every other
      // operator.
      if (d != d) {  // an undefined number (0/0) equals nothing
        out.SetBoolean(op_ == TOp::Ne);
        return;
      }
      int cmp = d < 0 ? -1 : d > 0 ? 1 : 0;
      out.SetBoolean(CompareResult(op_, cmp));
      return;
    }
    double v;
    switch (op_) {
      case TOp::Add: v = l + r; break;
      case TOp::Sub: v = l - r; break;
      case TOp::Mul: v = l * r; break;
      case TOp::Div: v = l / r; break;
      case TOp::Power: v = Power(l, r); break;
      default: ThrowExp(expmsg::kValueInvalid, {"assigned"});
    }
    // The result kind copies the right operand's kind. Width and decimals are reset because a
    // computed number has no field layout.
    out.kind = rk;  // arithmetic takes the kind of the right operand
    out.number = v;
    out.width = 0;
    out.decimals = 0;
    return;
  }
  if (text) {
    EvalText(ctx, out, right);
    return;
  }
  ThrowExp(expmsg::kValueInvalid, {"assigned"});
}

// Text operators: + concatenates, - concatenates with the left side's trailing blanks moved to the
// end, $ tests containment, and comparisons order the texts. The result replaces left in place.
void TOperatorNode::EvalText(TEvalContext& ctx, TExpValue& left, const TExpValue& right) {
  switch (op_) {
    case TOp::Add:
      left.text += right.text;
      left.kind = TExpKind::Text;
      left.width = 0;
      return;
    // Example: "AB  " - "CD" trims the left to "AB", appends "CD" and pads back to the total of 6,
    // giving "ABCD  ".
    case TOp::Sub: {
      size_t total = left.text.size() + right.text.size();
      left.text.resize(TrimRightSpaces(left.text).size());
      left.text += right.text;
      left.text.resize(total, ' ');
      left.kind = TExpKind::Text;
      left.width = 0;
      return;
    }
    case TOp::In: {
      bool found;
      // "$" tests whether the left text occurs inside the right text. An empty left text is never
      // found, even though find would match it at position 0.
      if (left.text.empty()) {
        found = false;
      } else if (ctx.caseInsensitive) {
        a_ = AnsiUpper(left.text);
        b_ = AnsiUpper(right.text);
        found = b_.find(a_) != std::string::npos;
      } else {
        found = right.text.find(left.text) != std::string::npos;
      }
      left.SetBoolean(found);
      return;
    }
    default:
      break;
  }
  if (!IsComparison(op_)) ThrowExp(expmsg::kValueInvalid, {"assigned"});
  int cmp;
  // An empty text sorts before any non-empty text, and two empty texts are equal. The trimming and
  // case folding below apply only when both sides are non-empty.
  if (left.text.empty() || right.text.empty()) {
    cmp = left.text.empty() == right.text.empty() ? 0 : left.text.empty() ? -1 : 1;
  } else {
    // Trailing blanks do not count, so "AB " = "AB" is true. With caseInsensitive set, both sides
    // are compared through their AnsiUpper copies held in a_ and b_.
    std::string_view a = TrimRightSpaces(left.text), b = TrimRightSpaces(right.text);
    if (ctx.caseInsensitive) {
      a_ = AnsiUpper(a);
      b_ = AnsiUpper(b);
      a = a_;
      b = b_;
    }
    // Pattern matching applies only to = and #, only when partialCompare is on, and only when the
    // right text starts or ends with the wildAny character. Any other right text is an ordinary
    // comparison.
    if (ctx.partialCompare && (op_ == TOp::Eq || op_ == TOp::Ne) && !b.empty() &&
        (b.front() == ctx.wildAny || b.back() == ctx.wildAny)) {
      bool match = WildcardMatch(a, b, ctx.wildAny, ctx.wildOne);
      left.SetBoolean(op_ == TOp::Eq ? match : !match);
      return;
    }
    cmp = AnsiCompareStr(a, b);
  }
  left.SetBoolean(CompareResult(op_, cmp));
}

// ---------------------------------------------------------------------------------------------
// The compiler.

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Every byte up to and including the space counts as a blank, control characters included. Bytes
// from 128 up are not blanks because of the unsigned cast.
bool IsSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view s) { return TrimRightBlank(TrimLeftBlank(s)); }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AnsiUpperChar(a[i]) != AnsiUpperChar(b[i])) return false;
  return true;
}

// The characters that open a literal, and what closes each: quotes close themselves, [ closes with
// ] and { closes with }. There is no escape, so a literal ends at the first closing character.
char ClosingOf(char open) {
  switch (open) {
    case '"': return '"';
    case '\'': return '\'';
    case '[': return ']';
    case '{': return '}';
    default: return 0;
  }
}

// Position of the ")" that closes the "(" at `open`, skipping over literals; npos when missing.
size_t MatchingParen(std::string_view s, size_t open) {
  // Scanning starts at the "(" itself, so it raises depth to 1. Parentheses inside quoted or
  // bracketed literals are skipped together with the literal.
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (char close = ClosingOf(c)) {
      size_t end = s.find(close, i + 1);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Splits the text between a call's parentheses at the commas outside literals and parentheses.
std::vector<std::string_view> SplitArguments(std::string_view s) {
  // Blank text between the parentheses means no arguments. Otherwise "f(a,,b)" yields three parts,
  // and the blank middle part later compiles to a null argument.
  std::vector<std::string_view> parts;
  if (Trim(s).empty()) return parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (char close = ClosingOf(c)) {
      size_t end = s.find(close, i + 1);
      if (end == std::string_view::npos) break;  // the argument reports its own literal
      i = end;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      // Only commas at depth 0 separate arguments. In "f(g(1,2),3)" the text "g(1,2),3" splits
      // into "g(1,2)" and "3".
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// One entry of the flat token list built by Expression. An item is either an operand node or an
// operator still waiting for its operands. Bind merges the items level by level until one node
// remains.
struct TItem {
  std::unique_ptr<TNode> node;  // operand, or a bound operator
  bool isOp = false;            // an operator not bound yet
  TOp op = TOp::Add;
};

// Compiles expression text against an optional record source. Each text or subtext goes through
// Expression, which splits it into alternating operands and operators and then hands the flat list
// to Bind.
class TCompiler {
 public:
  // Each field is registered twice, under its upper-cased name and as TABLE.NAME, so both plain
  // and qualified references find the same index. Without a source, no field name can be found.
  TCompiler(std::string_view whole, TExpRecordSource* source) : whole_(whole), source_(source) {
    if (source_) {
      table_ = AnsiUpper(source_->TableName());
      for (int i = 0; i < source_->FieldCount(); ++i) {
        const TExpField& f = source_->Field(i);
        names_.push_back({AnsiUpper(f.name), i});
        names_.push_back({table_ + "." + AnsiUpper(f.name), i});
      }
    }
  }

  std::unique_ptr<TNode> Expression(std::string_view s, int nesting);

 private:
  [[noreturn]] void Syntax() const { ThrowExp(expmsg::kSyntax, {whole_}); }
  std::unique_ptr<TNode> Operand(std::string_view s, size_t& pos, int nesting);
  std::unique_ptr<TNode> Name(std::string_view s, size_t& pos, int nesting);
  bool NotAt(std::string_view s, size_t pos, size_t& len) const;
  TOp Operator(std::string_view s, size_t& pos) const;
  std::unique_ptr<TNode> Bind(std::vector<TItem>& items);

  std::string whole_;
  TExpRecordSource* source_;
  std::string table_;
  std::vector<std::pair<std::string, int>> names_;
};

// A NOT at pos: "!", ".NOT." or the word NOT.
bool TCompiler::NotAt(std::string_view s, size_t pos, size_t& len) const {
  // "!" counts as NOT only here, where an operand is expected. After an operand, Operator reads
  // "!=" instead.
  if (s[pos] == '!') {
    len = 1;
    return true;
  }
  if (s[pos] == '.' && s.size() - pos >= 5 && EqualNoCase(s.substr(pos, 5), ".NOT.")) {
    len = 5;
    return true;
  }
  // The bare word NOT must end at a non-name character, so a name such as NOTE is still read as a
  // name.
  if (s.size() - pos >= 3 && EqualNoCase(s.substr(pos, 3), "NOT") &&
      (pos + 3 == s.size() || !IsNameChar(s[pos + 3]))) {
    len = 3;
    return true;
  }
  return false;
}

std::unique_ptr<TNode> TCompiler::Expression(std::string_view text, int nesting) {
  // nesting counts parentheses, function arguments and NOT groups. The limit stops deep recursion
  // before a stack overflow can occur.
  if (nesting > kMaxExpNesting) ThrowExp(expmsg::kTooDeep);
  std::string_view s = Trim(text);
  // Blank text compiles to no node. A blank top-level expression evaluates as Unknown, and a blank
  // operand is reported as missing when evaluated.
  if (s.empty()) return nullptr;
  std::vector<TItem> items;
  size_t pos = 0;
  bool expectOperand = true;
  while (true) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (pos >= s.size()) break;
    if (expectOperand) {
      size_t notLen = 0;
      if (NotAt(s, pos, notLen)) {
        // A NOT at the start becomes a level-6 operator item, so Bind applies it after arithmetic
        // and comparisons: NOT A = B means NOT (A = B).
        if (items.empty()) {
          TItem it;
          it.isOp = true;
          it.op = TOp::Not;
          items.push_back(std::move(it));
          pos += notLen;
          continue;
        }
        // A NOT after other tokens takes the rest of the expression as one group.
        TItem it;
        // Example: in "A .AND. .NOT. B .OR. C", the text ".NOT. B .OR. C" compiles on its own to
        // (NOT B) OR C, and that group becomes the right operand of .AND.
        it.node = Expression(s.substr(pos), nesting + 1);
        items.push_back(std::move(it));
        pos = s.size();
        expectOperand = false;
        continue;
      }
      TItem it;
      // Operands and operators alternate. After this operand the loop expects an operator, so "A
      // B" fails in Operator with a syntax error.
      it.node = Operand(s, pos, nesting);
      items.push_back(std::move(it));
      expectOperand = false;
    } else {
      TItem it;
      it.isOp = true;
      it.op = Operator(s, pos);
      items.push_back(std::move(it));
      expectOperand = true;
    }
  }
  return Bind(items);
}

std::unique_ptr<TNode> TCompiler::Operand(std::string_view s, size_t& pos, int nesting) {
  char c = s[pos];
  if (c == '(') {
    size_t close = MatchingParen(s, pos);
    if (close == std::string_view::npos) ThrowExp(expmsg::kMissingParen);
    auto node = Expression(s.substr(pos + 1, close - pos - 1), nesting + 1);
    pos = close + 1;
    return node;
  }
  // A leading dot always starts a logical literal, which must be .T. or .F. in either case. Any
  // other text between the dots raises kExpectingLogical.
  if (c == '.') {
    size_t close = s.find('.', pos + 1);
    if (close == std::string_view::npos) ThrowExp(expmsg::kMissingPeriod);
    std::string_view inner = s.substr(pos + 1, close - pos - 1);
    TExpValue v;
    if (EqualNoCase(inner, "T"))
      v.SetBoolean(true);
    else if (EqualNoCase(inner, "F"))
      v.SetBoolean(false);
    else
      ThrowExp(expmsg::kExpectingLogical);
    pos = close + 1;
    return std::make_unique<TLiteral>(v, v.boolean ? ".T." : ".F.");
  }
  if (char close = ClosingOf(c)) {
    size_t end = s.find(close, pos + 1);
    if (end == std::string_view::npos) ThrowExp(expmsg::kMissingQuote, {std::string(1, c)});
    std::string_view inner = s.substr(pos + 1, end - pos - 1);
    std::string written(s.substr(pos, end - pos + 1));
    pos = end + 1;
    TExpValue v;
    // Text inside braces is a date read by ExpParseDate. Quoted and bracketed literals become text
    // exactly as written, with no escapes.
    if (c == '{') {
      v.SetDate(ExpParseDate(inner));
    } else {
      v.SetText(inner);
    }
    return std::make_unique<TLiteral>(v, written);
  }
  // A sign counts as part of a number only here, where an operand is expected. So in "A=-1" the
  // operator is "=" and the operand is "-1".
  if (IsDigit(c) || c == '+' || c == '-') {
    size_t start = pos;
    if (c == '+' || c == '-') ++pos;
    while (pos < s.size() && (IsDigit(s[pos]) || s[pos] == '.')) ++pos;
    std::string_view lit = s.substr(start, pos - start);
    TExpValue v;
    double d = 0;
    // Digits with more than one ".", or a text that does not read as a number (such as a lone
    // "-"), silently give 0 rather than an error.
    if (!ExpParseNumber(lit, d) || std::count(lit.begin(), lit.end(), '.') > 1) d = 0;
    v.SetNumber(d);
    size_t point = lit.find('.');
    // Example: "12.50" gives decimals 2 and width 5. The width is the literal's length, capped at
    // kMaxExpText.
    v.decimals = point == std::string_view::npos ? 0 : static_cast<int>(lit.size() - point - 1);
    v.width = static_cast<int>(std::min<size_t>(lit.size(), kMaxExpText));
    return std::make_unique<TLiteral>(v, std::string(lit));
  }
  if (IsNameStart(c)) return Name(s, pos, nesting);
  Syntax();
}

// Reads a name and resolves it. In order, it tries a function call, then the reserved words TRUE,
// FALSE and PI, then a field of the source. Anything else raises kNoFunction.
std::unique_ptr<TNode> TCompiler::Name(std::string_view s, size_t& pos, int nesting) {
  size_t start = pos;
  while (pos < s.size() && IsNameChar(s[pos])) ++pos;
  std::string name(s.substr(start, pos - start));
  std::string written = name;
  // A table-qualified field: TABLE->FIELD, or TABLE.FIELD when TABLE is this table's name.
  bool arrow = pos + 2 < s.size() && s[pos] == '-' && s[pos + 1] == '>' && IsNameStart(s[pos + 2]);
  // The dot form is accepted only when the qualifier equals this source's table name, ignoring
  // case. TABLE->FIELD is accepted for any qualifier.
  bool dot = pos + 1 < s.size() && s[pos] == '.' && IsNameStart(s[pos + 1]) && !table_.empty() &&
             EqualNoCase(name, table_);
  if (arrow || dot) {
    pos += arrow ? 2 : 1;
    size_t fieldStart = pos;
    while (pos < s.size() && IsNameChar(s[pos])) ++pos;
    written = name + (arrow ? "->" : ".") + std::string(s.substr(fieldStart, pos - fieldStart));
    name += "." + std::string(s.substr(fieldStart, pos - fieldStart));
  }
  // For "T.F" this is "F". For an unqualified name, find returns npos and npos + 1 wraps to 0, so
  // the whole name is kept.
  std::string fieldPart = name.substr(name.find('.') + 1);  // the whole name when unqualified
  size_t after = pos;
  while (after < s.size() && IsSpace(s[after])) ++after;
  // Only an unqualified name followed by "(" is a call; blanks are allowed before the parenthesis.
  if (!arrow && !dot && after < s.size() && s[after] == '(') {
    size_t close = MatchingParen(s, after);
    if (close == std::string_view::npos) ThrowExp(expmsg::kMissingParen);
    const TExpFunction* fn = FindExpFunction(name, source_ != nullptr);
    if (!fn) ThrowExp(expmsg::kNoFunction, {written});
    if (nesting + 1 > kMaxExpNesting) ThrowExp(expmsg::kTooDeep);
    std::vector<std::unique_ptr<TNode>> args;
    int depth = 0;
    for (std::string_view part : SplitArguments(s.substr(after + 1, close - after - 1))) {
      args.push_back(Expression(part, nesting + 1));
      // A function node's depth is one more than its deepest argument. This is checked against the
      // same tree limit as operators.
      if (args.back()) depth = std::max(depth, args.back()->depth);
    }
    pos = close + 1;
    auto node = std::make_unique<TFunctionNode>(fn, std::move(args));
    node->depth = depth + 1;
    if (node->depth > kMaxExpTreeDepth) ThrowExp(expmsg::kTooDeep);
    return node;
  }
  if (!arrow && !dot) {
    TExpValue v;
    // These reserved words are checked before fields, so an unqualified field named TRUE, FALSE or
    // PI is never reached.
    if (EqualNoCase(name, "TRUE") || EqualNoCase(name, "FALSE")) {
      v.SetBoolean(EqualNoCase(name, "TRUE"));
      return std::make_unique<TLiteral>(v, v.boolean ? "TRUE" : "FALSE");
    }
    if (EqualNoCase(name, "PI")) {
      v.SetNumber(3.1415926535897932385);
      return std::make_unique<TLiteral>(v, "PI");
    }
  }
  // Fields: only the first 10 characters of the field name as written are compared. A qualified
  // name is matched as table name plus that, so TRACKLOG->ACCOUNTNUM is found although it is
  // longer than 10 characters.
  std::string key = AnsiUpper(std::string_view(fieldPart).substr(0, 10));
  // The qualifier is upper-cased whole and the field part is cut to 10 characters, matching the
  // TABLE.NAME entries built in the constructor.
  if (arrow || dot) key = AnsiUpper(name.substr(0, name.find('.'))) + "." + key;
  for (const auto& [registered, index] : names_)
    if (registered == key) return std::make_unique<TFieldNode>(index, source_->Field(index));
  ThrowExp(expmsg::kNoFunction, {written});
}

TOp TCompiler::Operator(std::string_view s, size_t& pos) const {
  char c = s[pos];
  // A run of symbol characters. After the first character, only *, <, = and > extend the run, so
  // "<=" and "**" form one token while "=-" stops after "=".
  if (std::strchr("^*/+-=#<>!$", c) && c != 0) {
    size_t end = pos + 1;
    while (end < s.size() && std::strchr("*<=>", s[end]) && s[end] != 0) ++end;
    std::string_view sym = s.substr(pos, end - pos);
    static const struct {
      const char* text;
      TOp op;
    } kSymbols[] = {{"^", TOp::Power}, {"**", TOp::Power}, {"*", TOp::Mul}, {"/", TOp::Div},
                    {"+", TOp::Add},   {"-", TOp::Sub},    {"=", TOp::Eq},  {"==", TOp::Eq},
                    {"#", TOp::Ne},    {"<>", TOp::Ne},    {"!=", TOp::Ne}, {">", TOp::Gt},
                    {"<", TOp::Lt},    {">=", TOp::Ge},    {"=>", TOp::Ge}, {"<=", TOp::Le},
                    {"=<", TOp::Le},   {"$", TOp::In}};
    for (const auto& sy : kSymbols) {
      if (sym == sy.text) {
        pos = end;
        return sy.op;
      }
    }
    // A run that is not in the table, such as a lone "!" or "=>=", is a syntax error.
    Syntax();
  }
  // A word operator, optionally between dots.
  size_t p = pos;
  bool dotted = s[p] == '.';
  if (dotted) ++p;
  size_t start = p;
  while (p < s.size() && ((s[p] >= 'A' && s[p] <= 'Z') || (s[p] >= 'a' && s[p] <= 'z'))) ++p;
  std::string_view word = s.substr(start, p - start);
  if (dotted) {
    if (p >= s.size() || s[p] != '.') Syntax();
    ++p;
  }
  static const struct {
    const char* text;
    TOp op;
  } kWords[] = {{"AND", TOp::And}, {"OR", TOp::Or}, {"EQ", TOp::Eq}, {"NE", TOp::Ne},
                {"GE", TOp::Ge},   {"LE", TOp::Le}, {"LT", TOp::Lt}, {"GT", TOp::Gt}};
  for (const auto& w : kWords) {
    if (EqualNoCase(word, w.text)) {
      pos = p;
      return w.op;
    }
  }
  Syntax();
}

// Phase 2: for each level from 2 to 8, one pass from the left binds every operator of that level
// to the item before it (not for NOT) and the item after it.
std::unique_ptr<TNode> TCompiler::Bind(std::vector<TItem>& items) {
  // Example: "1+2*3" is [1,+,2,*,3]. At level 3 it becomes [1,+,(2*3)], and at level 4 it becomes
  // one node. Binding left to right within a level gives left association, so 8-2-1 becomes
  // (8-2)-1.
  for (int level = 2; level <= 8; ++level) {
    std::vector<TItem> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      TItem& it = items[i];
      if (!it.isOp || OpLevel(it.op) != level) {
        out.push_back(std::move(it));
        continue;
      }
      std::unique_ptr<TNode> left, right;
      // The left operand is taken from the output built so far, so it may be a node bound earlier
      // in this same pass. NOT never takes a left operand.
      if (it.op != TOp::Not && !out.empty() && !out.back().isOp) {
        left = std::move(out.back().node);
        out.pop_back();
      }
      // When no operand follows (a trailing operator or two operators in a row), the side stays
      // null and evaluation raises kTargetMissing.
      if (i + 1 < items.size() && !items[i + 1].isOp) {
        right = std::move(items[i + 1].node);
        ++i;
      }
      int depth = 1 + std::max(left ? left->depth : 0, right ? right->depth : 0);
      auto node = std::make_unique<TOperatorNode>(it.op, std::move(left), std::move(right));
      node->depth = depth;
      if (depth > kMaxExpTreeDepth) ThrowExp(expmsg::kTooDeep);
      TItem bound;
      bound.node = std::move(node);
      out.push_back(std::move(bound));
    }
    items = std::move(out);
  }
  // Anything other than exactly one bound node means the list could not be joined. For example, a
  // NOT left over as an unbound item ends here.
  if (items.size() != 1 || items[0].isOp) ThrowExp(expmsg::kCannotEvaluate);
  return std::move(items[0].node);
}

}  // namespace
}  // namespace expr

// ---------------------------------------------------------------------------------------------
// TExpHandler.

TExpHandler::TExpHandler() : context_(std::make_unique<expr::TEvalContext>()) {}
TExpHandler::~TExpHandler() = default;

// Clear runs first, so when compilation throws, the handler is left with no expression rather than
// the previous one.
void TExpHandler::Compile(std::string_view text, TExpRecordSource* source, bool indexExpression) {
  Clear();
  std::string_view trimmed = TrimRightBlank(TrimLeftBlank(text));
  expr::TCompiler compiler(trimmed, source);
  std::unique_ptr<expr::TNode> root = compiler.Expression(trimmed, 0);
  root_ = std::move(root);
  record_ = source;
  source_text_.assign(trimmed);
  context_->source = source;
  context_->indexExpression = indexExpression;
}

void TExpHandler::Clear() {
  root_.reset();
  record_ = nullptr;
  source_text_.clear();
  result_ = TExpValue{};
}

const TExpValue& TExpHandler::Evaluate() {
  // The matching options are copied on every evaluation, so changing them affects the next
  // evaluation without recompiling.
  context_->caseInsensitive = case_insensitive_;
  context_->partialCompare = partial_compare_;
  context_->wildAny = wild_any_;
  context_->wildOne = wild_one_;
  if (!root_) {
    result_.kind = TExpKind::Unknown;
    result_.text.clear();
    return result_;
  }
  root_->Eval(*context_, result_);
  return result_;
}

bool TExpHandler::EvaluateTrue() {
  // Any result that is not a logical, including Unknown for an empty expression, counts as false.
  const TExpValue& v = Evaluate();
  return v.kind == TExpKind::Boolean && v.boolean;
}

std::string TExpHandler::Text() const {
  std::string s;
  if (root_) root_->Write(s);
  return s;
}

// Evaluates once on the current record to decide the key's type and length. A text key is as long
// as this record's value. A logical key becomes a one-character C key.
TExpKeyInfo TExpHandler::KeyInfo() {
  const TExpValue& v = Evaluate();
  TExpKeyInfo info;
  switch (v.kind) {
    case TExpKind::Text:
    case TExpKind::Memo:
      info.kind = 'C';
      info.size = static_cast<int>(v.text.size());
      break;
    case TExpKind::Boolean:
      info.kind = 'C';
      info.size = 1;
      break;
    case TExpKind::Date:
    case TExpKind::DateTime:
      info.kind = 'D';
      info.size = 8;
      break;
    case TExpKind::Number:
    case TExpKind::Integer: {
      info.kind = 'N';
      info.size = 18;
      info.decimals = 4;
      // The field's width and decimals when the text up to its first blank is a field name.
      std::string_view head = source_text_;
      // Example: for "PRICE + 1" the head is "PRICE", so a field PRICE gives its own width and
      // decimals. For "PRICE+1" the head is the whole text, so the key keeps 18 digits with 4
      // decimals.
      head = head.substr(0, head.find_first_of(" \t"));
      if (record_) {
        std::string want = AnsiUpper(head);
        for (int i = 0; i < record_->FieldCount(); ++i) {
          const TExpField& f = record_->Field(i);
          // The comparison is exact: the stored field name is compared with the upper-cased head.
          if (f.name == want) {
            info.size = f.width;
            info.decimals = f.decimals;
            break;
          }
        }
      }
      break;
    }
    default:
      ThrowExp(expmsg::kValueInvalid, {"key"});
  }
  return info;
}

// Builds the fixed-length key text for the current record according to info. A value whose kind
// does not suit the key type raises an index error.
void TExpHandler::EvaluateKey(const TExpKeyInfo& info, std::string& out) {
  const TExpValue& v = Evaluate();
  size_t size = static_cast<size_t>(std::max(info.size, 0));
  switch (info.kind) {
    case 'C':
      if (IsTextKind(v.kind)) {
        // Text is cut or padded with blanks to exactly size characters, so every key of a C index
        // has the same length.
        out.assign(v.text, 0, std::min(size, v.text.size()));
        out.resize(size, ' ');
        return;
      }
      if (v.kind == TExpKind::Boolean) {
        out.assign(1, v.boolean ? 'T' : 'F');
        out.resize(size, ' ');
        return;
      }
      break;
    case 'N':
      if (IsNumericKind(v.kind)) {
        out = NumberKey(v.number, info.size, info.decimals);
        return;
      }
      break;
    case 'D':
      if (IsNumericKind(v.kind)) {
        out = DateKey(v.number);
        out.resize(size, ' ');
        return;
      }
      break;
    default:
      break;
  }
  throw EDbfError(TDbfErrorKind::kIndex, expmsg::kVariantMismatch);
}

// ---------------------------------------------------------------------------------------------
// Keys.

std::string NumberKey(double v, int size, int decimals) {
  // Example for a negative value: each digit d becomes the byte 92 - d, so '0' (48) becomes 44 and
  // '9' (57) becomes 35. Negative digits then sort below '0', and a larger magnitude gives a
  // smaller key.
  if (size <= 0) return {};
  if (decimals < 0) decimals = 0;
  bool negative = v < 0;
  std::string s;
  if (std::isfinite(v) && decimals < size) {
    s = ExpFormatFixed(std::fabs(v), decimals);
    // A formatted value longer than size keeps only its last size characters, and a shorter one is
    // padded on the left with zeros.
    if (s.size() > static_cast<size_t>(size)) s.erase(0, s.size() - static_cast<size_t>(size));
    s.insert(0, static_cast<size_t>(size) - s.size(), '0');
  } else {
    // A value that is not finite, or decimals not smaller than size, fills the key with nines, the
    // largest key of its sign.
    s.assign(static_cast<size_t>(size), '9');
  }
  // A value that rounds to all zeros is written as non-negative, so -0.00001 with 2 decimals gives
  // the same key as 0.
  if (s.find_first_not_of("0.") == std::string::npos) negative = false;  // -0 is 0
  if (negative)
    for (char& c : s)
      if (c >= '0' && c <= '9') c = static_cast<char>(92 - c);
  return s;
}

std::string DateKey(double julianDay) {
  int y, m, d;
  // A value that is no date gives "00000000", which sorts before every real date.
  if (!ExpYmdFromJulian(julianDay, y, m, d)) return "00000000";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  return buf;
}

// Turns a typed search text into the key form of the index. An unreadable number searches for 0,
// and a date goes through the one date reader.
std::string SearchKey(const TExpKeyInfo& info, std::string_view text) {
  switch (info.kind) {
    case 'N': {
      double v = 0;
      if (!ExpParseNumber(text, v)) v = 0;
      return NumberKey(v, info.size, info.decimals);
    }
    case 'D':
      return DateKey(ExpParseDate(text));
    default:
      // A C search text loses only its trailing blanks and is not padded to the key length.
      return std::string(TrimRightSpaces(text));
  }
}

int CompareKeyValues(const TExpValue& a, const TExpValue& b) {
  if (IsNumericKind(a.kind) && IsNumericKind(b.kind))
    return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  if (IsTextKind(a.kind) && IsTextKind(b.kind)) {
    // Text keys compare bytewise, case-sensitive, after trailing blanks are dropped. When one text
    // is a prefix of the other, the shorter sorts first.
    std::string_view x = TrimRightSpaces(a.text), y = TrimRightSpaces(b.text);
    size_t n = std::min(x.size(), y.size());
    int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
  }
  // A logical true sorts after false. Mixed kinds such as text against number raise an index
  // error.
  if (a.kind == TExpKind::Boolean && b.kind == TExpKind::Boolean)
    return a.boolean == b.boolean ? 0 : a.boolean ? 1 : -1;
  throw EDbfError(TDbfErrorKind::kIndex, expmsg::kVariantMismatch);
}

// Anchored glob match without recursion: on a mismatch after an "any run" the run grows by one.
bool WildcardMatch(std::string_view text, std::string_view pattern, char anyRun, char oneChar) {
  // Example: text "ABC" with pattern "A*C". 'A' matches, and "*" records the restart point. 'C'
  // fails against 'B', so the run grows to cover 'B'. Then 'C' matches and the whole pattern is
  // used, so the result is true.
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == anyRun) {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == oneChar || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == anyRun) ++p;
  return p == pattern.size();
}

}  // namespace dbf
