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

namespace {

// ---------------------------------------------------------------------------------------------
// Operators.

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
    if (!n) {
      s += "()";  // an empty group
      return;
    }
    int level = n->Level();
    // A NOT inside a binary operator is always grouped: written bare after other tokens it would
    // take the rest of the expression with it.
    auto* op = dynamic_cast<const TOperatorNode*>(n);
    bool paren = level > Level() || (right && level == Level() && level != 6) ||
                 (op && op->op_ == TOp::Not && op_ != TOp::Not);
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
  if (!right_) Missing();
  if (op_ == TOp::Not) {
    right_->Eval(ctx, out);
    if (NoValue(out)) Missing();
    if (out.kind != TExpKind::Boolean) ThrowExp(msg::kValueInvalid, {"boolean"});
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
  if (lk != rk && !numeric && !text) ThrowExp(msg::kSidesMismatch);

  if (lk == TExpKind::Boolean) {
    bool l = out.boolean, r = right.boolean;
    switch (op_) {
      case TOp::Eq: out.boolean = l == r; break;
      case TOp::Ne: out.boolean = l != r; break;
      case TOp::And: out.boolean = l && r; break;
      case TOp::Or: out.boolean = l || r; break;
      case TOp::Power: case TOp::Mul: case TOp::Div: case TOp::Add: case TOp::Sub:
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
      default: ThrowExp(msg::kValueInvalid, {"assigned"});
    }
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

void TOperatorNode::EvalText(TEvalContext& ctx, TExpValue& left, const TExpValue& right) {
  switch (op_) {
    case TOp::Add:
      left.text += right.text;
      left.kind = TExpKind::Text;
      left.width = 0;
      return;
    case TOp::Sub: {
      size_t total = left.text.size() + right.text.size();
      left.text.resize(core::TrimRightSpaces(left.text).size());
      left.text += right.text;
      left.text.resize(total, ' ');
      left.kind = TExpKind::Text;
      left.width = 0;
      return;
    }
    case TOp::In: {
      bool found;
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

}  // namespace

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
