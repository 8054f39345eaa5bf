/*
 * Tests a sectioned settings-file reader and writer and the program settings built on it. TIniFile
 * matches section and key names without regard to case, rewrites only the line of a changed key,
 * and adds a new key after its section's last key and a new section at the end of the file.
 * TSettings keeps the provider and the connection fields in tallimo.ini: passwords are stored
 * protected with the help of an owner-only tallimo.key, and plain passwords are read as they are
 * and protected at the next save. The TempHome fixture gives each test its own folder, with
 * byte-exact Put and Get helpers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/IniFile.h"
#include "core/Settings.h"
#include "support/TempDir.h"

using namespace tallimo::core;
namespace fs = std::filesystem;

namespace {

class TempHome : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.File(name); }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(File(name), std::ios::binary) << text;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  tallimo::test::TTempDir dir_;
};

using IniFileTest = TempHome;
using SettingsTest = TempHome;

// Only the rewritten line loses its spaces ("Provider=0"); the comment, the blank line and the
// line without "=" stay. The new key goes after the section's last key, and the new section
// follows a blank line, all in the file's own CR LF endings.
TEST_F(IniFileTest, RewritesOneKeyAndKeepsTheRestOfTheFile) {
  Put("a.ini",
      "; shop settings\r\n[Sql]\r\nProvider = 1\r\n\r\n[Firebird]\r\nHost=server\\pos \"x\"\r\n"
      "odd line\r\n");
  TIniFile ini(File("a.ini"));
  EXPECT_EQ(ini.ReadInteger("SQL", "provider", 0), 1);
  // Backslashes and quotes are returned as stored, not unescaped.
  EXPECT_EQ(ini.ReadString("firebird", "HOST", ""), "server\\pos \"x\"");  // verbatim
  ini.WriteString("Sql", "Provider", "0");
  ini.WriteString("Firebird", "User", "clerk");
  ini.WriteString("DB", "db_version", "14.08.01 0070");
  EXPECT_EQ(Get("a.ini"),
            "; shop settings\r\n[Sql]\r\nProvider=0\r\n\r\n[Firebird]\r\nHost=server\\pos \"x\"\r\n"
            "User=clerk\r\nodd line\r\n\r\n[DB]\r\ndb_version=14.08.01 0070\r\n");
  TIniFile again(File("a.ini"));
  EXPECT_EQ(again.ReadString("DB", "db_version", "?"), "14.08.01 0070");
}

TEST_F(IniFileTest, MissingFileAndKeysGiveDefaults) {
  TIniFile ini(File("none.ini"));
  EXPECT_EQ(ini.ReadString("Sql", "Provider", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("Sql", "Provider", 7), 7);
  // Reading a missing file never creates it.
  EXPECT_FALSE(fs::exists(File("none.ini")));
  Put("b.ini", "[Sql]\nProvider=abc\nEmpty=\n");
  TIniFile b(File("b.ini"));
  // A value that is not a number gives the default; a key with an empty value still exists and
  // reads as "", not as the default.
  EXPECT_EQ(b.ReadInteger("Sql", "Provider", 3), 3);
  EXPECT_TRUE(b.ValueExists("Sql", "Empty"));
  EXPECT_EQ(b.ReadString("Sql", "Empty", "x"), "");
}

TEST_F(IniFileTest, RefusesLineBreaksInValues) {
  TIniFile ini(File("c.ini"));
  // A value holding CR LF could start a new section in the file, so WriteString throws
  // ESettingsError and writes nothing.
  EXPECT_THROW(ini.WriteString("Sql", "Host", "a\r\n[DB]\r\ndb_version=99"), ESettingsError);
  EXPECT_FALSE(ini.ValueExists("DB", "db_version"));
}

// With no file, the Firebird and MsSql defaults come back; SetProvider writes only its own key
// with "\n" endings, and no key file is made because no password was written.
TEST_F(SettingsTest, EmptyFileGivesTheDefaultsAndWritesOnlyTheProvider) {
  TSettings s(dir_.Path());
  EXPECT_EQ(s.Provider(), 0);
  TConnectionFields fb = s.ReadConnection(0);
  EXPECT_EQ(fb.host, "localhost");
  EXPECT_EQ(fb.user, "sysdba");
  EXPECT_EQ(fb.password, kInitialFirebirdPassword);
  TConnectionFields ms = s.ReadConnection(1);
  EXPECT_EQ(ms.user, "administrator");
  EXPECT_EQ(ms.password, "");
  s.SetProvider(0);
  EXPECT_EQ(Get("tallimo.ini"), "[Sql]\nProvider=0\n");
  EXPECT_FALSE(fs::exists(s.KeyFilePath()));
}

TEST_F(SettingsTest, ProviderIsClamped) {
  // Stored values are clamped to the range -1..1: -5 gives -1 and 9 gives 1.
  for (auto [stored, want] : {std::pair{"-5", -1}, {"-1", -1}, {"1", 1}, {"9", 1}}) {
    Put("tallimo.ini", std::string("[Sql]\nProvider=") + stored + "\n");
    TSettings s(dir_.Path());
    EXPECT_EQ(s.Provider(), want) << stored;
  }
}

// The password, with bytes above 0x7F, must not appear in the file, only behind the protected
// marker; the key file is made owner-only (0600). The first instance ends in its block before the
// file is read back.
TEST_F(SettingsTest, PasswordsAreStoredProtectedAndReadBack) {
  {
    TSettings s(dir_.Path());
    s.WriteConnection(0, {"fbhost", "clerk", "s3cr\xE9t\xA6"});
  }
  std::string text = Get("tallimo.ini");
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  EXPECT_NE(text.find(std::string("Password=") + kProtectedMarker), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir_.Path() + "/tallimo.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TSettings s(dir_.Path());
  TConnectionFields f = s.ReadConnection(0);
  EXPECT_EQ(f.host, "fbhost");
  EXPECT_EQ(f.password, "s3cr\xE9t\xA6");
}

// Any save, here SetDbVersion, rewrites both plain passwords in protected form, and they still
// read back unchanged.
TEST_F(SettingsTest, PlainPasswordIsReadAndProtectedAtTheNextSave) {
  Put("tallimo.ini", "[Sql]\nProvider=0\n[Firebird]\nPassword=plainpw\n[MsSql]\nPassword=mspw\n");
  TSettings s(dir_.Path());
  EXPECT_EQ(s.ReadConnection(0).password, "plainpw");
  s.SetDbVersion("14.08.01 0070");
  std::string text = Get("tallimo.ini");
  EXPECT_EQ(text.find("plainpw"), std::string::npos);
  EXPECT_EQ(text.find("mspw"), std::string::npos);
  TSettings again(dir_.Path());
  EXPECT_EQ(again.ReadConnection(0).password, "plainpw");
  EXPECT_EQ(again.ReadConnection(1).password, "mspw");
}

// Without its key, a protected value reads as "", not as the default "def", and PasswordUnreadable
// reports it; a marker followed by data that cannot be decoded also reads as "".
TEST_F(SettingsTest, ProtectedValueWithoutItsKeyReadsAsEmptyNotAsGarbage) {
  {
    TSettings s(dir_.Path());
    s.WritePassword("Firebird", "Password", "pw");
  }
  fs::remove(dir_.Path() + "/tallimo.key");
  TSettings s(dir_.Path());
  EXPECT_EQ(s.ReadPassword("Firebird", "Password", "def"), "");
  EXPECT_TRUE(s.PasswordUnreadable("Firebird", "Password"));
  Put("tallimo.ini", std::string("[Firebird]\nPassword=") + kProtectedMarker + "!!notbase64\n");
  TSettings d(dir_.Path());
  EXPECT_EQ(d.ReadPassword("Firebird", "Password", "def"), "");
}

}  // namespace
