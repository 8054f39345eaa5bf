// The start-up connect and the schema upkeep on a real embedded database.
#include <gtest/gtest.h>

#include "support/DbFixture.h"

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

// ConnectionId changes whenever the connection is reopened, which shows whether UpgradeSchema
// reconnected; HasChangeLog looks for the table in the system relations. SetUp sets the program's
// version for every test.
class Schema : public EmbeddedDb {
 protected:
  std::int64_t ConnectionId() {
    return dm_->OpenQuery("SELECT CURRENT_CONNECTION AS ID FROM RDB$DATABASE")->FieldByName("ID").AsInteger();
  }
  bool HasChangeLog() {
    return dm_->OpenQuery("SELECT COUNT(*) AS N FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'TRACKERCHANGELOG'")
               ->FieldByName("N")
               .AsInteger() == 1;
  }
  void SetUp() override {
    EmbeddedDb::SetUp();
    dm_->VersionWithBuild = "14.08.01 0070";
  }
};

// With no stored version, the table is created, the version is stored and the connection reopened;
// FieldsOf gives each field as name;type;length;decimals, joined by the separator.
TEST_F(Schema, WithoutStoredVersionTheTableIsMadeTheKeyWrittenAndTheConnectionReopened) {
  std::int64_t before = ConnectionId();
  dm_->UpgradeSchema();
  EXPECT_TRUE(HasChangeLog());
  EXPECT_EQ(settings_->DbVersion(), "14.08.01 0070");
  EXPECT_NE(ConnectionId(), before);
  auto q = dm_->OpenQuery("SELECT * FROM TRACKERCHANGELOG");
  std::string desc, names;
  TDM::FieldsOf(*q, "", desc, names);
  EXPECT_EQ(desc, "OLD_NUMBER;C;17;0\xA6NEW_NUMBER;C;17;0\xA6" "CLERK;C;21;0\xA6LOG_DATE;D;4;0");
}

// The table is made only below 0068 (the 0067 case); any version older than the program's
// reconnects and stores the new version, while an equal or newer one changes nothing. SetUp is
// rerun for each case.
TEST_F(Schema, StoredVersionDecidesWhatHappens) {
  struct Case {
    const char* stored;
    bool table;
    bool reconnect;
  } cases[] = {
      {"14.08.01 0068", false, true},  // newer than the table step, older than the program
      {"14.08.01 0069", false, true},
      {"14.08.01 0067", true, true},
      {"14.08.01 0070", false, false},  // equal
      {"15.00.00 0001", false, false},  // after a downgrade
  };
  for (const auto& c : cases) {
    SetUp();
    settings_->SetDbVersion(c.stored);
    std::int64_t before = ConnectionId();
    dm_->UpgradeSchema();
    EXPECT_EQ(HasChangeLog(), c.table) << c.stored;
    EXPECT_EQ(ConnectionId() != before, c.reconnect) << c.stored;
    EXPECT_EQ(settings_->DbVersion(), c.reconnect ? "14.08.01 0070" : c.stored);
  }
}

// A table of that name with other columns is left as it is, not replaced.
TEST_F(Schema, ExistingTableIsNotCreatedAgain) {
  Sql({"CREATE TABLE TRACKERCHANGELOG (OWN_COLUMN INTEGER)"});
  dm_->UpgradeSchema();
  auto q = dm_->OpenQuery("SELECT * FROM TRACKERCHANGELOG");
  ASSERT_EQ(q->FieldCount(), 1);
  EXPECT_EQ(q->Fields(0).FieldName(), "OWN_COLUMN");
}

// Provider -1 connects with the firebird-2.5 protocol and 0 with firebird-2.1; a failed connect
// goes to ConnectFailed instead of throwing, and the stored version is left alone.
TEST_F(Schema, SqlConnectChoosesProtocolAndSurvivesAFailedConnect) {
  dm_->ZConnection.Disconnect();
  dm_->SqlConnect(-1, "embedded", "SYSDBA", "");
  EXPECT_EQ(dm_->ZConnection.Protocol, "firebird-2.5");
  EXPECT_TRUE(dm_->ZConnection.Connected());
  EXPECT_EQ(settings_->DbVersion(), "14.08.01 0070");

  // A database that cannot be reached: reported, not passed on; the upkeep waits.
  TDM other(settings_.get(), dir_->File("missing"));
  other.VersionWithBuild = "99.00.00 0001";
  std::string reported;
  other.ConnectFailed = [&](const std::string& m) { reported = m; };
  EXPECT_NO_THROW(other.SqlConnect(0, "embedded", "SYSDBA", ""));
  EXPECT_EQ(other.ZConnection.Protocol, "firebird-2.1");
  EXPECT_FALSE(reported.empty());
  EXPECT_EQ(settings_->DbVersion(), "14.08.01 0070");
}

}  // namespace
