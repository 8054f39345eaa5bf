// A TRACKLOG.DBF made at run time for listings of many rows: `records` records of one account
// (dockets of ten lines, so HISTORY of every docket lists them all up to 655,350 records),
// with the table's two indexes (TRACKLOG.NTX, TRAKHIST.NTX). Replaces what the folder holds.
// Needs tallimo_dbf.
#pragma once

#include <string>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfTable.h"

namespace tallimo::test {

inline void FillTrackLog(const std::string& folder, long records, const std::string& account) {
  dbf::TDbfBuilder b(folder + "TRACKLOG.DBF");
  b.AddField("ACCOUNTNUM", 'C', 16);
  b.AddField("PRODCODE", 'C', 16);
  b.AddField("GROUP", 'N', 3);
  b.AddField("SALEDATE", 'D');
  b.AddField("DESCRIPTIO", 'C', 30);
  b.AddField("DOCKET", 'C', 10);
  b.AddField("AMOUNT", 'N', 12, 2);
  b.AddField("QTY", 'N', 6);
  dbf::TDbfOpenOptions opt;
  opt.exclusive = true;
  opt.lockProtocol = dbf::TLockProtocol::ClipLock;
  dbf::TDbfTable t;
  t.Open(b.Create(), opt);
  t.LockTable();
  const dbf::TJulianDay base = dbf::JulianFromYmd(2025, 1, 1);
  for (long i = 0; i < records; ++i) {
    t.Blank();
    t.PutString(1, account);
    t.PutString(2, "TEA100");
    t.PutNumber(3, 1);
    t.PutDate(4, base + static_cast<int>(i % 3000));
    t.PutString(5, "Tea 100 bags");
    t.PutString(6, "D" + std::to_string(i / 10));  // dockets of ten lines
    t.PutNumber(7, 5.95);
    t.PutNumber(8, 1);
    t.Append();
  }
  t.UnlockTable();
  t.Close();
  dbf::TDbfDataSet d;
  d.SetDatabaseName(folder);
  d.SetTableName("TRACKLOG.DBF");
  d.exclusive = true;
  d.Open();
  d.CreateIndex("TRACKLOG.NTX", "", "(ACCOUNTNUM)", "", 1, 0);
  d.CreateIndex("TRAKHIST.NTX", "", "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))", "", 1, 0);
  d.Close();
}

}  // namespace tallimo::test
