// Internal to the expression compiler: the nodes of a compiled tree, the evaluation context and
// the argument access of a function call. Not for use outside expr_*.cpp.
//
// Every node evaluates into a value given by its caller and keeps the scratch values it needs
// itself, so a tree evaluated again reuses its text buffers and allocates nothing once warm.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbf/ExpFunctions.h"
#include "dbf/ExpHandler.h"

namespace tallimo::dbf::expr {

enum class TOp { kPower, kMul, kDiv, kAdd, kSub, kEq, kNe, kGt, kLt, kGe, kLe, kIn, kNot, kAnd, kOr };
int OpLevel(TOp op);  // 2 (power) … 8 (OR)

struct TEvalContext {
  TExpRecordSource* source = nullptr;
  bool indexExpression = false;  // STR's width defaults to its argument's width
  bool caseInsensitive = false;
  bool partialCompare = true;
  char wildAny = '*';
  char wildOne = '?';
};

class TNode {
 public:
  virtual ~TNode() = default;
  virtual void Eval(TEvalContext& ctx, TExpValue& out) = 0;
  // Appends the node's text.
  virtual void Write(std::string& s) const = 0;
  // Precedence level of the node (1 for operands, 2–8 for operators).
  virtual int Level() const { return 1; }
  // A D field writes its date as 8 digits yyyymmdd (8 spaces for no date) straight from the
  // record and returns true; every other node returns false. DTOS of a field uses it.
  virtual bool DateDigits(TEvalContext&, char*) { return false; }
  int depth = 1;  // levels of the tree below and including this node
};

// Argument access of one function call. Arguments are evaluated on demand, at most once per call.
class TCall {
 public:
  TCall(const TExpFunction* fn, std::vector<std::unique_ptr<TNode>> args);

  void Run(TEvalContext& ctx, TExpValue& out);  // resets the evaluated marks, runs the function

  const TExpFunction& Function() const { return *fn_; }
  TEvalContext& Context() { return *ctx_; }
  int Given() const { return static_cast<int>(args_.size()); }
  const std::vector<std::unique_ptr<TNode>>& Args() const { return args_; }

  // Argument i (0-based); kind Empty when it was not given or is an empty argument.
  const TExpValue& Arg(int i);
  bool Has(int i) { return Arg(i).kind != TExpKind::Empty; }
  // Evaluates argument i straight into out (not cached; use for one read of the argument).
  void ArgInto(int i, TExpValue& out);
  // TNode::DateDigits of argument i (false when it is not given).
  bool ArgDateDigits(int i, char* out8);

  // Typed access: raise "%s needed for Argument %d of %s" when the kind does not fit.
  const std::string& Text(int i);
  double Number(int i);               // numeric kinds 4–7
  double NumberOr(int i, double def); // Empty gives def
  double Date(int i);                 // numeric kinds 4–7
  bool Boolean(int i);
  [[noreturn]] void Needed(int i, const char* kindName) const;
  // The text name used in messages ("Round" for ROUND).
  const char* Name() const { return fn_->name; }

  // Wanted-kind checks for a value evaluated with ArgInto.
  void RequireText(int i, const TExpValue& v) const;

 private:
  const TExpFunction* fn_;
  std::vector<std::unique_ptr<TNode>> args_;
  std::vector<TExpValue> values_;
  std::vector<char> done_;
  TEvalContext* ctx_ = nullptr;
};

// The nodes (ExpNodes.cpp). A missing operand (null) raises "Target value missing for %s
// operation" when evaluated.
std::unique_ptr<TNode> MakeLiteral(const TExpValue& v, std::string written);
std::unique_ptr<TNode> MakeField(int index, const TExpField& f);
std::unique_ptr<TNode> MakeFunction(const TExpFunction* fn, std::vector<std::unique_ptr<TNode>> args);
std::unique_ptr<TNode> MakeOperator(TOp op, std::unique_ptr<TNode> left, std::unique_ptr<TNode> right);

}  // namespace tallimo::dbf::expr

