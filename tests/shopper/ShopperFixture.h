// Test support for the shopper commands: an embedded POS.fdb with the store tables (no rows in
// TRACKER), a data folder with CLUB.DBF and TRACKLOG.DBF and their indexes written by our engine,
// a TSDM on them and the SHOPPER, CLUB and STOCK families registered with the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/DbFixture.h"
#include "db/DemoHome.h"
#include "shopper/SDM.h"

namespace tallimo::test {

class ShopperDb : public EmbeddedDb {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One request (its lines written with "|" for the separator) through the dispatcher; the
  // reply lines with "|" again and every "STAT|OK|<ms>" as "STAT|OK".
  std::vector<std::string> Run(const std::vector<std::string>& lines);
  // The value of a TRACKER column of the account, as text ("" for NULL).
  std::string Column(const std::string& account, const std::string& column);

  // Replaces CLUB.DBF (with CLUB.NTX): rows of CLUB, CLUBDESC, CLUBPTS, CLUBREWRD, CLUBDOLL.
  void Clubs(const std::vector<std::vector<std::string>>& rows);
  // Replaces TRACKLOG.DBF (with TRACKLOG.NTX and TRAKHIST.NTX): rows of ACCOUNTNUM, PRODCODE,
  // GROUP, SALEDATE, DESCRIPTIO, DOCKET, AMOUNT, QTY.
  void TrackLog(const std::vector<std::vector<std::string>>& rows);

  std::string data_;  // the data folder, ending with "/"
  std::unique_ptr<shopper::TSDM> sdm_;
};

// "a¦b" written as "a|b", and back.
std::string Bars(std::string s);
std::vector<std::string> Plain(const std::vector<std::string>& reply);

// The track log's fields, for tables made by the tests.
extern const std::vector<dbf::TDbfFieldDef> kTrackLogFields;

}  // namespace tallimo::test
