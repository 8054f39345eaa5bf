// The expression compiler — phase 1 reads tokens from the left, alternating between operand and
// operator; phase 2 binds the operators level by level into a tree — and TExpHandler.
#include "dbf/ExpHandler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/ExpNodes.h"
#include "dbf/Values.h"

namespace tallimo::dbf {
namespace expr {
namespace {

// ---------------------------------------------------------------------------------------------
// The compiler.

bool IsNameStart(char c) {
  // Names start with an ASCII letter or underscore; digits may follow, so "1A" reads as the number
  // 1 followed by an operator position holding "A".
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Every byte up to the space character counts as blank, control characters included; the unsigned
// cast keeps bytes above 127 out, so they are never blanks.
bool IsSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The four literal openers and their closers; 0 for any other character, which callers use as "not
// a literal" in the if-initialisers. There are no escapes: a literal ends at the first closing
// character.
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
  // Depth starts at 0 and the scan starts on the "(" itself, so the first step makes it 1. For
  // example, "(a(b)c)" with open 0 returns 6, and in "(')')" the quoted ")" is jumped over. A
  // literal without its closer also gives npos.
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
  // Blank text gives no arguments at all, so "F()" has none, while "F( , )" gives two blank parts
  // that Expression turns into null nodes.
  std::vector<std::string_view> parts;
  if (core::TrimBlank(s).empty()) return parts;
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
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is always pushed: "a, (b,c), 'x,y'" gives three parts, and "a," gives "a" and an
  // empty part.
  parts.push_back(s.substr(start));
  return parts;
}

// One entry of phase 1's flat list: operands carry a node, and operators carry only isOp and op
// until Bind replaces them with bound operand items.
struct TItem {
  std::unique_ptr<TNode> node;  // operand, or a bound operator
  bool isOp = false;            // an operator not bound yet
  TOp op = TOp::kAdd;
};

class TCompiler {
 public:
  // Each field is registered twice, upper-cased, once bare and once as TABLE.FIELD, so Name can
  // match either written form by exact comparison. Without a source the list stays empty and every
  // field reference fails as an unknown function.
  TCompiler(std::string_view whole, TExpRecordSource* source) : whole_(whole), source_(source) {
    if (source_) {
      table_ = AsciiUpper(source_->TableName());
      for (int i = 0; i < source_->FieldCount(); ++i) {
        const TExpField& f = source_->Field(i);
        names_.push_back({AsciiUpper(f.name), i});
        names_.push_back({table_ + "." + AsciiUpper(f.name), i});
      }
    }
  }

  std::unique_ptr<TNode> Expression(std::string_view s, int nesting);

 private:
  // The message carries the whole trimmed expression, not the fragment being read.
  [[noreturn]] void Syntax() const { ThrowExp(msg::kSyntax, {whole_}); }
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
  // Called only with pos inside s. The word NOT must not run on into a name character, so NOTE or
  // NOTHING stay names.
  if (s[pos] == '!') {
    len = 1;
    return true;
  }
  if (s[pos] == '.' && s.size() - pos >= 5 && AsciiSameText(s.substr(pos, 5), ".NOT.")) {
    len = 5;
    return true;
  }
  if (s.size() - pos >= 3 && AsciiSameText(s.substr(pos, 3), "NOT") &&
      (pos + 3 == s.size() || !IsNameChar(s[pos + 3]))) {
    len = 3;
    return true;
  }
  return false;
}

std::unique_ptr<TNode> TCompiler::Expression(std::string_view text, int nesting) {
  std::string_view s = core::TrimBlank(text);
  // An empty group nests nothing: the text written back for an operator without its right
  // operand ends in "()" one level below the operator, which must compile again.
  if (s.empty()) return nullptr;
  // The depth check comes after the empty test, so "()" at the limit still compiles.
  if (nesting > kMaxExpNesting) ThrowExp(msg::kTooDeep);
  std::vector<TItem> items;
  size_t pos = 0;
  bool expectOperand = true;
  while (true) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (pos >= s.size()) break;
    if (expectOperand) {
      size_t notLen = 0;
      // NOT is looked for only where an operand is expected; in operator position "!" can only
      // start "!=".
      if (NotAt(s, pos, notLen)) {
        if (items.empty()) {
          TItem it;
          it.isOp = true;
          it.op = TOp::kNot;
          items.push_back(std::move(it));
          pos += notLen;
          continue;
        }
        // A NOT after other tokens takes the rest of the expression as one group.
        TItem it;
        // For example, in "a .AND. NOT b .OR. c" the text "NOT b .OR. c" is compiled as one group
        // and becomes the right operand of AND.
        it.node = Expression(s.substr(pos), nesting + 1);
        items.push_back(std::move(it));
        pos = s.size();
        expectOperand = false;
        continue;
      }
      TItem it;
      it.node = Operand(s, pos, nesting);
      items.push_back(std::move(it));
      expectOperand = false;
    } else {
      TItem it;
      it.isOp = true;
      // Operator throws a syntax error on anything it does not know, so two operands in a row such
      // as "A B" fail here.
      it.op = Operator(s, pos);
      items.push_back(std::move(it));
      expectOperand = true;
    }
  }
  // A trailing operator stays in the list without a following operand; Bind then builds it with a
  // null right side.
  return Bind(items);
}

std::unique_ptr<TNode> TCompiler::Operand(std::string_view s, size_t& pos, int nesting) {
  char c = s[pos];
  if (c == '(') {
    // The group is compiled on its own at one more nesting level; an empty "()" yields a null
    // node.
    size_t close = MatchingParen(s, pos);
    if (close == std::string_view::npos) ThrowExp(msg::kMissingParen);
    auto node = Expression(s.substr(pos + 1, close - pos - 1), nesting + 1);
    pos = close + 1;
    return node;
  }
  // A leading period at operand position can only be a logical literal .T. or .F., in either case.
  if (c == '.') {
    size_t close = s.find('.', pos + 1);
    if (close == std::string_view::npos) ThrowExp(msg::kMissingPeriod);
    std::string_view inner = s.substr(pos + 1, close - pos - 1);
    TExpValue v;
    if (AsciiSameText(inner, "T"))
      v.SetBoolean(true);
    else if (AsciiSameText(inner, "F"))
      v.SetBoolean(false);
    else
      ThrowExp(msg::kExpectingLogical);
    pos = close + 1;
    return MakeLiteral(v, v.boolean ? ".T." : ".F.");
  }
  if (char close = ClosingOf(c)) {
    size_t end = s.find(close, pos + 1);
    if (end == std::string_view::npos) ThrowExp(msg::kMissingQuote, {std::string(1, c)});
    std::string_view inner = s.substr(pos + 1, end - pos - 1);
    // The written form keeps the delimiters, so the literal is written back with the same quotes
    // or braces it was read with.
    std::string written(s.substr(pos, end - pos + 1));
    pos = end + 1;
    TExpValue v;
    if (c == '{') {
      TJulianDay jd = kNoDate;  // an empty or unreadable text is an empty date
      ParseDateText(inner, jd);
      v.SetDate(jd);
    } else {
      v.SetText(inner);
    }
    return MakeLiteral(v, written);
  }
  // A sign is read as part of the number only at operand position; elsewhere "+" and "-" are
  // operators.
  if (IsDigit(c) || c == '+' || c == '-') {
    size_t start = pos;
    if (c == '+' || c == '-') ++pos;
    while (pos < s.size() && (IsDigit(s[pos]) || s[pos] == '.')) ++pos;
    std::string_view lit = s.substr(start, pos - start);
    TExpValue v;
    double d = 0;
    // Text that ParseNumber rejects, such as "1.2.3" or a lone "-", becomes 0 rather than an
    // error.
    if (!ParseNumber(lit, d)) d = 0;
    v.SetNumber(d);
    size_t point = lit.find('.');
    // Decimals count the characters after the first point and width the whole literal: "-12.50"
    // gives width 6 and decimals 2.
    v.decimals = point == std::string_view::npos ? 0 : static_cast<int>(lit.size() - point - 1);
    v.width = static_cast<int>(std::min<size_t>(lit.size(), kMaxExpText));
    return MakeLiteral(v, std::string(lit));
  }
  if (IsNameStart(c)) return Name(s, pos, nesting);
  Syntax();
}

std::unique_ptr<TNode> TCompiler::Name(std::string_view s, size_t& pos, int nesting) {
  size_t start = pos;
  while (pos < s.size() && IsNameChar(s[pos])) ++pos;
  std::string name(s.substr(start, pos - start));
  std::string written = name;
  // A table-qualified field: TABLE->FIELD, or TABLE.FIELD when TABLE is this table's name.
  bool arrow = pos + 2 < s.size() && s[pos] == '-' && s[pos + 1] == '>' && IsNameStart(s[pos + 2]);
  bool dot = pos + 1 < s.size() && s[pos] == '.' && IsNameStart(s[pos + 1]) && !table_.empty() &&
             AsciiSameText(name, table_);
  // The field alias of Clipper: FIELD->X and _FIELD->X name the field X of the table itself.
  const bool fieldAlias = arrow && (AsciiSameText(name, "FIELD") || AsciiSameText(name, "_FIELD"));
  if (arrow || dot) {
    pos += arrow ? 2 : 1;
    size_t fieldStart = pos;
    while (pos < s.size() && IsNameChar(s[pos])) ++pos;
    written = name + (arrow ? "->" : ".") + std::string(s.substr(fieldStart, pos - fieldStart));
    name += "." + std::string(s.substr(fieldStart, pos - fieldStart));
  }
  // With no dot, find gives npos and npos + 1 wraps to 0, so the whole name is kept.
  std::string fieldPart = name.substr(name.find('.') + 1);  // the whole name when unqualified
  size_t after = pos;
  while (after < s.size() && IsSpace(s[after])) ++after;
  // Only an unqualified name can be a call, and blanks may stand between the name and "(".
  if (!arrow && !dot && after < s.size() && s[after] == '(') {
    size_t close = MatchingParen(s, after);
    if (close == std::string_view::npos) ThrowExp(msg::kMissingParen);
    // Table functions are visible only when the expression has a record source.
    const TExpFunction* fn = FindExpFunction(name, source_ != nullptr);
    if (!fn) ThrowExp(msg::kNoFunction, {written});
    if (nesting + 1 > kMaxExpNesting) ThrowExp(msg::kTooDeep);
    std::vector<std::unique_ptr<TNode>> args;
    int depth = 0;
    for (std::string_view part : SplitArguments(s.substr(after + 1, close - after - 1))) {
      args.push_back(Expression(part, nesting + 1));
      if (args.back()) depth = std::max(depth, args.back()->depth);
    }
    pos = close + 1;
    auto node = MakeFunction(fn, std::move(args));
    // A call is one level deeper than its deepest argument; empty arguments count as depth 0.
    node->depth = depth + 1;
    if (node->depth > kMaxExpTreeDepth) ThrowExp(msg::kTooDeep);
    return node;
  }
  if (!arrow && !dot) {
    TExpValue v;
    // TRUE, FALSE and PI are reserved only when unqualified, so a field named PI is still
    // reachable as TABLE->PI or FIELD->PI.
    if (AsciiSameText(name, "TRUE") || AsciiSameText(name, "FALSE")) {
      v.SetBoolean(AsciiSameText(name, "TRUE"));
      return MakeLiteral(v, v.boolean ? "TRUE" : "FALSE");
    }
    if (AsciiSameText(name, "PI")) {
      v.SetNumber(3.1415926535897932385);
      return MakeLiteral(v, "PI");
    }
  }
  // Fields: only the first 10 characters of the field name as written are compared. A qualified
  // name is matched as table name plus that, so TRACKLOG->ACCOUNTNUM is found although it is
  // longer than 10 characters; FIELD->X as X itself.
  std::string key = AsciiUpper(std::string_view(fieldPart).substr(0, 10));
  // For example, with table CUSTOMER, "customer->name" gives key "CUSTOMER.NAME", which matches
  // the qualified registration; "OTHER->NAME" gives "OTHER.NAME", which matches nothing.
  if ((arrow || dot) && !fieldAlias) key = AsciiUpper(name.substr(0, name.find('.'))) + "." + key;
  // names_ is filled only when source_ is set, so source_ is dereferenced only after a match.
  for (const auto& [registered, index] : names_)
    if (registered == key) return MakeField(index, source_->Field(index));
  ThrowExp(msg::kNoFunction, {written});
}

TOp TCompiler::Operator(std::string_view s, size_t& pos) const {
  char c = s[pos];
  // The c != 0 test is needed because strchr also finds the terminating null of its set.
  if (std::strchr("^*/+-=#<>!$", c) && c != 0) {
    size_t end = pos + 1;
    while (end < s.size() && std::strchr("*<=>", s[end]) && s[end] != 0) ++end;
    std::string_view sym = s.substr(pos, end - pos);
    static const struct {
      const char* text;
      TOp op;
    } kSymbols[] = {{"^", TOp::kPower}, {"**", TOp::kPower}, {"*", TOp::kMul}, {"/", TOp::kDiv},
                    {"+", TOp::kAdd},   {"-", TOp::kSub},    {"=", TOp::kEq},  {"==", TOp::kEq},
                    {"#", TOp::kNe},    {"<>", TOp::kNe},    {"!=", TOp::kNe}, {">", TOp::kGt},
                    {"<", TOp::kLt},    {">=", TOp::kGe},    {"=>", TOp::kGe}, {"<=", TOp::kLe},
                    {"=<", TOp::kLe},   {"$", TOp::kIn}};
    for (const auto& sy : kSymbols) {
      if (sym == sy.text) {
        pos = end;
        return sy.op;
      }
    }
    Syntax();
  }
  // A word operator, optionally between dots.
  size_t p = pos;
  // Word operators are letters only, either bare (AND) or between dots (.AND.); a dotted word must
  // end with its own period.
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
  } kWords[] = {{"AND", TOp::kAnd}, {"OR", TOp::kOr}, {"EQ", TOp::kEq}, {"NE", TOp::kNe},
                {"GE", TOp::kGe},   {"LE", TOp::kLe}, {"LT", TOp::kLt}, {"GT", TOp::kGt}};
  // The word must match as a whole: "ANDX" or "ANDb" is not AND and gives a syntax error.
  for (const auto& w : kWords) {
    if (AsciiSameText(word, w.text)) {
      pos = p;
      return w.op;
    }
  }
  Syntax();
}

// Phase 2: for each level from 2 to 8, one pass from the left binds every operator of that level
// to the item before it (not for NOT) and the item after it.
std::unique_ptr<TNode> TCompiler::Bind(std::vector<TItem>& items) {
  // OpLevel decides the order: operators of lower levels are bound first, and each becomes an
  // operand for the later levels.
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
      // Because the bound result goes back into out, operators of one level group from the left:
      // "a - b - c" becomes (a - b) - c.
      if (it.op != TOp::kNot && !out.empty() && !out.back().isOp) {
        left = std::move(out.back().node);
        out.pop_back();
      }
      // A neighbour that is still an unbound operator is not taken, so a missing operand stays
      // null and is written back as "()" (see Expression).
      if (i + 1 < items.size() && !items[i + 1].isOp) {
        right = std::move(items[i + 1].node);
        ++i;
      }
      int depth = 1 + std::max(left ? left->depth : 0, right ? right->depth : 0);
      auto node = MakeOperator(it.op, std::move(left), std::move(right));
      node->depth = depth;
      if (depth > kMaxExpTreeDepth) ThrowExp(msg::kTooDeep);
      TItem bound;
      bound.node = std::move(node);
      out.push_back(std::move(bound));
    }
    items = std::move(out);
  }
  // Anything other than exactly one operand left, for example an operator whose level lies outside
  // 2 to 8, cannot form a tree.
  if (items.size() != 1 || items[0].isOp) ThrowExp(msg::kCannotEvaluate);
  return std::move(items[0].node);
}

}  // namespace
}  // namespace expr

// ---------------------------------------------------------------------------------------------
// TExpHandler.

TExpHandler::TExpHandler() : context_(std::make_unique<expr::TEvalContext>()) {}
TExpHandler::~TExpHandler() = default;

void TExpHandler::Compile(std::string_view text, TExpRecordSource* source, bool indexExpression) {
  // Clearing first means a compile that throws leaves the handler without an expression rather
  // than with the old one.
  Clear();
  std::string_view trimmed = core::TrimBlank(text);
  expr::TCompiler compiler(trimmed, source);
  // Blank text yields a null root, which Evaluate reports as Unknown.
  std::unique_ptr<expr::TNode> root = compiler.Expression(trimmed, 0);
  root_ = std::move(root);
  record_ = source;
  sourceText_.assign(trimmed);
  context_->source = source;
  context_->indexExpression = indexExpression;
}

void TExpHandler::Clear() {
  root_.reset();
  record_ = nullptr;
  sourceText_.clear();
  result_ = TExpValue{};
}

const TExpValue& TExpHandler::Evaluate() {
  // The comparison and wildcard settings are copied in on every call, so changes between
  // evaluations take effect on the next one.
  context_->caseInsensitive = caseInsensitive_;
  context_->partialCompare = partialCompare_;
  context_->wildAny = wildAny_;
  context_->wildOne = wildOne_;
  if (!root_) {
    // Only the kind and text are reset; number and the other members keep the previous result's
    // values.
    result_.kind = TExpKind::Unknown;
    result_.text.clear();
    return result_;
  }
  root_->Eval(*context_, result_);
  return result_;
}

bool TExpHandler::EvaluateTrue() {
  const TExpValue& v = Evaluate();
  // Only a Boolean true counts; Unknown, numbers and texts all give false.
  return v.kind == TExpKind::Boolean && v.boolean;
}

std::string TExpHandler::Text() const {
  std::string s;
  // The text is rebuilt from the tree, not taken from sourceText_, so it shows the normalised
  // form, such as ".T." for ".t.".
  if (root_) root_->Write(s);
  return s;
}

TExpKeyInfo TExpHandler::KeyInfo() {
  // The kind and a text key's size come from one evaluation against the current record, so a text
  // key takes the length of that record's result.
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
      // The field's width and decimals when the text up to its first blank is a field name,
      // also written with an alias (FIELD->X, TABLE->X, TABLE.X).
      std::string_view head = sourceText_;
      // Only the text up to the first blank is tried: "balance + 1" finds the field BALANCE, but
      // "BALANCE+1" matches no field and keeps 18 and 4.
      head = head.substr(0, head.find_first_of(" \t"));
      // Any alias before "->" is accepted here, while the dotted form is stripped only for this
      // table's own name.
      if (size_t arrow = head.find("->"); arrow != std::string_view::npos)
        head.remove_prefix(arrow + 2);
      else if (size_t dot = head.find('.'); dot != std::string_view::npos && record_ &&
               AsciiSameText(head.substr(0, dot), record_->TableName()))
        head.remove_prefix(dot + 1);
      if (record_) {
        std::string want = AsciiUpper(head);
        for (int i = 0; i < record_->FieldCount(); ++i) {
          const TExpField& f = record_->Field(i);
          // The names are compared in full and exactly after upper-casing, unlike the 10-character
          // match of the compiler.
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
      // Unknown, Empty, Pointer and the other kinds cannot form a key.
      ThrowExp(msg::kValueInvalid, {"key"});
  }
  return info;
}

void TExpHandler::EvaluateKey(const TExpKeyInfo& info, std::string& out) {
  const TExpValue& v = Evaluate();
  // A negative size counts as 0, giving an empty text or date key.
  size_t size = static_cast<size_t>(std::max(info.size, 0));
  switch (info.kind) {
    case 'C':
      if (IsTextKind(v.kind)) {
        out.assign(v.text, 0, std::min(size, v.text.size()));
        // Text is cut or blank-padded to the key size: size 5 and "AB" give "AB   ".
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
  // A result whose kind does not suit the key kind, such as a text result for an 'N' key, is an
  // index error.
  throw EDbfError(TDbfErrorKind::kIndex, msg::kVariantMismatch);
}

}  // namespace tallimo::dbf
