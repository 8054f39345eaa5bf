// A home is made once and never made again silently: --init-home and --check-home refuse a home
// that lost its database, data folder, tables, alias file, key or settings, naming what is missing
// and how to restore it; --force-new-database makes it again; run as root, the files made belong
// to the home's owner. At start-up a plain password is stored protected, and a missing key file is
// named.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "HomeTestUtil.h"
#include "support/TempDir.h"

using namespace tallimo::test;

namespace {

namespace fs = std::filesystem;

// A copy of a home made by --init-home, its alias file naming its own data folder.
void CopyHome(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  std::ofstream(to + "/DbfAlias.cfg", std::ios::trunc) << "[Alias]\nPOSPATH=" << to << "/data/\n";
}

TEST(HomeCheck, ANewHomeIsMadeOnceThenChecksReadyAndServesAtOnce) {
  TTempDir dir;
  const std::string home = dir.File("new");
  std::string out;
  EXPECT_EQ(RunProgram({"--home", home, "--check-home"}, &out), 1) << out;
  EXPECT_NE(out.find("holds no shop"), std::string::npos) << out;
  EXPECT_NE(out.find("--restore BACKUPDIR"), std::string::npos) << out;
  ASSERT_EQ(RunProgram({"--home", home, "--init-home"}, &out), 0) << out;
  EXPECT_EQ(RunProgram({"--home", home, "--check-home"}, &out), 0) << out;
  const std::string ini = Slurp(home + "/tallimo.ini");
  ASSERT_EQ(RunProgram({"--home", home, "--init-home"}, &out), 0) << out;  // made: kept as it is
  EXPECT_EQ(Slurp(home + "/tallimo.ini"), ini);
  TServerProcess server;
  server.SetHome(home);
  server.with_sql = true;
  ASSERT_TRUE(server.Start()) << server.Output();
  EXPECT_NE(AskServer(server.Port(), "DBF|READ|TRACKER\r\nFIELDS=ACCOUNTNUM\r\n").find(Bars("DATA\r\nACCOUNTNUM;C;17;0\r\n|DATA\r\nSTAT|OK|")),
            std::string::npos);
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

// With the alias file in a system folder of its own: a new home whose system folder already names
// a data folder makes none of its own; one whose system folder names none gets its alias file
// there, naming the home's new data folder.
TEST(HomeCheck, ANewHomeTakesTheDataFolderItsSystemFolderNames) {
  TTempDir dir;
  const std::string shop = dir.File("shop"), system = dir.File("etc"), home = dir.File("new");
  std::string out;
  ASSERT_EQ(RunProgram({"--home", shop, "--init-home"}, &out), 0) << out;
  fs::create_directories(system);
  const std::string alias = "[Alias]\nPOSPATH=" + shop + "/data/\n";
  std::ofstream(system + "/DbfAlias.cfg") << alias;
  ASSERT_EQ(RunProgram({"--home", home, "--system-dir", system, "--init-home"}, &out), 0) << out;
  EXPECT_FALSE(fs::exists(home + "/data")) << "a data folder nothing reads";
  EXPECT_FALSE(fs::exists(home + "/DbfAlias.cfg")) << "an alias file nothing reads";
  EXPECT_EQ(Slurp(system + "/DbfAlias.cfg"), alias);
  EXPECT_EQ(RunProgram({"--home", home, "--system-dir", system, "--check-home"}, &out), 0) << out;

  const std::string home2 = dir.File("second"), system2 = dir.File("etc2");
  ASSERT_EQ(RunProgram({"--home", home2, "--system-dir", system2, "--init-home"}, &out), 0) << out;
  EXPECT_TRUE(fs::exists(home2 + "/data/TRACKER.DBF"));
  EXPECT_FALSE(fs::exists(home2 + "/DbfAlias.cfg"));
  EXPECT_NE(Slurp(system2 + "/DbfAlias.cfg").find("POSPATH=" + home2 + "/data/"), std::string::npos);
  EXPECT_EQ(RunProgram({"--home", home2, "--system-dir", system2, "--check-home"}, &out), 0) << out;
}

TEST(HomeCheck, AHomeThatLostItsDataIsRefusedNamingWhatIsMissing) {
  TTempDir dir;
  const std::string base = dir.File("base");
  std::string out;
  ASSERT_EQ(RunProgram({"--home", base, "--init-home"}, &out), 0) << out;
  struct TCase {
    const char* name;
    std::function<void(const std::string& home)> lose;
    std::string missing;  // in the message, after the home's path
    bool remade;          // --force-new-database makes it again
  };
  const TCase cases[] = {
      {"database", [](const std::string& h) { fs::remove(h + "/POS.fdb"); }, "/POS.fdb", true},
      {"data folder", [](const std::string& h) { fs::remove_all(h + "/data"); }, "/data/", true},
      {"tables", [](const std::string& h) {
         for (const auto& e : fs::directory_iterator(h + "/data")) fs::remove(e.path());
       }, "/data/ (it holds none)", true},
      {"alias file", [](const std::string& h) { fs::remove(h + "/DbfAlias.cfg"); }, "/DbfAlias.cfg", true},
      {"key", [](const std::string& h) { fs::remove(h + "/tallimo.key"); }, "/tallimo.key", true},
      {"settings", [](const std::string& h) { fs::remove(h + "/tallimo.ini"); }, "/tallimo.ini", false},
  };
  for (const TCase& c : cases) {
    const std::string home = dir.File(std::string("lost-") + c.name);
    CopyHome(base, home);
    c.lose(home);
    for (const char* command : {"--init-home", "--check-home"}) {
      EXPECT_EQ(RunProgram({"--home", home, command}, &out), 1) << c.name << " " << command << ": " << out;
      EXPECT_NE(out.find(home + c.missing), std::string::npos) << c.name << ": " << out;
      EXPECT_NE(out.find("--restore BACKUPDIR"), std::string::npos) << c.name << ": " << out;
      EXPECT_NE(out.find("--force-new-database"), std::string::npos) << c.name << ": " << out;
    }
    if (!c.remade) continue;
    EXPECT_EQ(RunProgram({"--home", home, "--init-home", "--force-new-database"}, &out), 0) << c.name << ": " << out;
    EXPECT_EQ(RunProgram({"--home", home, "--check-home"}, &out), 0) << c.name << ": " << out;
  }
  // The service's view of a home moved away: the folder is there again, empty.
  const std::string moved = dir.File("moved");
  CopyHome(base, moved);
  fs::rename(moved, dir.File("moved-away"));
  fs::create_directories(moved);
  EXPECT_EQ(RunProgram({"--home", moved, "--check-home"}, &out), 1) << out;
  EXPECT_NE(out.find("holds no shop"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(moved));
  // Options that make no sense alone.
  EXPECT_EQ(RunProgram({"--home", moved, "--force-new-database"}, &out), 2) << out;
  EXPECT_EQ(RunProgram({"--home", moved, "--check-home", "--backup", "/tmp"}, &out), 2) << out;
}

TEST(HomeCheck, InitHomeMakesItsFilesTheHomeOwners) {
  TTempDir dir;
  const std::string home = dir.File("service");
  fs::create_directories(home);
  // Run as root (as a maintainer script does) for a home of another user: its files are given to
  // that user. Otherwise the home is the caller's and so are the files.
  const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  ASSERT_EQ(::chown(home.c_str(), owner, group), 0);
  std::string out;
  ASSERT_EQ(RunProgram({"--home", home, "--init-home"}, &out), 0) << out;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner) << e.path();
    EXPECT_EQ(st.st_gid, group) << e.path();
    ++files;
  }
  EXPECT_GE(files, 13);  // settings, key, database, alias file, data folder with 3 tables and 5 indexes
}

TEST(HomeCheck, APlainPasswordIsStoredProtectedAtStartAndAMissingKeyIsNamed) {
  TTempDir dir;
  const std::string home = dir.File("demo");
  MakeDemoHome(home);
  std::string ini = Slurp(home + "/tallimo.ini");
  const size_t at = ini.find("Password=");
  ini.replace(at, ini.find('\n', at) - at, "Password=Plain7secret");
  std::ofstream(home + "/tallimo.ini", std::ios::trunc) << ini;
  {
    TServerProcess server;  // without windows and without SQL: stored protected all the same
    server.SetHome(home);
    ASSERT_TRUE(server.Start()) << server.Output();
    ASSERT_TRUE(server.WaitForOutput("Tallimo Started", 10000)) << server.Output();
    const std::string stored = Slurp(home + "/tallimo.ini");
    EXPECT_EQ(stored.find("Plain7secret"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Password=protected:"), std::string::npos) << stored;
    EXPECT_EQ(server.Stop(), 0) << server.Output();
  }
  fs::remove(home + "/tallimo.key");
  std::string out;
  EXPECT_EQ(RunProgram({"--home", home, "--check-home"}, &out), 1) << out;
  EXPECT_NE(out.find("the key file " + home + "/tallimo.key"), std::string::npos) << out;
  TServerProcess server;
  server.SetHome(home);
  server.with_sql = true;
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_TRUE(server.WaitForOutput("Tallimo Started", 10000)) << server.Output();
  EXPECT_NE(server.Output().find("the key file " + home + "/tallimo.key is missing"), std::string::npos)
      << server.Output();
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

}  // namespace
