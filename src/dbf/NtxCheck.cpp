// NTX index files: the walk over every entry, the check against the table, and the audit and mend
// of what a crash can leave.
#include <algorithm>
#include <unordered_set>

#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/NtxFile.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Walk and check

size_t TNtxFile::Walk(const std::function<void(uint32_t, std::string_view)>& fn) {
  // One frame of the walk: a decoded page and, for a branch, the next child to go down. The
  // entries before that child have already been passed to fn.
  struct F {
    TNtxPage page;
    int next;
  };
  // Page offsets already visited. A page reached a second time is reported through Corrupt, and so
  // is a stack already kNtxMaxLevels deep. A cycle in the file therefore ends the walk instead of
  // looping.
  std::unordered_set<uint32_t> seen;
  std::vector<F> st;
  auto visit = [&](uint32_t off) {
    if (st.size() >= static_cast<size_t>(kNtxMaxLevels) || !seen.insert(off).second) Corrupt(off);
    TNtxPage p = ReadPage(off);
    bool leaf = p.IsLeaf();
    // Every item of a branch must name a child, its right-hand item included. Of a leaf, only its
    // first Count() items are checked.
    for (const TNtxItem& it : p.items)
      if (!leaf && it.child == 0) Corrupt(off);
    for (int i = 0; i < p.Count(); ++i)
      if (leaf && p.items[static_cast<size_t>(i)].child != 0) Corrupt(off);
    st.push_back({std::move(p), 0});
  };
  size_t count = 0;
  visit(Header().root);
  // In-order walk. Take a branch with keys k0 and k1 and right-hand item 2: next 0 goes down child
  // 0; next 1 reports k0 and goes down child 1; next 2 reports k1 and goes down child 2; next 3
  // pops the frame. Entries therefore reach fn in index order.
  while (!st.empty()) {
    F& f = st.back();
    int n = f.page.Count();
    if (f.page.IsLeaf()) {
      for (int i = 0; i < n; ++i) {
        const TNtxItem& it = f.page.items[static_cast<size_t>(i)];
        fn(it.recno, it.key);
        ++count;
      }
      st.pop_back();
      continue;
    }
    if (f.next > n) {
      st.pop_back();
      continue;
    }
    if (f.next > 0) {
      const TNtxItem& it = f.page.items[static_cast<size_t>(f.next - 1)];
      fn(it.recno, it.key);
      ++count;
    }
    uint32_t child = f.page.items[static_cast<size_t>(f.next)].child;
    // next is advanced before visit because the push can reallocate st and leave f dangling.
    ++f.next;
    visit(child);
  }
  return count;
}

// Returns the first problem found as a message, or an empty string when the index agrees with the
// table. Errors raised by the walk come back as their message.
std::string TNtxFile::Check() {
  const std::string name = FileName();
  std::vector<std::pair<uint32_t, std::string>> entries;
  try {
    Walk([&](uint32_t recno, std::string_view key) { entries.emplace_back(recno, std::string(key)); });
  } catch (const EDbfError& e) {
    return e.what();
  }
  // Compare already reverses a descending index. In a unique index, two equal neighbours also
  // count as out of order. i + 1 is the one-based number of the later entry.
  for (size_t i = 1; i < entries.size(); ++i) {
    int c = Compare(entries[i - 1].second, entries[i].second);
    if (c > 0 || (c == 0 && Header().unique))
      return "Index " + name + ": entry " + std::to_string(i + 1) + " (record " +
             std::to_string(entries[i].first) + ") is out of key order";
  }
  TDbfTable& table = *table_;
  uint32_t count = table.RecordCount();
  // Indexed by record number 1..count; slot 0 is unused. Keys are computed only for records that
  // pass the FOR condition.
  std::vector<uint8_t> seen(static_cast<size_t>(count) + 1, 0);
  std::vector<std::string> keys(static_cast<size_t>(count) + 1);
  std::vector<uint8_t> holds(static_cast<size_t>(count) + 1, 0);
  for (uint32_t r = 1; r <= count; ++r) {
    table.Read(r);
    holds[r] = ForHolds(table.Record(), r) ? 1 : 0;
    if (holds[r]) keys[r] = KeyOf(table.Record(), r);
  }
  auto sameKey = [&](const std::string& entry, const std::string& expected) {
    if (CompareKeys(entry, expected) == 0) return true;
    // An empty date's entry in the older form.
    return IsEmptyDateKey(expected) && IsEmptyDateKey(entry);
  };
  for (const auto& [recno, key] : entries) {
    if (recno == 0 || recno > count)
      return "Index " + name + ": entry for record " + std::to_string(recno) + " beyond the table";
    // The post-increment marks the record; a second entry for it finds the mark already set.
    if (seen[recno]++)
      return "Index " + name + ": record " + std::to_string(recno) + " has more than one entry";
    if (!holds[recno])
      return "Index " + name + ": record " + std::to_string(recno) +
             " has an entry but fails the FOR condition";
    if (!sameKey(key, keys[recno]))
      return "Index " + name + ": entry of record " + std::to_string(recno) +
             " does not match its key";
  }
  // A unique index holds one entry per key value, so a record whose key repeats an earlier one has
  // no entry of its own. Only the presence of each trimmed key value is checked here.
  if (Header().unique) {
    // Every key value of the table is present once.
    std::vector<std::string> present;
    for (const auto& e : entries) present.push_back(std::string(TrimKey(e.second)));
    std::sort(present.begin(), present.end());
    for (uint32_t r = 1; r <= count; ++r)
      if (holds[r] && !std::binary_search(present.begin(), present.end(),
                                          std::string(TrimKey(keys[r]))))
        return "Index " + name + ": record " + std::to_string(r) + " has no entry";
    return {};
  }
  // Without unique, every record passing the FOR condition needs its own entry.
  for (uint32_t r = 1; r <= count; ++r)
    if (holds[r] && !seen[r])
      return "Index " + name + ": record " + std::to_string(r) + " has no entry";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Audit and mend

TNtxAudit TNtxFile::Audit() {
  // Like Check, but entry faults are gathered rather than returned. The walk's errors and
  // key-order faults fill structure and end the audit at once.
  TNtxAudit a;
  const std::string name = FileName();
  std::vector<std::pair<uint32_t, std::string>> entries;
  try {
    pager_.LookAtHeader();
    Walk([&](uint32_t recno, std::string_view key) { entries.emplace_back(recno, std::string(key)); });
  } catch (const EDbfError& e) {
    a.structure = e.what();
    return a;
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    int c = Compare(entries[i - 1].second, entries[i].second);
    if (c > 0 || (c == 0 && Header().unique)) {
      a.structure = "Index " + name + ": entry " + std::to_string(i + 1) + " (record " +
                    std::to_string(entries[i].first) + ") is out of key order";
      return a;
    }
  }
  TDbfTable& table = *table_;
  uint32_t count = table.RecordCount();
  std::vector<uint8_t> seen(static_cast<size_t>(count) + 1, 0);
  std::vector<std::string> keys(static_cast<size_t>(count) + 1);
  std::vector<uint8_t> holds(static_cast<size_t>(count) + 1, 0);
  // Read-ahead is turned on for the scan over every record and restored on both the normal and the
  // throwing path.
  bool readAhead = table.ReadAhead();
  table.SetReadAhead(true);
  try {
    for (uint32_t r = 1; r <= count; ++r) {
      table.Read(r);
      holds[r] = ForHolds(table.Record(), r) ? 1 : 0;
      if (holds[r]) keys[r] = KeyOf(table.Record(), r);
    }
  } catch (...) {
    table.SetReadAhead(readAhead);
    throw;
  }
  table.SetReadAhead(readAhead);
  // An entry is kept only if it is the first for an in-range record that passes the FOR condition
  // and carries that record's key. Any other entry is surplus; a second entry for record 5, for
  // example.
  for (const auto& [recno, key] : entries) {
    bool keep = recno != 0 && recno <= count && !seen[recno] && holds[recno] &&
                (CompareKeys(key, keys[recno]) == 0 || (IsEmptyDateKey(keys[recno]) && IsEmptyDateKey(key)));
    if (keep) {
      seen[recno] = 1;
    } else {
      a.surplus.emplace_back(key, recno);
    }
  }
  // Missing records are listed with the key computed from the table, ready for Insert.
  for (uint32_t r = 1; r <= count; ++r)
    if (holds[r] && !seen[r]) a.missing.emplace_back(keys[r], r);
  // For a unique index, any surplus or missing entry is also reported in structure.
  if (Header().unique && (!a.surplus.empty() || !a.missing.empty()))
    a.structure = "Index " + name + ": the entries of a unique index do not match the table";
  return a;
}

// BeginUpdate drops the cursor's path, which the changes below could leave stale. Surplus entries
// go first, so a record whose entry had a wrong key loses it before its right key is inserted.
void TNtxFile::Mend(const TNtxAudit& audit) {
  BeginUpdate();
  for (const auto& [key, recno] : audit.surplus) Remove(key, recno);
  for (const auto& [key, recno] : audit.missing) Insert(key, recno);
}

// ---------------------------------------------------------------------------------------------
// Spot check

std::string TNtxFile::SpotCheck() {
  // A quick check of only the first and last entries in index order. An empty index passes.
  TDbfTable& table = *table_;
  // On a shared table the header is read again, so records appended by another user count as
  // inside the table.
  if (!table.File().Exclusive()) table.ReReadHeader();
  const uint32_t count = table.RecordCount();
  // A separate tag, so the file's own cursor path is left where it was.
  TNtxTag probe(*this);
  std::vector<std::pair<const char*, std::pair<uint32_t, std::string>>> entries;
  if (probe.First()) entries.push_back({"first", {probe.RecNo(), probe.Key()}});
  if (probe.Last()) entries.push_back({"last", {probe.RecNo(), probe.Key()}});
  for (const auto& [which, entry] : entries) {
    const auto& [recno, key] = entry;
    const std::string its = std::string("its ") + which + " entry is for record " + std::to_string(recno);
    if (recno == 0 || recno > count)
      return its + ", beyond the table's " + std::to_string(count) + " records";
    table.Read(recno);
    if (!ForHolds(table.Record(), recno)) return its + ", which fails the index's FOR condition";
    const std::string expected = KeyOf(table.Record(), recno);
    // An empty date's key matches in either its older or its current form.
    if (CompareKeys(key, expected) != 0 && !(IsEmptyDateKey(key) && IsEmptyDateKey(expected)))
      return its + ", whose key differs";
  }
  return {};
}

}  // namespace tallimo::dbf
