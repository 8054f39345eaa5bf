// NOW, NAME, VERS, HELP, GLOBAL and FILE through the dispatcher, without sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/HelpText.h"
#include "commands/ServerCommands.h"
#include "core/Program.h"
#include "core/TextHelpers.h"
#include "net/Dispatcher.h"
#include "support/FakeLink.h"
#include "support/TextMatch.h"
#include "support/TempDir.h"

using namespace tallimo::commands;
using namespace tallimo::core;
using namespace tallimo::net;
using namespace tallimo::test;

namespace {

// S joins a request's command to its arguments and separates the fields of a reply.
const std::string S = "\xA6";
namespace fs = std::filesystem;

// The suite's one-time setup sets the program version, which VERS reports as 14.08.01, and
// registers the commands, both before any dispatch. Ask puts one line in the request objects,
// binds them to the fake link, dispatches, and returns the reply lines.
class ServerCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitProgramVersion();
    RegisterServerCommands();
  }
  // Dispatches one request line; returns the reply lines.
  TStrings Ask(const std::string& line) {
    objects_.Lines = {line};
    TRxTx rx = objects_.Bind(&link_);
    Dispatch(rx);
    return objects_.Reply;
  }
  bool IsOk(const std::string& line) {
    return IsOkLine(line);
  }

  TFakeLink link_;
  TRequestObjects objects_;
};

// NOW answers three lines: the time, the date with a year starting "20", and the success line.
TEST_F(ServerCommandsTest, NowAnswersTimeAndDate) {
  const TStrings reply = Ask("now");
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_TRUE(Like(reply[0], "TIME\xA6##:##:##")) << reply[0];
  EXPECT_TRUE(Like(reply[1], "DATE\xA6##/##/20##")) << reply[1];
  EXPECT_TRUE(IsOk(reply[2]));
}

// Anything after NAME is ignored. The reply carries the computer name, which is at most 15
// characters.
TEST_F(ServerCommandsTest, NameIsTheComputerName) {
  const TStrings reply = Ask("NAME" + S + "extra");
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0], "NAME" + S + ComputerName());
  EXPECT_LE(ComputerName().size(), 15u);
  EXPECT_TRUE(IsOk(reply[1]));
}

// Whatever the client sends, the first line echoes the server version. The cases show that
// "5.11.14" counts the same as "05.11.14", that "05.11.1" counts as older than 05.11.14, that a
// lower-case command is accepted, and that a missing or blank version gives the "not known"
// status.
TEST_F(ServerCommandsTest, VersChecksTheClientVersion) {
  const std::string unknown = "STAT" + S + "Tillvista version number not known";
  const std::string old = "STAT" + S + "Tillvista version needs to be at least 05.11.14";
  struct Case {
    std::string request;
    std::string status;  // empty: the success line
  } cases[] = {
      {"VERS" + S + "05.11.14", ""}, {"VERS" + S + "05.12.01", ""},
      {"vers" + S + "05.11.14", ""}, {"VERS" + S + "5.11.14", ""},
      {"VERS" + S + "05.10.99", old}, {"VERS" + S + "04.99.99", old},
      {"VERS" + S + "05.11.1", old},  {"VERS", unknown},
      {"VERS" + S + "    ", unknown},
  };
  for (const Case& c : cases) {
    const TStrings reply = Ask(c.request);
    ASSERT_EQ(reply.size(), 2u) << c.request;
    EXPECT_EQ(reply[0], "VERS" + S + "14.08.01");
    if (c.status.empty()) {
      EXPECT_TRUE(IsOk(reply[1])) << c.request;
    } else {
      EXPECT_EQ(reply[1], c.status) << c.request;
    }
  }
}

// A screen of n text lines gives n + 1 reply lines: "TEXT" first, S + "TEXT" at index n - 1, and
// the success line last. For HelpTop that is 25 entries, with index 23 the closing marker and
// index 24 OK. HELP answers with the top screen whatever argument follows it.
TEST_F(ServerCommandsTest, HelpScreensHaveTheirLineCounts) {
  struct Screen {
    void (*show)(TRxTx&);
    size_t lines;
  } screens[] = {{HelpTop, 24}, {HelpShopper, 40}, {HelpDbf, 20}, {HelpClub, 15}};
  for (const Screen& screen : screens) {
    // Reply is emptied before each screen so the count covers that screen alone.
    objects_.Reply.clear();
    TRxTx rx = objects_.Bind(&link_);
    objects_.Lines = {"X"};
    screen.show(rx);
    ASSERT_EQ(objects_.Reply.size(), screen.lines + 1);
    EXPECT_EQ(objects_.Reply.front(), "TEXT");
    EXPECT_EQ(objects_.Reply[screen.lines - 1], S + "TEXT");
    EXPECT_TRUE(IsOk(objects_.Reply.back()));
  }
  const TStrings help = Ask("help" + S + "anything");
  ASSERT_EQ(help.size(), 25u);
  EXPECT_EQ(help[6], "DBF" + S + "*");
  EXPECT_EQ(help[13].substr(0, 5), "    A");
}

// TRANS and pizza are acknowledged in any letter case, with a single success line, and extra
// fields are ignored. A bare or unknown GLOBAL gets a STAT line naming fMain.Net_Global and
// echoing the trimmed request.
TEST_F(ServerCommandsTest, GlobalAcknowledgesTransAndPizza) {
  for (const std::string& ok : {"GLOBAL" + S + "TRANS", "global" + S + "pizza",
                                "GLOBAL" + S + "TRANS" + S + "anything"}) {
    const TStrings reply = Ask(ok);
    ASSERT_EQ(reply.size(), 1u) << ok;
    EXPECT_TRUE(IsOk(reply[0])) << ok;
  }
  EXPECT_EQ(Ask("  GLOBAL  "), TStrings{"STAT" + S + "fMain.Net_Global - GLOBAL"});
  EXPECT_EQ(Ask("Global" + S + "Order"),
            TStrings{"STAT" + S + "fMain.Net_Global - Global" + S + "Order"});
}

// Under the temporary root, data/ holds Stock.txt, Sub/Inner.TXT, an empty file and an empty
// Folder, while OTHER.TXT lies outside it. The global DataPath is pointed at data/, with a
// trailing slash, and restored in TearDown.
class FileCommandTest : public ServerCommandsTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_.Path() + "/data/Sub");
    fs::create_directories(root_.Path() + "/data/Folder");
    Write(root_.Path() + "/data/Stock.txt", "stock");
    Write(root_.Path() + "/data/Sub/Inner.TXT", "inner");
    Write(root_.Path() + "/data/Empty.txt", "");
    Write(root_.Path() + "/OTHER.TXT", "secret");
    saved_ = DataPath;
    DataPath = root_.Path() + "/data/";
  }
  void TearDown() override {
    DataPath = saved_;
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  TTempDir root_;
  std::string saved_;
};

// GET matches names in any letter case, accepts a backslash as the path separator, trims
// surrounding spaces and ignores extra fields, and an empty file is still served. The reply echoes
// the trimmed request, then the success line, and the link queues the file's real path, sent after
// the reply.
TEST_F(FileCommandTest, GetExistingFileNamesItAfterTheReply) {
  struct Case {
    std::string request;
    std::string file;
  } cases[] = {
      {"FILE" + S + "GET" + S + "STOCK.TXT", "/data/Stock.txt"},
      {"file" + S + "get" + S + "Stock.txt", "/data/Stock.txt"},
      {"FILE" + S + "GET" + S + " sub\\inner.txt ", "/data/Sub/Inner.TXT"},
      {"FILE" + S + "GET" + S + "Sub/Inner.TXT" + S + "ignored", "/data/Sub/Inner.TXT"},
      {"FILE" + S + "GET" + S + "Empty.txt", "/data/Empty.txt"},
  };
  for (const Case& c : cases) {
    link_.sent.clear();
    const TStrings reply = Ask(c.request);
    ASSERT_EQ(reply.size(), 2u) << c.request;
    EXPECT_EQ(reply[0], Trim(c.request));
    EXPECT_TRUE(IsOk(reply[1]));
    EXPECT_EQ(link_.files.back(), root_.Path() + c.file);
    EXPECT_NE(link_.sent.find("\r\n<file:"), std::string::npos) << "file after the reply";
  }
}

// Each name outside the data folder fails with the name exactly as given: a missing file, a ".."
// escape in either separator, a drive letter, an absolute path, a leading backslash, or a folder
// instead of a file. No file is ever queued.
TEST_F(FileCommandTest, NamesOutsideTheDataFolderAreMissing) {
  for (const std::string& name :
       {std::string("MISSING.TXT"), std::string("..\\OTHER.TXT"), std::string("../OTHER.TXT"),
        std::string("Sub/../../OTHER.TXT"), std::string("C:\\OTHER.TXT"),
        root_.Path() + "/OTHER.TXT", std::string("\\OTHER.TXT"), std::string("Folder")}) {
    EXPECT_EQ(Ask("FILE" + S + "GET" + S + name),
              TStrings{"FILE" + S + "FAIL" + S + name + " does not exist!"})
        << name;
  }
  EXPECT_TRUE(link_.files.empty());
}

// Every one of these names is refused both by GET and by OpenDataFile: links to outside and even
// inside the folder, a directory link, the Debug folder in any case, files on the never-served
// list, a hard link to the key, and a FIFO.
TEST_F(FileCommandTest, LinksTheDebugFolderAndTheHomeFilesAreNeverServed) {
  fs::create_symlink(root_.Path() + "/OTHER.TXT", root_.Path() + "/data/Link.txt");
  fs::create_symlink("../OTHER.TXT", root_.Path() + "/data/Relative.txt");
  fs::create_directory_symlink(root_.Path(), root_.Path() + "/data/Up");
  fs::create_symlink(root_.Path() + "/data/Stock.txt", root_.Path() + "/data/Inner.txt");  // even inside
  fs::create_directories(root_.Path() + "/data/Debug");
  Write(root_.Path() + "/data/Debug/crash-1.txt", "addresses");
  Write(root_.Path() + "/tallimo.key", "key");
  Write(root_.Path() + "/data/tallimo.ini", "settings");  // the data folder is the home folder here
  fs::create_hard_link(root_.Path() + "/tallimo.key", root_.Path() + "/data/Key.bin");
  ::mkfifo((root_.Path() + "/data/Pipe").c_str(), 0600);
  // The never-served list is set globally here and emptied again after the loop so later tests are
  // not affected.
  SetFilesNeverServed({root_.Path() + "/data/tallimo.ini", root_.Path() + "/tallimo.key"});
  for (const char* name :
       {"Link.txt", "Relative.txt", "Up/OTHER.TXT", "up\\data\\Stock.txt", "Inner.txt",
        "Debug/crash-1.txt", "DEBUG\\CRASH-1.TXT", "tallimo.ini", "Key.bin", "Pipe"}) {
    EXPECT_EQ(Ask("FILE" + S + "GET" + S + name),
              TStrings{"FILE" + S + "FAIL" + S + name + std::string(" does not exist!")})
        << name;
    EXPECT_EQ(OpenDataFile(root_.Path() + "/data/" + name), -1) << name;
  }
  EXPECT_TRUE(link_.files.empty());
  SetFilesNeverServed({});
  // What was checked is checked again when the file's turn comes: a link put in its place
  // meanwhile is not followed.
  ASSERT_EQ(Ask("FILE" + S + "GET" + S + "Stock.txt").size(), 2u);
  const int fd = OpenDataFile(link_.files.back());
  EXPECT_GE(fd, 0);
  ::close(fd);
  fs::remove(root_.Path() + "/data/Stock.txt");
  // The link put in the file's place is refused when the file is finally opened.
  fs::create_symlink(root_.Path() + "/OTHER.TXT", root_.Path() + "/data/Stock.txt");
  EXPECT_EQ(OpenDataFile(link_.files.back()), -1);
  EXPECT_EQ(OpenDataFile(root_.Path() + "/OTHER.TXT"), -1);  // not in the data folder at all
}

// PUT only checks whether the name already exists, in any letter case. An existing file fails with
// "would be over-written", while a new name gets an empty reply and no file is created.
TEST_F(FileCommandTest, PutOnlyChecksForAnExistingFile) {
  EXPECT_EQ(Ask("FILE" + S + "PUT" + S + "stock.txt"),
            TStrings{"FILE" + S + "FAIL" + S + "stock.txt would be over-written!"});
  EXPECT_TRUE(Ask("FILE" + S + "PUT" + S + "New.txt").empty());
  EXPECT_FALSE(fs::exists(root_.Path() + "/data/New.txt"));
}

// A blank or missing name, an unknown subcommand, a bare FILE and an empty subcommand each get a
// STAT line naming fMain.Net_File and echoing the trimmed request.
TEST_F(FileCommandTest, MalformedRequestsEchoTheLine) {
  for (const std::string& request :
       {"FILE" + S + "GET" + S + "   ", "FILE" + S + "GET", "FILE" + S + "DEL" + S + "X",
        std::string("FILE"), "file" + S + S + "x"}) {
    EXPECT_EQ(Ask(request), TStrings{"STAT" + S + "fMain.Net_File - " + Trim(request)}) << request;
  }
}

}  // namespace
