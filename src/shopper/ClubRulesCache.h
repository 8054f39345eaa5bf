// The club rules that SHOPPER DOLLARS read from CLUB.DBF, kept between requests while the files
// they came from are unchanged, so that a sale does not open the club table and its index each
// time.
//
// A file counts as unchanged while a look at it (opened by its name, then its status) finds the
// same file (device, inode), length, modification and change times as the look taken around the
// read. Every write to a file, and a rename onto its name, sets its change time to the clock's
// time, which the program writing cannot choose; so a change made after the read shows, provided
// the change time seen at the read was already older than one tick of the file system's clock.
// Rules are kept only when each file's change time was at least kClubSettleMs old at the read, and
// when the looks before and after the read agree (no change during it). Opening the file for the
// look also makes a network file system check it again, as the open of the table would.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shopper/Money.h"

namespace tallimo::shopper {

// The reward rules of a club (all zero for a club that CLUB.DBF does not hold).
struct TClubRules {
  std::int64_t pointsDivisor = 0;  // CLUBPTS: dollars of a sale that earn one point
  std::int64_t threshold = 0;      // CLUBREWRD: points that earn one reward
  TMoney dollars;                  // CLUBDOLL: dollars credited per reward
};

// A file's change time must be this much older than the read for its rules to be kept.
inline constexpr int kClubSettleMs = 2000;

// What a look at a file found.
struct TFileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
  bool operator==(const TFileStamp&) const = default;
};

// The file named `path` as it is now; nothing when it cannot be opened and looked at.
std::optional<TFileStamp> StampOf(const std::string& path);

class TClubRulesCache {
 public:
  // The rules kept for the club (its name trimmed and in upper case) when every file they were
  // read from is unchanged; else nothing (and everything kept is forgotten).
  std::optional<TClubRules> Find(const std::string& club);

  // The files a read is about to use (the table, then its index files), looked at before it.
  // Forgets everything kept when they are other files than those of the rules kept.
  void BeginRead(const std::vector<std::string>& files);
  // After the read: keeps the rules when the files were not changed during it and had settled.
  void EndRead(const std::string& club, const TClubRules& rules);

  void Clear();
  size_t Size() const { return rules_.size(); }

 private:
  std::vector<std::string> files_;
  std::vector<TFileStamp> stamps_;  // of files_, as at the reads of the rules kept
  std::vector<std::optional<TFileStamp>> before_;  // the looks of BeginRead
  std::map<std::string, TClubRules> rules_;
};

}  // namespace tallimo::shopper
