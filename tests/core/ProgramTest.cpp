// Program-wide state and services: version texts, folders, status log, alias file, crash reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/CrashReport.h"
#include "core/DataPathFile.h"
#include "core/Program.h"
#include "core/StatusLog.h"
#include "support/TextMatch.h"
#include "support/TempDir.h"

using namespace tallimo::core;

namespace {

namespace fs = std::filesystem;

// VersionText(true) appends the build number after a space; InitProgramVersion stores the short
// form in the global ProgramVersion.
TEST(VersionTest, VersionTexts) {
  EXPECT_EQ(VersionText(false), "14.08.01");
  EXPECT_EQ(VersionText(true), "14.08.01 0070");
  InitProgramVersion();
  EXPECT_EQ(ProgramVersion, "14.08.01");
}

// Saves and restores the global DataPath, because several tests point it at the temporary root_
// folder.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DataPath;
  }
  void TearDown() override {
    DataPath = saved_;
  }
  tallimo::test::TTempDir root_;
  std::string saved_;
};

// MakeDir accepts a trailing slash, none, or a trailing backslash, and an existing folder is not
// an error.
TEST_F(FolderTest, MakeDirCreatesOneLevelAndToleratesExisting) {
  MakeDir(root_.Path() + "/Debug/");
  EXPECT_TRUE(fs::is_directory(root_.Path() + "/Debug"));
  MakeDir(root_.Path() + "/Debug");  // exists: nothing happens
  MakeDir(root_.Path() + "/Debug\\");
  EXPECT_TRUE(fs::is_directory(root_.Path() + "/Debug"));
}

TEST_F(FolderTest, StatusLogAppendsStampedLines) {
  DataPath = root_.Path() + "/";
  // StatusLog throws when the Debug folder is missing instead of creating it, so the folder has to
  // be made first.
  EXPECT_THROW(StatusLog("no folder yet"), std::runtime_error);
  MakeDir(DataPath + "Debug/");
  StatusLog("Tallimo Started : V14.08.01");
  StatusLog("Server Shutdown");
  std::ifstream in(DataPath + "Debug/STATUS.TXT", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each line gets a date and time stamp and " FS Server - " before the text, and ends in CR LF.
  EXPECT_TRUE(Like(text,
                   "##/##/##, ##:## FS Server - Tallimo Started : V14.08.01\r\n"
                   "##/##/##, ##:## FS Server - Server Shutdown\r\n"))
      << text;
}

// Section and key match without regard to case and may have spaces around "=", and a backslash
// path is read as "root/data/"; a wrong section, an empty value or a missing folder gives false
// and leaves DataPath empty, as does a missing alias file.
TEST_F(FolderTest, ReadDataPathFromAliasFile) {
  fs::create_directories(root_.Path() + "/data");
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {"[Alias]\r\nPOSPATH=" + root_.Path() + "/data\r\n", true},
      {"[alias]\npospath = " + root_.Path() + "\\data\\\n", true},
      {"; note\r\n[Other]\r\nPOSPATH=" + root_.Path() + "/data\r\n", false},
      {"[Alias]\r\nPOSPATH=\r\n", false},
      {"[Alias]\r\nPOSPATH=" + root_.Path() + "/missing\r\n", false},
  };
  for (const Case& c : cases) {
    DataPath.clear();
    std::ofstream(root_.Path() + "/DbfAlias.cfg", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(ReadDataPath(root_.Path()), c.ok) << c.content;
    EXPECT_EQ(DataPath, c.ok ? root_.Path() + "/data/" : "") << c.content;
  }
  fs::remove(root_.Path() + "/DbfAlias.cfg");
  EXPECT_FALSE(ReadDataPath(root_.Path()));
}

// The report goes into Debug under DataPath and carries Where, Message and Stack lines; with
// DataPath cleared, no file is written and the returned path is empty.
TEST_F(FolderTest, CrashReportGoesToTheDebugFolder) {
  DataPath = root_.Path() + "/";
  MakeDir(DataPath + "Debug/");
  const std::string path = ReportCrash("fMain.Dispatch NOW", "list index out of bounds");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(root_.Path() + "/Debug"));
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Where: fMain.Dispatch NOW"), std::string::npos);
  EXPECT_NE(text.find("Message: list index out of bounds"), std::string::npos);
  EXPECT_NE(text.find("Stack:"), std::string::npos);
  DataPath.clear();
  EXPECT_TRUE(ReportCrash("x", "y").empty());  // no data folder: standard error only
}

int64_t g_fakeSeconds = 0;
int64_t FakeSeconds() { return g_fakeSeconds; }

// Place and message together make the repeat key: the same pair within kCrashRepeatSeconds is only
// counted and gives an empty path, while another message or place is written at once. One second
// short of the window the report is still held back; at the window it is written, counting 5 + 1 =
// 6 held-back repeats. The files are the first, "other", the other place and this one: 4.
TEST_F(FolderTest, RepeatedCrashReportsAreCountedAndWrittenOnceAMinute) {
  DataPath = root_.Path() + "/";
  MakeDir(DataPath + "Debug/");
  SetCrashReportClock(&FakeSeconds);
  g_fakeSeconds = 1000;
  EXPECT_FALSE(ReportCrash("fMain.ServerSocketAccept", "same").empty());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ReportCrash("fMain.ServerSocketAccept", "same").empty());
  EXPECT_FALSE(ReportCrash("fMain.ServerSocketAccept", "other").empty());  // another message
  EXPECT_FALSE(ReportCrash("fMain.Dispatch NOW", "same").empty());         // another place
  g_fakeSeconds += kCrashRepeatSeconds - 1;
  EXPECT_TRUE(ReportCrash("fMain.ServerSocketAccept", "same").empty());
  g_fakeSeconds += 1;
  const std::string path = ReportCrash("fMain.ServerSocketAccept", "same");
  ASSERT_FALSE(path.empty());
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Repeated: 6 times more since the last report"), std::string::npos) << text;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root_.Path() + "/Debug")) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);
  SetCrashReportClock(nullptr);
  DataPath.clear();
}

}  // namespace
