// The data folder as a backup copies it; see TableCopy.h.
#include "app/TableCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "app/HomeFiles.h"
#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/DiskFile.h"
#include "dbf/FileNames.h"

namespace tallimo::app {

namespace fs = std::filesystem;

namespace {

// A file name's stem, in ASCII upper case.
std::string UpperStem(const std::string& name) { return core::UpperCase(dbf::StemOf(name)); }

// One MiB per read, used for both plain and locked copies.
constexpr size_t kCopyChunk = 1 << 20;

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Union-find over the group members.
struct TSets {
  // An entry equal to its own index marks a root.
  std::vector<size_t> parent;
  size_t Add() {
    parent.push_back(parent.size());
    return parent.size() - 1;
  }
  // Path halving: each step points the node at its grandparent. With parent {0,0,1}, Root(2) sets
  // parent[2] to 0 and returns 0.
  size_t Root(size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  // Makes a's root a child of b's root, without ranks.
  void Join(size_t a, size_t b) { parent[Root(a)] = Root(b); }
};

}  // namespace

// Collects the distinct upper-case names of an xBase expression that are neither calls nor
// aliases. Quoted text, dotted operators and numbers are skipped. "UPPER(NAME)+DTOS(DATE)" gives
// {"NAME", "DATE"}; "CUST->NAME" gives {"NAME"}.
std::vector<std::string> ExpressionFields(const std::string& expr) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '"' || c == '\'') {  // quoted text
      const size_t end = expr.find(c, i + 1);
      // An unclosed quote swallows the rest of the expression.
      i = end == std::string::npos ? expr.size() : end + 1;
    } else if (c == '.' && i + 1 < expr.size() && IsIdentStart(expr[i + 1])) {  // .AND., .T.
      size_t j = i + 1;
      while (j < expr.size() && IsIdentPart(expr[j])) ++j;
      // Steps past ".AND." or ".T." including the closing dot, if there is one.
      i = j < expr.size() && expr[j] == '.' ? j + 1 : j;
    } else if (IsIdentStart(c)) {
      size_t j = i;
      while (j < expr.size() && IsIdentPart(expr[j])) ++j;
      std::string word = core::UpperCase(expr.substr(i, j - i));
      size_t k = j;
      while (k < expr.size() && expr[k] == ' ') ++k;
      // Spaces may separate a name from its "(" or "->".
      const bool call = k < expr.size() && expr[k] == '(';
      // When k equals the size, compare yields nonzero, so the word is not taken as an alias.
      const bool alias = expr.compare(k, 2, "->") == 0;
      if (!call && !alias && std::find(fields.begin(), fields.end(), word) == fields.end())
        fields.push_back(std::move(word));
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < expr.size() && (IsIdentPart(expr[i]) || expr[i] == '.')) ++i;
    } else {
      ++i;
    }
  }
  return fields;
}

std::vector<std::string> TableFieldNames(const std::string& path) {
  // Header: length at 8 (u16); 32-byte field descriptors from 32 up to the terminator 0x0D, the
  // name in the first 11 bytes.
  const std::string head = ReadFileHead(path, 32);
  if (head.size() < 32) return {};
  // The header length is a little-endian u16 at bytes 8 and 9.
  const size_t headerLength = static_cast<unsigned char>(head[8]) | (static_cast<unsigned char>(head[9]) << 8);
  const std::string header = ReadFileHead(path, headerLength);
  std::vector<std::string> names;
  // Stops at the 0x0D terminator, or before a descriptor that would run past the header.
  for (size_t at = 32; at + 32 <= header.size() && header[at] != '\x0D'; at += 32) {
    const std::string raw = header.substr(at, 11);
    // The name ends at the first NUL of its 11 bytes.
    names.push_back(core::UpperCase(raw.substr(0, raw.find('\0'))));
  }
  return names;
}

std::string IndexKeyExpression(const std::string& path) {
  const std::string head = ReadFileHead(path, 22 + 256);  // the key expression at 22, 256 bytes
  // A file shorter than 278 bytes yields an empty expression, so its index matches no table.
  if (head.size() < 22 + 256) return "";
  const std::string expr = head.substr(22, 256);
  return expr.substr(0, expr.find('\0'));
}

// Groups the data folder's files so that a table goes together with its memo, pack journal and
// indexes. Files of no known kind are listed in others.
TDataFolderPlan PlanDataFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Only regular files count; subfolders are ignored.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  }
  if (ec) throw std::runtime_error("cannot list the data folder " + folder + ": " + ec.message());
  // Sorting makes which .pck becomes the journal, and the order inside each group, the same on
  // every run.
  std::sort(names.begin(), names.end());

  TSets sets;
  std::map<std::string, size_t> member;                       // file name -> set member
  std::map<std::string, std::vector<std::string>> tableFields;  // table file -> its fields
  std::map<std::string, std::string> tableOfStem;             // STEM -> table file
  // Tables are registered first, so that the second pass can find them by stem and by fields.
  for (const std::string& n : names) {
    const std::string ext = dbf::LowerExtension(n);
    if (ext == ".dbf") {
      member[n] = sets.Add();
      tableFields[n] = TableFieldNames(folder + n);
      tableOfStem[UpperStem(n)] = n;
    }
  }
  TDataFolderPlan plan;
  for (const std::string& n : names) {
    const std::string ext = dbf::LowerExtension(n);
    // Tables are already members, and "~" files are handled after the journal is known.
    if (ext == ".dbf" || n[0] == '~') continue;
    if (ext == ".dbt" || ext == ".pck") {
      member[n] = sets.Add();
      // A memo or journal joins the table whose stem matches in upper case. Without such a table
      // it forms a group of its own.
      if (auto t = tableOfStem.find(UpperStem(n)); t != tableOfStem.end()) sets.Join(member[n], member[t->second]);
    } else if (ext == ".ntx") {
      member[n] = sets.Add();
      const std::vector<std::string> keyFields = ExpressionFields(IndexKeyExpression(folder + n));
      for (const auto& [table, fields] : tableFields) {
        // An index joins every table that holds all of its key fields. One index can therefore
        // merge two tables into one group, while an index with no key fields stays alone.
        const bool fits = !keyFields.empty() && std::all_of(keyFields.begin(), keyFields.end(), [&](const std::string& f) {
          return std::find(fields.begin(), fields.end(), f) != fields.end();
        });
        if (fits) sets.Join(member[n], member[table]);
      }
    } else {
      plan.others.push_back(n);
    }
  }
  // The new files of a pack cut short ("~..." named by its journal) go with the journal's table:
  // with a journal in the folder every such file joins it (leftovers of an index build with them).
  std::string journal;
  // member is ordered by name, so every .pck is joined into one set, and journal ends up as the
  // last .pck name.
  for (const auto& [name, idx] : member) {
    if (dbf::LowerExtension(name) != ".pck") continue;
    if (!journal.empty()) sets.Join(idx, member[journal]);
    journal = name;
  }
  // Without any journal, "~" files enter neither the groups nor others.
  for (const std::string& n : names) {
    if (n[0] != '~' || journal.empty()) continue;
    member[n] = sets.Add();
    sets.Join(member[n], member[journal]);
  }
  std::map<size_t, TTableGroup> groups;
  for (const auto& [name, idx] : member) {
    TTableGroup& g = groups[sets.Root(idx)];
    // Tables are placed in front of the other files in a group.
    if (dbf::LowerExtension(name) == ".dbf")
      g.files.insert(g.files.begin(), name);
    else
      g.files.push_back(name);
    // A group is coupled when any of its files matches an entry of kCoupledTables in upper case.
    for (const char* coupled : kCoupledTables) {
      if (core::UpperCase(name) == coupled) g.coupled = true;
    }
  }
  for (auto& [root, g] : groups) plan.groups.push_back(std::move(g));
  return plan;
}

// ---- TCopySink --------------------------------------------------------------------------------

TCopySink::TCopySink(const std::string& path) : path_(path) {
  // O_EXCL makes the copy fail rather than overwrite an existing file. New files get mode 0600.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

TCopySink::~TCopySink() {
  if (fd_ >= 0) ::close(fd_);
}

void TCopySink::Write(const void* data, size_t n) {
  // The checksum and size cover the bytes requested, and the loop below writes all of them or
  // throws.
  sum_.Update(data, n);
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as an error, so the loop cannot spin forever.
    if (w <= 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    done += static_cast<size_t>(w);
  }
  size_ += n;
}

// The file is flushed to disk before its size and digest are recorded. Setting fd_ to -1 keeps the
// destructor from closing the descriptor again.
void TCopySink::Finish(TManifestFile& entry) {
  if (::fsync(fd_) != 0) throw std::runtime_error("cannot flush " + path_ + ": " + std::strerror(errno));
  ::close(fd_);
  fd_ = -1;
  entry.size = size_;
  entry.sha256 = sum_.HexDigest();
}

void CopyPlainFile(const std::string& from, const std::string& to, TManifestFile& entry) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + from + ": " + std::strerror(errno));
  struct stat st {};
  ::fstat(fd, &st);
  // Records the permission bits, including the setuid, setgid and sticky bits.
  entry.mode = st.st_mode & 07777;
  try {
    TCopySink sink(to);
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot read " + from + ": " + std::strerror(errno));
      if (n == 0) break;
      sink.Write(buffer.data(), static_cast<size_t>(n));
    }
    sink.Finish(entry);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// ---- TLockedGroup -----------------------------------------------------------------------------

struct TLockedGroup::TOpenFile {
  std::string name;
  unsigned mode = 0600;
  dbf::TDiskFile file;
};

TLockedGroup::TLockedGroup() = default;
TLockedGroup::~TLockedGroup() { Release(); }

void TLockedGroup::Release() {
  files_.clear();  // closing a disk file releases its lock and share mode
}

bool TLockedGroup::TryLock(const std::string& folder, const TTableGroup& group, std::string& busy) {
  // All or nothing: earlier locks are dropped, and on any busy file everything taken so far is
  // released too.
  Release();
  for (const std::string& name : group.files) {
    auto f = std::make_unique<TOpenFile>();
    f->name = name;
    const std::string path = folder + name;
    struct stat st {};
    // A file that has vanished since planning is skipped rather than reported.
    if (::stat(path.c_str(), &st) != 0) continue;  // gone since the plan was made
    f->mode = st.st_mode & 07777;
    try {
      f->file.Open(path, dbf::TOpenMode::kReadOnlyShared);
    } catch (const dbf::EDbfError&) {
      // An open failure counts as busy only while the file still exists.
      if (!dbf::FileExists(path)) continue;
      busy = name;
      Release();
      return false;
    }
    if (!f->file.LockWholeFile()) {
      busy = name;
      Release();
      return false;
    }
    files_.push_back(std::move(f));
  }
  return true;
}

// Copies through the locked handles, reading by offset until ReadAt returns 0. Each entry is named
// prefix plus the file name and keeps the mode seen when the lock was taken.
void TLockedGroup::CopyTo(const std::string& to, const std::string& prefix,
                          std::vector<TManifestFile>& entries) {
  std::string buffer(kCopyChunk, '\0');
  for (const auto& f : files_) {
    TManifestFile entry;
    entry.path = prefix + f->name;
    entry.mode = f->mode;
    TCopySink sink(to + f->name);
    for (uint64_t at = 0;;) {
      const size_t n = f->file.ReadAt(at, buffer.data(), buffer.size());
      if (n == 0) break;
      sink.Write(buffer.data(), n);
      at += n;
    }
    sink.Finish(entry);
    entries.push_back(std::move(entry));
  }
}

}  // namespace tallimo::app
