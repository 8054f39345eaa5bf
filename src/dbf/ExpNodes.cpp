// The nodes of a compiled expression tree: literals, fields, function calls and operators, with
// the operator rules (kinds that must match, numeric, Boolean and text operands).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/Values.h"
#include "dbf/ExpNodes.h"

namespace tallimo::dbf {
namespace expr {

// A lower level binds tighter: power 2, multiply and divide 3, add and subtract 4, comparisons and
// "$" (the default) 5, NOT 6, AND 7, OR 8; WriteChild uses these to decide where parentheses go.
int OpLevel(TOp op) {
  switch (op) {
    case TOp::kPower: return 2;
    case TOp::kMul: case TOp::kDiv: return 3;
    case TOp::kAdd: case TOp::kSub: return 4;
    case TOp::kNot: return 6;
    case TOp::kAnd: return 7;
    case TOp::kOr: return 8;
    default: return 5;
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Operators.

// The operator's text in messages and in the written-back expression.
const char* OpText(TOp op) {
  switch (op) {
    case TOp::kPower: return "^";
    case TOp::kMul: return "*";
    case TOp::kDiv: return "/";
    case TOp::kAdd: return "+";
    case TOp::kSub: return "-";
    case TOp::kEq: return "=";
    case TOp::kNe: return "#";
    case TOp::kGt: return ">";
    case TOp::kLt: return "<";
    case TOp::kGe: return ">=";
    case TOp::kLe: return "<=";
    // This text appears in messages only; Write writes "$" for this operator.
    case TOp::kIn: return "in string";
    case TOp::kNot: return ".NOT.";
    case TOp::kAnd: return ".AND.";
    case TOp::kOr: return ".OR.";
  }
  return "?";
}

bool IsComparison(TOp op) {
  return op == TOp::kEq || op == TOp::kNe || op == TOp::kGt || op == TOp::kLt || op == TOp::kGe ||
         op == TOp::kLe;
}

// Turns a -1/0/1 result into the operator's answer; any operator that is not a comparison gives
// false.
bool CompareResult(TOp op, int cmp) {
  switch (op) {
    case TOp::kEq: return cmp == 0;
    case TOp::kNe: return cmp != 0;
    case TOp::kGt: return cmp > 0;
    case TOp::kLt: return cmp < 0;
    case TOp::kGe: return cmp >= 0;
    case TOp::kLe: return cmp <= 0;
    default: return false;
  }
}

// x ^ y: the exponent truncated to n; n from 1 to 1024 by repeated multiplication, otherwise
// (below 1, or huge) the real power function of the untruncated exponent.
double Power(double x, double y) {
  // Power(2, 3.7) truncates the exponent to 3 and multiplies 2·2·2 = 8, dropping the fraction;
  // Power(2, 0.5) and Power(2, -1) go to std::pow with the exponent as given.
  double n = std::trunc(y);
  if (n >= 1 && n <= 1024) {
    double r = x;
    for (int i = 1; i < static_cast<int>(n); ++i) r *= x;
    return r;
  }
  return std::pow(x, y);
}

// ---------------------------------------------------------------------------------------------
// Nodes.

class TLiteral : public TNode {
 public:
  TLiteral(TExpValue v, std::string written) : value_(std::move(v)), written_(std::move(written)) {}
  // Copies member by member so out keeps its own text buffer between evaluations.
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

// Reads and converts the field's bytes on every evaluation, by the type letter held from compile
// time; types M, B and G give the memo text as Text, and any unlisted letter gives the raw bytes,
// trailing spaces included.
class TFieldNode : public TNode {
 public:
  TFieldNode(int index, const TExpField& f) : index_(index), field_(f) {}
  void Eval(TEvalContext& ctx, TExpValue& out) override {
    TExpRecordSource& src = *ctx.source;
    out.width = field_.width;
    out.decimals = field_.decimals;
    switch (field_.type) {
      case 'N':
      case 'F':
        out.kind = TExpKind::Number;
        out.number = NumberOfFieldBytes(src.FieldBytes(index_));
        break;
      case 'D':
        out.kind = TExpKind::Date;
        out.number = DateOfFieldBytes(src.FieldBytes(index_));
        break;
      case 'L':
        out.kind = TExpKind::Boolean;
        out.boolean = LogicalOfFieldBytes(src.FieldBytes(index_));
        break;
      case 'M':
      case 'B':
      case 'G':
        out.kind = TExpKind::Text;
        out.text = src.MemoText(index_);
        break;
      default: {
        std::string_view raw = src.FieldBytes(index_);
        out.kind = TExpKind::Text;
        out.text.assign(raw.data(), raw.size());
        break;
      }
    }
  }
  void Write(std::string& s) const override { s += field_.name; }
  // Only date fields answer: the 8 raw bytes when they hold a date above 0, otherwise 8 spaces.
  bool DateDigits(TEvalContext& ctx, char* out8) override {
    if (field_.type != 'D') return false;
    std::string_view raw = ctx.source->FieldBytes(index_);
    if (DateOfFieldBytes(raw) > 0)
      std::memcpy(out8, raw.data(), 8);
    else
      std::memset(out8, ' ', 8);
    return true;
  }

 private:
  int index_;
  TExpField field_;
};

class TFunctionNode : public TNode {
 public:
  TFunctionNode(const TExpFunction* fn, std::vector<std::unique_ptr<TNode>> args)
      : call_(fn, std::move(args)) {}
  void Eval(TEvalContext& ctx, TExpValue& out) override { call_.Run(ctx, out); }
  // Arguments are written comma-separated; a null argument writes nothing between its commas.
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
  void Write(std::string& s) const override {
    // A NOT has only a right operand, written as a right child.
    if (op_ == TOp::kNot) {
      s += ".NOT.";
      WriteChild(s, right_.get(), true);
      return;
    }
    WriteChild(s, left_.get(), false);
    // Word operators stand between blanks, so "1 .AND. X" does not read back as the number "1.".
    if (op_ == TOp::kAnd || op_ == TOp::kOr)
      (s += ' ', s += OpText(op_)) += ' ';
    else
      s += op_ == TOp::kIn ? "$" : OpText(op_);
    WriteChild(s, right_.get(), true);
  }
  void Eval(TEvalContext& ctx, TExpValue& out) override;

 private:
  // A child is grouped when it binds looser than this node, or on the right at the same level
  // (1-(2-3) keeps its parentheses, 1-2-3 needs none), except between NOTs; a + child under * is
  // written "(1+2)*3".
  void WriteChild(std::string& s, const TNode* n, bool right) const {
    if (!n) {
      s += "()";  // an empty group
      return;
    }
    int level = n->Level();
    // A NOT inside a binary operator is always grouped: written bare after other tokens it would
    // take the rest of the expression with it.
    auto* op = dynamic_cast<const TOperatorNode*>(n);
    bool paren = level > Level() || (right && level == Level() && level != 6) ||
                 (op && op->op_ == TOp::kNot && op_ != TOp::kNot);
    if (paren) s += '(';
    n->Write(s);
    if (paren) s += ')';
  }
  [[noreturn]] void Missing() const { ThrowExp(msg::kTargetMissing, {OpText(op_)}); }
  void EvalText(TEvalContext& ctx, TExpValue& left, const TExpValue& right);

  TOp op_;
  std::unique_ptr<TNode> left_;
  std::unique_ptr<TNode> right_;
  TExpValue scratch_;  // the right operand
  std::string a_, b_;  // case-folded copies for case-insensitive comparisons
};

bool NoValue(const TExpValue& v) { return v.kind == TExpKind::Empty || v.kind == TExpKind::Unknown; }

void TOperatorNode::Eval(TEvalContext& ctx, TExpValue& out) {
  // A missing child raises the "target missing" message with the operator's text.
  if (!right_) Missing();
  if (op_ == TOp::kNot) {
    right_->Eval(ctx, out);
    if (NoValue(out)) Missing();
    if (out.kind != TExpKind::Boolean) ThrowExp(msg::kValueInvalid, {"boolean"});
    out.boolean = !out.boolean;
    out.width = 0;
    return;
  }
  if (!left_) Missing();
  // The right operand goes into this node's own scratch_ and the left straight into out, so the
  // result is built in place in the caller's buffer.
  TExpValue& right = scratch_;
  right_->Eval(ctx, right);
  left_->Eval(ctx, out);
  // An Empty or Unknown operand on either side counts as missing.
  if (NoValue(out) || NoValue(right)) Missing();
  TExpKind lk = out.kind, rk = right.kind;
  bool numeric = IsNumericKind(lk) && IsNumericKind(rk);
  bool text = IsTextKind(lk) && IsTextKind(rk);
  // Kinds must match unless both count as numeric or both as text.
  if (lk != rk && !numeric && !text) ThrowExp(msg::kSidesMismatch);

  // Both Boolean operands are already evaluated here, so AND and OR never skip a side; arithmetic
  // on Booleans raises "number", other operators "assigned".
  if (lk == TExpKind::Boolean) {
    bool l = out.boolean, r = right.boolean;
    switch (op_) {
      case TOp::kEq: out.boolean = l == r; break;
      case TOp::kNe: out.boolean = l != r; break;
      case TOp::kAnd: out.boolean = l && r; break;
      case TOp::kOr: out.boolean = l || r; break;
      case TOp::kPower: case TOp::kMul: case TOp::kDiv: case TOp::kAdd: case TOp::kSub:
        ThrowExp(msg::kValueInvalid, {"number"});
      default:
        ThrowExp(msg::kValueInvalid, {"assigned"});
    }
    out.width = 0;
    return;
  }
  if (numeric) {
    double l = out.number, r = right.number;
    if (IsComparison(op_)) {
      double d = l - r;
      // The difference is not a number when either side is 0/0: then only "#" is true.
      if (d != d) {  // an undefined number (0/0) equals nothing
        out.SetBoolean(op_ == TOp::kNe);
        return;
      }
      int cmp = d < 0 ? -1 : d > 0 ? 1 : 0;
      out.SetBoolean(CompareResult(op_, cmp));
      return;
    }
    double v;
    switch (op_) {
      case TOp::kAdd: v = l + r; break;
      case TOp::kSub: v = l - r; break;
      case TOp::kMul: v = l * r; break;
      case TOp::kDiv: v = l / r; break;
      case TOp::kPower: v = Power(l, r); break;
      default: ThrowExp(msg::kValueInvalid, {"assigned"});
    }
    // When both kinds count as numeric but differ, the result takes the right operand's kind.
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
  ThrowExp(msg::kValueInvalid, {"assigned"});
}

// "+" joins the texts as they are; "-" moves the left text's trailing spaces to the end, keeping
// the total length: "AB  " - "CD" gives "ABCD  ".
void TOperatorNode::EvalText(TEvalContext& ctx, TExpValue& left, const TExpValue& right) {
  switch (op_) {
    case TOp::kAdd:
      left.text += right.text;
      left.kind = TExpKind::Text;
      left.width = 0;
      return;
    case TOp::kSub: {
      size_t total = left.text.size() + right.text.size();
      left.text.resize(core::TrimRightSpaces(left.text).size());
      left.text += right.text;
      left.text.resize(total, ' ');
      left.kind = TExpKind::Text;
      left.width = 0;
      return;
    }
    case TOp::kIn: {
      bool found;
      // An empty left text is never found, even in an empty right text; otherwise a substring
      // search, on upper-cased copies when case-insensitive.
      if (left.text.empty()) {
        found = false;
      } else if (ctx.caseInsensitive) {
        a_ = AsciiUpper(left.text);
        b_ = AsciiUpper(right.text);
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
  if (!IsComparison(op_)) ThrowExp(msg::kValueInvalid, {"assigned"});
  int cmp;
  // Emptiness is tested before trimming: "" against "  " gives -1, while "A" against "A  " is
  // equal after trimming.
  if (left.text.empty() || right.text.empty()) {
    cmp = left.text.empty() == right.text.empty() ? 0 : left.text.empty() ? -1 : 1;
  } else {
    std::string_view a = core::TrimRightSpaces(left.text), b = core::TrimRightSpaces(right.text);
    if (ctx.caseInsensitive) {
      a_ = AsciiUpper(a);
      b_ = AsciiUpper(b);
      a = a_;
      b = b_;
    }
    // Only "=" and "#" with partial compare on, when the trimmed (and maybe upper-cased) right
    // text starts or ends with the any-run wildcard: "SMITH" = "SM*" matches, while "S*H" is
    // compared by collation.
    if (ctx.partialCompare && (op_ == TOp::kEq || op_ == TOp::kNe) && !b.empty() &&
        (b.front() == ctx.wildAny || b.back() == ctx.wildAny)) {
      bool match = WildcardMatch(a, b, ctx.wildAny, ctx.wildOne);
      left.SetBoolean(op_ == TOp::kEq ? match : !match);
      return;
    }
    cmp = AnsiCompareStr(a, b);
  }
  left.SetBoolean(CompareResult(op_, cmp));
}

}  // namespace

// Each factory hands the new node to the caller, who owns it through the unique_ptr.
std::unique_ptr<TNode> MakeLiteral(const TExpValue& v, std::string written) {
  return std::make_unique<TLiteral>(v, std::move(written));
}
std::unique_ptr<TNode> MakeField(int index, const TExpField& f) {
  return std::make_unique<TFieldNode>(index, f);
}
std::unique_ptr<TNode> MakeFunction(const TExpFunction* fn, std::vector<std::unique_ptr<TNode>> args) {
  return std::make_unique<TFunctionNode>(fn, std::move(args));
}
std::unique_ptr<TNode> MakeOperator(TOp op, std::unique_ptr<TNode> left, std::unique_ptr<TNode> right) {
  return std::make_unique<TOperatorNode>(op, std::move(left), std::move(right));
}

}  // namespace expr
}  // namespace tallimo::dbf
