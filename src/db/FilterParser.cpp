/*
 * Turns a client's filter text into a parameterised SQL condition, or refuses it. TParser pulls
 * tokens from TLexer on demand through a small look-ahead queue and descends from Or through And,
 * Not and Predicate to Operand and ColumnExpr. Along the way it rebuilds the condition text with
 * each column in quoted catalogue spelling and each literal replaced by "?". The literals are
 * collected in params_ in marker order. Anything outside the grammar, or past the nesting and
 * condition limits, stops the parse at once with EFilterRefused naming the 1-based position.
 */
#include "db/FilterParser.h"

#include <algorithm>
#include <cctype>
#include <deque>

#include "core/TextHelpers.h"
#include "db/SqlIdentifier.h"
#include "dbf/Values.h"

namespace tallimo::db {

namespace {

enum class TTokenKind { kEnd, kIdent, kString, kNumber, kLParen, kRParen, kComma, kOp };

struct TToken {
  TTokenKind kind = TTokenKind::kEnd;
  std::string text;  // identifier upper-cased; string literal's value; number; operator
  size_t pos = 0;    // 1-based position in the condition
};

bool IsIdentStart(unsigned char c) { return std::isalpha(c) || c == '_'; }
bool IsIdentChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$'; }

// Every refusal carries the position, so the client can find the offending spot, e.g. "Filter
// refused: unknown column FOO at position 7".
[[noreturn]] void Refuse(const std::string& what, size_t pos) {
  throw EFilterRefused("Filter refused: " + what + " at position " + std::to_string(pos));
}

// The condition's tokens, read one at a time as the parser asks for them: a text beyond the
// parser's limits (nesting, conditions) is refused after the tokens up to the limit, not after
// tokens for the whole text.
class TLexer {
 public:
  explicit TLexer(const std::string& s) : s_(s) {}

  // Skips blanks first, so a token's pos is where its text starts; at the end the kEnd token's pos
  // is one past the last character.
  TToken Next() {
    const std::string& s = s_;
    size_t& i = i_;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
        continue;
      }
      break;
    }
    TToken t;
    t.pos = i + 1;
    if (i >= s.size()) return t;  // kEnd
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsIdentStart(c)) {
      size_t b = i;
      while (i < s.size() && IsIdentChar(static_cast<unsigned char>(s[i]))) ++i;
      t.kind = TTokenKind::kIdent;
      t.text = core::UpperCase(s.substr(b, i - b));
    } else if (c == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            t.text += '\'';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        t.text += s[i++];
      }
      if (!closed) Refuse("text literal without its closing quote", t.pos);
      t.kind = TTokenKind::kString;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit((unsigned char)s[i + 1]))) {
      size_t b = i;
      while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
      if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
      }
      // A number running straight into a name character, as in "12AB", is refused instead of being
      // split into two tokens.
      if (i < s.size() && IsIdentChar(static_cast<unsigned char>(s[i]))) Refuse("malformed number", t.pos);
      t.kind = TTokenKind::kNumber;
      t.text = s.substr(b, i - b);
    } else if (c == '(') {
      t.kind = TTokenKind::kLParen;
      ++i;
    } else if (c == ')') {
      t.kind = TTokenKind::kRParen;
      ++i;
    } else if (c == ',') {
      t.kind = TTokenKind::kComma;
      ++i;
    } else if (c == '=' || c == '<' || c == '>' || c == '!' || c == '-') {
      std::string two = s.substr(i, 2);
      if (two == "<>" || two == "<=" || two == ">=" || two == "!=") {
        t.text = two;
        i += 2;
      } else if (two == "--") {
        Refuse("comment", t.pos);
      } else if (c == '!') {
        Refuse("unexpected \"!\"", t.pos);
      } else {
        t.text = std::string(1, static_cast<char>(c));
        ++i;
      }
      t.kind = TTokenKind::kOp;
      if (t.text == "==") Refuse("unexpected \"==\"", t.pos);
    } else {
      // Printable characters are quoted as they are; any other byte is shown by its number, so the
      // message stays readable.
      std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "byte " + std::to_string(c);
      Refuse("unexpected \"" + shown + "\"", t.pos);
    }
    return t;
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

// These words can never name a column, so "SELECT" or "EXISTS" in column position is refused
// rather than looked up.
bool IsKeyword(const std::string& word) {
  static const char* const kWords[] = {"AND", "OR", "NOT", "LIKE", "IS", "NULL", "SELECT", "FROM",
                                       "WHERE", "UNION", "EXISTS", "IN", "ESCAPE"};
  for (const char* w : kWords)
    if (word == w) return true;
  return false;
}

bool IsColumnFunction(const std::string& word) {
  return word == "UPPER" || word == "LOWER" || word == "TRIM" || word == "CHAR_LENGTH" ||
         word == "CHARACTER_LENGTH" || word == "ABS";
}

// Parentheses, NOTs and function calls nest the parser's recursion; a client's filter may not
// nest deeper than this, so a long run of "(" is refused instead of exhausting the stack.
constexpr int kMaxNesting = 64;

class TParser {
 public:
  // Both the lexer and the parser keep references, so the condition text and the column list must
  // outlive the parser.
  TParser(const std::string& condition, const std::vector<TFilterColumn>& columns)
      : lexer_(condition), columns_(columns) {}

  TSafeCondition Run() {
    // Text that is empty or only blanks is refused at position 1.
    if (Peek().kind == TTokenKind::kEnd) Refuse("empty condition", 1);
    std::string sql = Or();
    // Anything left over after one whole condition is refused, e.g. the second "A = 1" in "A = 1 A
    // = 2".
    if (Peek().kind != TTokenKind::kEnd) Refuse("text after the condition", Peek().pos);
    return {sql, std::move(params_)};
  }

 private:
  // The token `ahead` places on (the end repeats at the end). A reference stays valid until
  // the token is taken.
  const TToken& Peek(size_t ahead = 0) {
    // Tokens are read only up to the one asked for, and never past kEnd. Asking beyond the end
    // returns the kEnd token again.
    while (ahead >= ahead_.size() && (ahead_.empty() || ahead_.back().kind != TTokenKind::kEnd)) {
      ahead_.push_back(lexer_.Next());
    }
    return ahead_[std::min(ahead, ahead_.size() - 1)];
  }
  TToken Take() {
    TToken t = Peek();
    // kEnd is never popped, so every Peek after the end still sees kEnd.
    if (t.kind != TTokenKind::kEnd) ahead_.pop_front();
    return t;
  }
  bool IsWord(const char* w, size_t ahead = 0) {
    return Peek(ahead).kind == TTokenKind::kIdent && Peek(ahead).text == w;
  }
  // Counts recursion depth for the lifetime of one Not or ColumnExpr frame; the destructor gives
  // the level back on return and on throw alike.
  struct TNest {
    explicit TNest(TParser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting) Refuse("nesting too deep", p_.Peek().pos);
    }
    ~TNest() { --p_.depth_; }
    TParser& p_;
  };
  void Expect(TTokenKind kind, const char* what) {
    if (Peek().kind != kind) Refuse(std::string("expected ") + what, Peek().pos);
    Take();
  }

  // Or calls And, so AND binds tighter, as it does in SQL; the rebuilt text therefore keeps the
  // client's grouping.
  std::string Or() {
    std::string s = And();
    while (IsWord("OR")) {
      Take();
      s += " OR " + And();
    }
    return s;
  }
  std::string And() {
    std::string s = Not();
    while (IsWord("AND")) {
      Take();
      s += " AND " + Not();
    }
    return s;
  }
  std::string Not() {
    // Each NOT adds a nesting level, and so does every parenthesis, because its inner Or comes
    // back here. "NOT NOT ... " 65 deep is refused.
    TNest nest(*this);
    if (IsWord("NOT")) {
      Take();
      return "NOT " + Not();
    }
    return Predicate();
  }

  // One side of a predicate: its SQL, whether it reads a column, the kind of what it reads,
  // and the parameter of a text literal (-1 for none).
  struct TOperand {
    std::string sql;
    bool column = false;
    TColumnKind kind = TColumnKind::kOther;
    int textParam = -1;
    size_t pos = 0;
  };

  // A text literal compared with a number or date column is read as what the column holds.
  void TypeTextLiteral(const TOperand& literal, const TOperand& other) {
    // Only a text literal facing a column is retyped. Text and kOther columns, and LIKE patterns,
    // keep the literal as text.
    if (literal.textParam < 0 || !other.column) return;
    TSqlValue& param = params_[static_cast<size_t>(literal.textParam)];
    // The text is copied first, because assigning to param replaces the string it would refer to.
    const std::string text = std::get<std::string>(param);
    if (other.kind == TColumnKind::kNumber) {
      dbf::TDecimal d;
      switch (dbf::ParseDecimal(text, d)) {
        case dbf::TDecimalRead::kOk:
          param = TSqlDecimal{d.digits, d.scale};
          return;
        // A number too long for the exact form is bound as a double instead.
        case dbf::TDecimalRead::kOutOfRange: {
          double v = 0;
          if (dbf::ParseNumber(text, v)) {
            param = v;
            return;
          }
          break;
        }
        case dbf::TDecimalRead::kNotANumber:
          break;
      }
      Refuse("text '" + text + "' is not a number", literal.pos);
    }
    // For example DATECOL = '05/03/2024' is bound as a date with day 5, month 3 and year 2024, not
    // as text.
    if (other.kind == TColumnKind::kDate) {
      dbf::TJulianDay jd = dbf::kNoDate;
      if (!dbf::ParseDateText(text, jd)) Refuse("text '" + text + "' is not a date", literal.pos);
      TSqlDate date;
      dbf::YmdFromJulian(jd, date.year, date.month, date.day);
      param = date;
    }
  }

  // A parenthesised condition, or: operand, then a comparison, LIKE or IS NULL test.
  std::string Predicate() {
    // A parenthesised group counts no condition of its own; only the predicates inside it do.
    if (Peek().kind == TTokenKind::kLParen) {
      Take();
      std::string inner = Or();
      Expect(TTokenKind::kRParen, "\")\"");
      return "(" + inner + ")";
    }
    size_t at = Peek().pos;
    // The count includes the predicates that are refused, so the 257th predicate is refused before
    // its operands are read.
    if (++conditions_ > kMaxFilterConditions) Refuse("too many conditions", at);
    const TOperand leftOp = Operand();
    const std::string& left = leftOp.sql;
    const bool leftColumn = leftOp.column;
    bool rightColumn = false;
    std::string s;
    if (IsWord("IS")) {
      Take();
      bool neg = false;
      if (IsWord("NOT")) {
        Take();
        neg = true;
      }
      if (!IsWord("NULL")) Refuse("expected NULL", Peek().pos);
      Take();
      // A NULL test on a literal, e.g. 'x' IS NULL, is refused.
      if (!leftColumn) Refuse("a NULL test needs a column", at);
      return left + (neg ? " IS NOT NULL" : " IS NULL");
    }
    bool neg = false;
    // NOT here only counts when LIKE follows it, which needs a look-ahead of two tokens. "A NOT =
    // 1" falls through to "expected a comparison".
    if (IsWord("NOT") && IsWord("LIKE", 1)) {
      Take();
      neg = true;
    }
    if (IsWord("LIKE")) {
      Take();
      const TOperand right = Operand();
      rightColumn = right.column;
      s = left + (neg ? " NOT LIKE " : " LIKE ") + right.sql;
    } else if (Peek().kind == TTokenKind::kOp && Peek().text != "-") {
      std::string op = Take().text;
      if (op == "!=") op = "<>";
      const TOperand right = Operand();
      rightColumn = right.column;
      // Retypes in both directions, so '5' = NUMCOL and NUMCOL = '5' bind the same number.
      TypeTextLiteral(leftOp, right);
      TypeTextLiteral(right, leftOp);
      s = left + " " + op + " " + right.sql;
    } else {
      Refuse("expected a comparison", Peek().pos);
    }
    // At least one side must be a column, so "1 = 1" and "'a' LIKE 'b'" are refused.
    if (!leftColumn && !rightColumn) Refuse("a comparison needs a column", at);
    return s;
  }

  // A column, a function of a column, or a literal.
  TOperand Operand() {
    const TToken& t = Peek();
    TOperand o;
    o.pos = t.pos;
    if (t.kind == TTokenKind::kString) {
      // The parameter's index is kept so that TypeTextLiteral can retype it once the other side is
      // known.
      o.textParam = static_cast<int>(params_.size());
      params_.emplace_back(Take().text);
      o.sql = "?";
      return o;
    }
    // A minus sign is taken only when a number token follows it directly. "-A" goes on to
    // ColumnExpr, which refuses it because "-" is no name.
    if (t.kind == TTokenKind::kNumber || (t.kind == TTokenKind::kOp && t.text == "-" && Peek(1).kind == TTokenKind::kNumber)) {
      bool minus = t.kind == TTokenKind::kOp;
      if (minus) Take();
      const std::string num = (minus ? "-" : "") + Take().text;
      params_.push_back(NumberParam(num));
      o.sql = "?";
      return o;
    }
    o.sql = ColumnExpr(&o.kind);
    o.column = true;
    return o;
  }

  // A number literal as the parameter of its own type: whole numbers BIGINT, decimals exact
  // NUMERIC, DOUBLE only beyond 18 significant digits.
  static TSqlValue NumberParam(const std::string& num) {
    dbf::TDecimal d;
    if (dbf::ParseDecimal(num, d) == dbf::TDecimalRead::kOk) {
      // "42" becomes an int64 and "1.5" an exact decimal; both bind with the type they are written
      // in.
      if (d.scale == 0) return std::int64_t{d.digits};
      return TSqlDecimal{d.digits, d.scale};
    }
    double v = 0;
    dbf::ParseNumber(num, v);  // digits and a point: always a number, at worst out of range
    return v;
  }

  std::string ColumnExpr(TColumnKind* kind) {
    TNest nest(*this);
    const TToken& t = Peek();
    if (t.kind != TTokenKind::kIdent) Refuse("expected a column name", t.pos);
    if (Peek(1).kind == TTokenKind::kLParen) {
      // Functions are checked before keywords, and the argument must itself be a column
      // expression, so UPPER('x') is refused.
      if (!IsColumnFunction(t.text)) Refuse("function " + t.text + " is not allowed", t.pos);
      std::string fn = Take().text;
      Take();  // (
      std::string arg = ColumnExpr(kind);
      Expect(TTokenKind::kRParen, "\")\"");
      // CHAR_LENGTH yields a number, UPPER, LOWER and TRIM yield text, and ABS keeps its
      // argument's kind, so a literal compared with it is typed to match.
      if (fn == "CHAR_LENGTH" || fn == "CHARACTER_LENGTH") *kind = TColumnKind::kNumber;
      else if (fn != "ABS") *kind = TColumnKind::kText;
      return fn + "(" + arg + ")";
    }
    if (IsKeyword(t.text)) Refuse("unexpected " + t.text, t.pos);
    // Names are matched case-insensitively and the first match wins; the statement gets the
    // catalogue spelling, quoted.
    for (const auto& c : columns_)
      if (core::UpperCase(c.name) == t.text) {
        Take();
        *kind = c.kind;
        return QuoteIdentifier(c.name);
      }
    Refuse("unknown column " + t.text, t.pos);
  }

  TLexer lexer_;
  std::deque<TToken> ahead_;  // read and not yet taken
  int depth_ = 0;
  int conditions_ = 0;
  const std::vector<TFilterColumn>& columns_;
  TSqlParams params_;
};

}  // namespace

TSafeCondition ParseCondition(const std::string& condition, const std::vector<TFilterColumn>& columns) {
  TParser p(condition, columns);
  return p.Run();
}

TSafeCondition ParseCondition(const std::string& condition, const std::vector<std::string>& columns) {
  std::vector<TFilterColumn> typed;
  // Every column is of kind kOther, so text literals are never retyped.
  for (const auto& c : columns) typed.push_back({c, TColumnKind::kOther});
  return ParseCondition(condition, typed);
}

}  // namespace tallimo::db
