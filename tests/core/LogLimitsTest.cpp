// The server's own logs stay bounded: STATUS.TXT rotated by size, only the newest crash reports
// kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/CrashReport.h"
#include "core/LogLimits.h"
#include "core/Program.h"
#include "core/StatusLog.h"
#include "support/TempDir.h"

using namespace tallimo;

namespace {

namespace fs = std::filesystem;

class LogLimitsTest : public ::testing::Test {
 protected:
  // Points the global DataPath at this test's own temporary folder and creates its Debug
  // subfolder, because both the status log and the crash reports write into Debug there; quiet
  // mode keeps crash reports off standard error.
  void SetUp() override {
    saved_ = core::DataPath;
    core::DataPath = dir_.Path() + "/";
    fs::create_directories(dir_.File("Debug"));
    core::SetCrashReportQuiet(true);
  }
  // Puts back DataPath, the default limits and loud crash reports, so later tests do not inherit
  // this test's global settings.
  void TearDown() override {
    core::DataPath = saved_;
    core::SetLogLimits(core::TLogLimits{});
    core::SetCrashReportQuiet(false);
  }
  test::TTempDir dir_;
  std::string saved_;
};

TEST_F(LogLimitsTest, StatusLogRotatesBySize) {
  core::TLogLimits limits;
  limits.statusBytes = 1000;
  limits.statusFiles = 2;
  core::SetLogLimits(limits);
  // 40 lines of about 110 bytes make about 4400 bytes against a 1000-byte limit, so the log
  // rotates several times; with statusFiles 2 only two older files survive, so STATUS.3.TXT must
  // be gone.
  const std::string line(80, 'x');  // about 110 bytes a line with its stamp
  for (int i = 0; i < 40; ++i) core::StatusLog(line + std::to_string(i));
  const std::string debug = dir_.File("Debug/");
  ASSERT_TRUE(fs::exists(debug + "STATUS.TXT"));
  ASSERT_TRUE(fs::exists(debug + "STATUS.1.TXT"));
  ASSERT_TRUE(fs::exists(debug + "STATUS.2.TXT"));
  EXPECT_FALSE(fs::exists(debug + "STATUS.3.TXT"));
  for (const char* name : {"STATUS.TXT", "STATUS.1.TXT", "STATUS.2.TXT"}) {
    // Each file stays within the limit, and the lower bound of 600 bytes shows rotation happens
    // near the limit, not after every line.
    EXPECT_LE(fs::file_size(debug + name), 1000u) << name;
    EXPECT_GT(fs::file_size(debug + name), 800u - 200u) << name;
  }

  // With statusBytes 0, 20 more lines add about 2200 bytes with no rotation, so the file must grow
  // by more than 1000.
  limits.statusBytes = 0;  // no limit: it only grows
  core::SetLogLimits(limits);
  const auto before = fs::file_size(debug + "STATUS.TXT");
  for (int i = 0; i < 20; ++i) core::StatusLog(line);
  EXPECT_GT(fs::file_size(debug + "STATUS.TXT"), before + 1000);
}

TEST_F(LogLimitsTest, OnlyTheNewestCrashReportsAreKept) {
  core::TLogLimits limits;
  limits.crashReports = 3;
  core::SetLogLimits(limits);
  std::string last;
  // Each message differs, so none is held back as a repeat; six reports with a limit of 3 leave
  // exactly three "crash-" files, and the newest is among them.
  for (int i = 0; i < 6; ++i) last = core::ReportCrash("LogLimitsTest", "failure " + std::to_string(i));
  ASSERT_FALSE(last.empty());
  size_t reports = 0;
  for (const auto& e : fs::directory_iterator(dir_.File("Debug"))) {
    reports += e.path().filename().string().rfind("crash-", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(reports, 3u);
  EXPECT_TRUE(fs::exists(last));
}

}  // namespace
