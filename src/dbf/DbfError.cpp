// The engine's errors.
#include "dbf/DbfError.h"

namespace tallimo::dbf {

// Scans the template once. %s and %d are filled alike, each taking the next argument. For example,
// "Record number %d is not in table %s" with "12" and "T.DBF" gives "Record number 12 is not in
// table T.DBF". A lone trailing % is copied, and %% is no escape.
std::string DbfMessage(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto arg = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 's' || tmpl[i + 1] == 'd') &&
        arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// kDataSet becomes EDatabaseError, which keeps only the text, so file and sysErrno are dropped for
// that kind.
void ThrowDbf(TDbfErrorKind kind, const char* tmpl, std::initializer_list<std::string_view> args,
              const std::string& file, int sysErrno) {
  std::string text = DbfMessage(tmpl, args);
  switch (kind) {
    case TDbfErrorKind::kEncryption:
      throw EDbfEncryption(kind, text, file, sysErrno);
    case TDbfErrorKind::kIndexNotFound:
      throw EDbfIndexNotFound(kind, text, file, sysErrno);
    case TDbfErrorKind::kExpression:
      throw EDbfExpression(kind, text, file, sysErrno);
    case TDbfErrorKind::kDataSet:
      throw EDatabaseError(text);
    default:
      throw EDbfError(kind, text, file, sysErrno);
  }
}

void ThrowExp(const char* tmpl, std::initializer_list<std::string_view> args) {
  // The file and errno take their defaults, empty and 0.
  ThrowDbf(TDbfErrorKind::kExpression, tmpl, args);
}

}  // namespace tallimo::dbf
