// The club rules kept between requests; see ClubRulesCache.h.
#include "shopper/ClubRulesCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tallimo::shopper {

namespace {

// At most this many clubs' rules are kept (a club table holds a handful).
constexpr size_t kMaxClubs = 1000;

// True when the file's change time is at least kClubSettleMs before now.
bool Settled(const TFileStamp& s) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t nowMs = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  const std::int64_t changedMs = s.changedSec * 1000 + s.changedNsec / 1000000;
  return changedMs + kClubSettleMs <= nowMs;
}

}  // namespace

// The table engine's locks belong to open file descriptions (share modes and byte ranges), so
// opening and closing the file here releases none of them.
std::optional<TFileStamp> StampOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const int err = ::fstat(fd, &st);
  ::close(fd);
  if (err != 0) return std::nullopt;
  TFileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modifiedSec = st.st_mtim.tv_sec;
  s.modifiedNsec = st.st_mtim.tv_nsec;
  s.changedSec = st.st_ctim.tv_sec;
  s.changedNsec = st.st_ctim.tv_nsec;
  return s;
}

std::optional<TClubRules> TClubRulesCache::Find(const std::string& club) {
  if (rules_.empty()) return std::nullopt;
  for (size_t i = 0; i < files_.size(); ++i) {
    const std::optional<TFileStamp> now = StampOf(files_[i]);
    if (!now || !(*now == stamps_[i])) {
      Clear();
      return std::nullopt;
    }
  }
  auto at = rules_.find(club);
  if (at == rules_.end()) return std::nullopt;
  return at->second;
}

void TClubRulesCache::BeginRead(const std::vector<std::string>& files) {
  if (files != files_) {
    Clear();
    files_ = files;
  }
  before_.clear();
  for (const std::string& f : files_) before_.push_back(StampOf(f));
}

void TClubRulesCache::EndRead(const std::string& club, const TClubRules& rules) {
  if (before_.size() != files_.size()) return;  // no BeginRead
  std::vector<TFileStamp> stamps;
  for (size_t i = 0; i < files_.size(); ++i) {
    const std::optional<TFileStamp> now = StampOf(files_[i]);
    if (!now || !before_[i] || !(*now == *before_[i]) || !Settled(*now)) {
      before_.clear();
      return;
    }
    stamps.push_back(*now);
  }
  before_.clear();
  if (!rules_.empty() && stamps != stamps_) rules_.clear();  // read from files changed since
  if (rules_.size() >= kMaxClubs) rules_.clear();
  stamps_ = std::move(stamps);
  rules_[club] = rules;
}

void TClubRulesCache::Clear() {
  files_.clear();
  stamps_.clear();
  before_.clear();
  rules_.clear();
}

}  // namespace tallimo::shopper
