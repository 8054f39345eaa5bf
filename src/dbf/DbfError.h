// The engine's errors: one exception family rooted at EDbfError and the one table of fixed
// English messages it uses. what() is a template of the table with its placeholders filled in;
// the file concerned and the operating-system error number, when there is one, are kept apart
// for the log. Tests compare the texts verbatim: change none of them.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tallimo::dbf {

enum class TDbfErrorKind {
  kFileNotFound,     // "File %s could not be found"
  kRead,             // "Error on Read of file %s"
  kHeaderInvalid,    // "Table Header for %s is invalid"
  kRecordNumber,     // "Record number %d is not in table %s"
  kWrite,            // "Error writing to %s"
  kFileSize,         // "Error getting FileSize for file %s"
  kFlush,            // "Error on Flush for file %s"
  kClose,            // "Error in Close of file %s"
  kRename,           // "Error on Rename of file %s"
  kFullAccess,       // "%s requires full access to file %s"
  kTruncate,         // "Error in Truncate of file %s"
  kUnlock,           // "Error in Unlock of file %s"
  kCanNotLock,       // "Can not Lock file %s"
  kNoFieldName,      // "There is no field name %s"
  kInvalidValue,     // "Invalid %s value for field %s"
  kIncorrectType,    // "Field %s is the incorrect type"
  kInvalidDate,      // "Invalid date in field %s"
  kEncryption,       // the three password messages (EDbfEncryption)
  kIndexNotFound,    // "Index file not found: %s" (EDbfIndexNotFound)
  kExpression,       // key and filter expression errors (EDbfExpression)
  kIndex,            // other index file errors
  kSharing,          // the open was refused by another program's share mode
  kOs,               // another operating-system failure, passed on with its own text
  kDataSet,          // errors of the dataset component (EDatabaseError)
  kOther,
};

// The message templates. "%s" and "%d" are filled in order by DbfMessage().
namespace msg {
// Files, records and fields.
inline constexpr const char* kFileNotFound = "File %s could not be found";
inline constexpr const char* kRead = "Error on Read of file %s";
inline constexpr const char* kHeaderInvalid = "Table Header for %s is invalid";
inline constexpr const char* kRecordNumber = "Record number %d is not in table %s";
inline constexpr const char* kWrite = "Error writing to %s";
inline constexpr const char* kFileSize = "Error getting FileSize for file %s";
inline constexpr const char* kFlush = "Error on Flush for file %s";
inline constexpr const char* kClose = "Error in Close of file %s";
inline constexpr const char* kRename = "Error on Rename of file %s";
inline constexpr const char* kFullAccess = "%s requires full access to file %s";
inline constexpr const char* kTruncate = "Error in Truncate of file %s";
inline constexpr const char* kUnlock = "Error in Unlock of file %s";
inline constexpr const char* kCanNotLock = "Can not Lock file %s";
inline constexpr const char* kNoFieldName = "There is no field name %s";
inline constexpr const char* kInvalidValue = "Invalid %s value for field %s";
inline constexpr const char* kIncorrectType = "Field %s is the incorrect type";
inline constexpr const char* kInvalidDate = "Invalid date in field %s";
inline constexpr const char* kPasswordForPlain = "A Password is included for unencrypted file %s";
inline constexpr const char* kNoPassword = "No Password for encrypted file %s";
inline constexpr const char* kInvalidPassword = "Invalid Password for encrypted file %s";
inline constexpr const char* kSharing = "The process cannot access the file %s because it is being used by another process";
inline constexpr const char* kDelete = "Error deleting file %s";
inline constexpr const char* kOpen = "Error opening file %s";
inline constexpr const char* kInvalidFieldDef = "Invalid field definition %s";

// Index files.
inline constexpr const char* kSortKeyLength = "Sort key length must be 1-%d bytes, is %d";
inline constexpr const char* kCannotFindTag = "Cannot find index tag %s";
// An index page or header that cannot be what the file format allows: the file and the offset.
inline constexpr const char* kIndexCorrupt = "Index file %s is corrupt at offset %d";
inline constexpr const char* kIndexKeyTooLong = "Key of record %d is longer than the key size of index %s";

// The dataset component (EDatabaseError).
inline constexpr const char* kTableNameMissing = "Table name missing";
inline constexpr const char* kCannotFindFile = "Cannot find file %s";
inline constexpr const char* kErrorGetting = "Error getting %s";
inline constexpr const char* kIndexFileNotFound = "Index file not found: %s";
inline constexpr const char* kIndexAlreadyOpen = "Index file %s already open";
inline constexpr const char* kClosedDataset = "Cannot perform this operation on a closed dataset";
inline constexpr const char* kOpenDataset = "Cannot perform this operation on an open dataset";
inline constexpr const char* kNoIndexForFind = "No index is assigned for Find operation";
inline constexpr const char* kRecordLocked = "Record is locked by another user";
inline constexpr const char* kCannotDelete = "Cannot delete the record";
inline constexpr const char* kBookmarkInvalid = "Bookmark is invalid for table ";
inline constexpr const char* kNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* kBusyBuilding = "Table is busy building an index";
inline constexpr const char* kBeyondRange = "Record request beyond range of table";
inline constexpr const char* kNoSuchField = "Field '%s' not found";

// Key and filter expressions (EDbfExpression unless noted).
inline constexpr const char* kNoFunction = "There is no function for %s";
inline constexpr const char* kArgumentNeeded = "%s needed for Argument %d of %s";
inline constexpr const char* kArgumentRange = "Argument for %s must be %s";
inline constexpr const char* kValueInvalid = "A %s value is required but invalid";
inline constexpr const char* kValueRequired = "A value is required for %s";
inline constexpr const char* kSameType = "All arguments for %s must be of the same type";
inline constexpr const char* kMissingParen = "Missing closing parentheses";
inline constexpr const char* kMissingPeriod = "Missing closing period";
inline constexpr const char* kExpectingLogical = "Expecting \".T.\" or \".F.\"";
inline constexpr const char* kMissingQuote = "Missing closing \"%s\" on literal";
inline constexpr const char* kSyntax = "Syntax Error in expression \"%s\"";
inline constexpr const char* kCannotEvaluate = "Expression cannot be evaluated";
inline constexpr const char* kTargetMissing = "Target value missing for %s operation";
inline constexpr const char* kSidesMismatch = "The two sides of an operation do not match";
inline constexpr const char* kTooDeep = "Expression is nested too deeply";
// EDbfError: a comparison of index keys of different kinds.
inline constexpr const char* kVariantMismatch = "Variant types mismatch for compare";
}  // namespace msg

// Fills the "%s" / "%d" placeholders of a template in order; missing arguments leave the
// placeholder as it is, extra arguments are ignored.
std::string DbfMessage(std::string_view tmpl, std::initializer_list<std::string_view> args);

class EDbfError : public std::runtime_error {
 public:
  EDbfError(TDbfErrorKind kind, const std::string& message, std::string file = {}, int sysErrno = 0)
      : std::runtime_error(message), kind_(kind), file_(std::move(file)), sysErrno_(sysErrno) {}
  TDbfErrorKind Kind() const { return kind_; }
  const std::string& File() const { return file_; }  // the file concerned, for the log
  int SysErrno() const { return sysErrno_; }          // errno of the failing call, or 0

 private:
  TDbfErrorKind kind_;
  std::string file_;
  int sysErrno_;
};

class EDbfEncryption : public EDbfError {
 public:
  using EDbfError::EDbfError;
};
class EDbfIndexNotFound : public EDbfError {
 public:
  using EDbfError::EDbfError;
};
class EDbfExpression : public EDbfError {
 public:
  using EDbfError::EDbfError;
};
// Errors of the dataset component itself (TDbfDataSet); the engine's pass through unchanged.
class EDatabaseError : public EDbfError {
 public:
  explicit EDatabaseError(const std::string& message) : EDbfError(TDbfErrorKind::kDataSet, message) {}
};

// Throws the class of the kind (EDbfEncryption, EDbfIndexNotFound, EDbfExpression, EDatabaseError
// or EDbfError) with the template filled with args; file goes to File().
[[noreturn]] void ThrowDbf(TDbfErrorKind kind, const char* tmpl,
                           std::initializer_list<std::string_view> args, const std::string& file = {},
                           int sysErrno = 0);
// ThrowDbf of kind kExpression.
[[noreturn]] void ThrowExp(const char* tmpl, std::initializer_list<std::string_view> args = {});

}  // namespace tallimo::dbf
