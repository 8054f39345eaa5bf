// Test support: a temporary folder with an embedded POS.fdb, a settings file and a TDM on it;
// the Firebird server on 127.0.0.1:3050 for the tests that need one; a request runner that
// goes through the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "db/DM.h"
#include "support/TempDir.h"

namespace tallimo::test {

// Runs statements on a connection (throws on failure).
void Exec(db::TSqlConnection& c, const std::vector<std::string>& statements);

// Embedded database POS.fdb in its own folder, with a TDM connected to it.
class EmbeddedDb : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Sql(const std::vector<std::string>& statements) { Exec(dm_->ZConnection, statements); }

  std::unique_ptr<TTempDir> dir_;
  std::unique_ptr<core::TSettings> settings_;
  std::unique_ptr<db::TDM> dm_;
};

// The server on 127.0.0.1:3050: listening and with a known SYSDBA password.
bool ServerAvailable(std::string* password, std::string* why);

// A request through the dispatcher (the DBF family registered for `dm`): the lines of one
// frame in, the reply lines out.
std::vector<std::string> Request(db::TDM& dm, const std::vector<std::string>& lines);

// "a¦b" from "a|b": tests write the field separator as "|".
std::string Bar(std::string s);

}  // namespace tallimo::test
