// The main window: settings behaviour, caption and icon hint, menus, the client list of the
// first port, Memo1/Memo2 only while visible, progress texts, Exit and Hide.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <sstream>
#include <vector>

#include "app/windows/Main.h"
#include "app/windows/SplashForm.h"
#include "app/windows/WindowTestUtil.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "core/Settings.h"
#include "net/NetServer.h"
#include "net/ServerObserver.h"

using namespace tallimo::app;
using namespace tallimo::app::test;
using tallimo::core::TSettings;
using tallimo::net::TNetServer;
using tallimo::net::TServerObserver;

namespace {

// Each test gets a fresh temporary directory dir_, where TSettings reads and writes tallimo.ini.
// The helpers read back both the window's three SQL fields and what the settings hold for a
// provider index, in the same host, user, password order, so the window and the file compare as
// plain vectors.
class MainWindow : public ::testing::Test {
 protected:
  // The settings file's lines without blank ones and without CR.
  std::vector<std::string> IniLines() const {
    // The file is read whole and split on LF; the trailing CR is dropped so CR LF lines written by
    // the tests compare equal to plain ones, and blank lines are skipped. For example,
    // "[Sql]\r\nProvider=0\r\n" gives {"[Sql]", "Provider=0"}.
    std::vector<std::string> lines;
    std::istringstream in(Slurp(dir_.File("tallimo.ini")));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
  // Each call builds a new TSettings over dir_, so a test reads back what reached the file rather
  // than asking the instance the window uses.
  std::unique_ptr<TSettings> Open() { return std::make_unique<TSettings>(dir_.Path()); }
  // Index 0 is the Firebird choice and index 1 the MsSql one, as the switching test shows by which
  // section fills the fields.
  static QRadioButton* Choice(TfMain& main, int i) {
    return main.rgProvider->findChildren<QRadioButton*>().at(i);
  }
  static std::vector<std::string> Fields(TfMain& main) {
    return {main.eSqlHost->text().toStdString(), main.eSqlUser->text().toStdString(),
            main.eSqlPw->text().toStdString()};
  }
  // Returns the provider's connection in the same order as Fields, so both vectors compare
  // directly.
  static std::vector<std::string> Stored(TSettings& s, int provider) {
    const tallimo::core::TConnectionFields f = s.ReadConnection(provider);
    return {f.host, f.user, f.password};
  }

  TTempDir dir_;
};

// Makes the window the observer passed to SetServerObserver for one scope, and sets it back to
// nullptr on exit so no pointer to the destroyed window stays installed for a later test.
struct TObserverScope {
  explicit TObserverScope(TServerObserver* o) { tallimo::net::SetServerObserver(o); }
  ~TObserverScope() { tallimo::net::SetServerObserver(nullptr); }
};

// Without a Provider key the window chooses 0 and shows the Firebird defaults with the password
// masked. Only the choice is written: the file holds just "[Sql]" and "Provider=0", and no
// tallimo.key file appears.
TEST_F(MainWindow, SettingsWithoutKeysChooseFirebirdWithDefaultsAndWriteOnlyTheChoice) {
  auto settings = Open();
  TfMain main(settings.get(), nullptr, 0, 0);
  EXPECT_EQ(main.ProviderChoice(), 0);
  EXPECT_EQ(Fields(main), (std::vector<std::string>{"localhost", "sysdba",
                                                    settings->DefaultFirebirdPassword()}));
  EXPECT_EQ(main.eSqlPw->echoMode(), QLineEdit::Password);
  EXPECT_EQ(IniLines(), (std::vector<std::string>{"[Sql]", "Provider=0"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("tallimo.key")));
}

// A stored value above the range is cut to the largest index (5 becomes 1), and 1 stays 1. Any
// negative value (-1 or -7) chooses nothing and leaves all three fields empty, while the file
// keeps the stored value as it was.
TEST_F(MainWindow, StoredChoiceIsBoundedAndMinusOneChoosesNothing) {
  struct TCase {
    const char* stored;
    int choice;
    std::vector<std::string> fields;
    std::vector<std::string> fileAfter;
  };
  const TCase cases[] = {
      {"5", 1, {"localhost", "administrator", ""}, {"[Sql]", "Provider=1"}},
      {"1", 1, {"localhost", "administrator", ""}, {"[Sql]", "Provider=1"}},
      {"-1", -1, {"", "", ""}, {"[Sql]", "Provider=-1"}},
      {"-7", -1, {"", "", ""}, {"[Sql]", "Provider=-7"}},  // nothing written
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case rewrites the file with CR LF line ends and then builds fresh settings and a fresh
    // window, so no case sees the state of another.
    WriteFile(dir_.File("tallimo.ini"), std::string("[Sql]\r\nProvider=") + c.stored + "\r\n");
    auto settings = Open();
    TfMain main(settings.get(), nullptr, 0, 0);
    EXPECT_EQ(main.ProviderChoice(), c.choice);
    EXPECT_EQ(Fields(main), c.fields);
    EXPECT_EQ(IniLines(), c.fileAfter);
    // With no choice, a keystroke in the host field leaves the file exactly as read.
    if (c.choice < 0) {  // typing with no choice saves nothing
      QTest::keyClicks(main.eSqlHost, "h");
      EXPECT_EQ(IniLines(), c.fileAfter);
    }
  }
}

// Switching providers fills the fields from that provider's own section. After switching to MsSql
// and back, a fresh read still shows both sections unchanged and provider 0, so filling the fields
// on a switch never saves one provider's values into the other's section.
TEST_F(MainWindow, SwitchingProvidersFillsFromEachSectionWithoutCrossWriting) {
  WriteFile(dir_.File("tallimo.ini"),
            "[Sql]\r\nProvider=0\r\n[Firebird]\r\nHost=fbhost\r\nUser=fbuser\r\nPassword=fbpw\r\n"
            "[MsSql]\r\nHost=mshost\r\nUser=msuser\r\nPassword=mspw\r\n");
  auto settings = Open();
  TfMain main(settings.get(), nullptr, 0, 0);
  EXPECT_EQ(Fields(main), (std::vector<std::string>{"fbhost", "fbuser", "fbpw"}));
  QTest::mouseClick(Choice(main, 1), Qt::LeftButton);
  EXPECT_EQ(main.ProviderChoice(), 1);
  EXPECT_EQ(Fields(main), (std::vector<std::string>{"mshost", "msuser", "mspw"}));
  QTest::mouseClick(Choice(main, 0), Qt::LeftButton);
  EXPECT_EQ(Fields(main), (std::vector<std::string>{"fbhost", "fbuser", "fbpw"}));
  // A second settings object reads the file, so this checks what was written rather than what the
  // window shows.
  auto reread = Open();
  EXPECT_EQ(Stored(*reread, 0), (std::vector<std::string>{"fbhost", "fbuser", "fbpw"}));
  EXPECT_EQ(Stored(*reread, 1), (std::vector<std::string>{"mshost", "msuser", "mspw"}));
  EXPECT_EQ(reread->Provider(), 0);
}

// Starting from the MsSql defaults, typing "x" saves all three fields at once: the host becomes
// "localhostx" and the default user "administrator" is written with it, even though only the host
// was typed in.
TEST_F(MainWindow, TypingWhileMsSqlIsChosenWritesAllThreeFieldsAtEachKeystroke) {
  auto settings = Open();
  TfMain main(settings.get(), nullptr, 0, 0);
  QTest::mouseClick(Choice(main, 1), Qt::LeftButton);
  QTest::keyClicks(main.eSqlHost, "x");
  EXPECT_EQ(Stored(*Open(), 1), (std::vector<std::string>{"localhostx", "administrator", ""}));
  QTest::keyClicks(main.eSqlPw, "s3");
  EXPECT_EQ(Stored(*Open(), 1), (std::vector<std::string>{"localhostx", "administrator", "s3"}));
  // The Firebird section is untouched and the password is not stored in clear.
  const std::string ini = Slurp(dir_.File("tallimo.ini"));
  // Only MsSql was ever chosen, so no Firebird section is created.
  EXPECT_EQ(ini.find("[Firebird]"), std::string::npos) << ini;
  // The typed password "s3" must not appear as a plain "Password=s3" entry.
  EXPECT_EQ(ini.find("Password=s3"), std::string::npos) << ini;
}

// The first show sets the caption "Tallimo: V" plus the version, and the tray hint adds a second
// line. Later shows keep the first caption. The hint is cut to kHintMax, which is 62: with a
// 20-digit version the hint is 10 + 20 + 2 (CR LF) + 32 = 64 characters, so the last two are
// dropped.
TEST_F(MainWindow, FirstShowSetsCaptionAndHintCutTo62Characters) {
  std::string& ProgramVersion = tallimo::core::ProgramVersion;
  // The global version is saved here and restored at the end so later tests see the original. No
  // ASSERT stands in between, so the restore is always reached.
  const std::string keep = ProgramVersion;
  ProgramVersion = "14.08.01";
  {
    TfMain main(nullptr, nullptr, 0, 0);
    // The caption stays empty until the first show.
    EXPECT_TRUE(main.windowTitle().isEmpty());
    main.show();
    EXPECT_EQ(main.windowTitle(), QStringLiteral("Tallimo: V14.08.01"));
    EXPECT_EQ(main.CurrentTrayHint(),
              QStringLiteral("Tallimo: V14.08.01\r\nRequired for POS system to work."));
    ProgramVersion = "99.99.99";  // later shows keep the first caption
    main.hide();
    main.show();
    EXPECT_EQ(main.windowTitle(), QStringLiteral("Tallimo: V14.08.01"));
  }
  ProgramVersion = std::string(20, '9');
  {
    TfMain main(nullptr, nullptr, 0, 0);
    main.show();
    const QString hint = main.CurrentTrayHint();
    EXPECT_EQ(hint.size(), TfMain::kHintMax);
    EXPECT_EQ(hint, (QStringLiteral("Tallimo: V") + QString(20, QLatin1Char('9')) +
                     QStringLiteral("\r\nRequired for POS system to work."))
                        .left(62));
  }
  ProgramVersion = keep;
}

// Collects each top-level menu's title followed by its items, so the order checks both the menu
// order and which items belong to which menu; the ampersands mark the mnemonic letters. The window
// also offers no minimise or maximise button.
TEST_F(MainWindow, MenusTitleBarAndControls) {
  TfMain main(nullptr, nullptr, 0, 0);
  QStringList items;
  for (QAction* menu : main.menuBar()->actions()) {
    items << menu->text();
    for (QAction* item : menu->menu()->actions()) items << item->text();
  }
  EXPECT_EQ(items, (QStringList{"&File", "&Hide", "E&xit", "&Data", "&Quick Edit...", "&Reindex"}));
  EXPECT_FALSE(main.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(main.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(main.rgProvider->title(), QStringLiteral(" SQL Provider "));
  EXPECT_TRUE(main.ID_Path->isReadOnly());
  EXPECT_EQ(main.CM_Path->text(), QStringLiteral("..."));
  EXPECT_EQ(main.Memo1->height(), 66);
  EXPECT_EQ(main.StatusPanel1->width(), 180);
  EXPECT_EQ(main.StatusPanel2->width(), 50);
  // The path goes into the read-only field exactly as given, trailing slash included.
  main.ShowDataPath("/srv/pos/data/");
  EXPECT_EQ(main.ID_Path->text(), QStringLiteral("/srv/pos/data/"));
}

// The server listens on two ports, but only connections on Port() are listed, one entry per
// client, each showing the peer address. A client on Port2() is counted by the server but never
// appears in the list.
TEST_F(MainWindow, ClientListFollowsConnectsAndDisconnectsOfTheFirstPortOnly) {
  TNetServer server;
  TfMain main(nullptr, &server, 0, 0);
  // If listening failed, the test stops here and prints the window's error text.
  ASSERT_TRUE(main.ListenError().empty()) << main.ListenError();
  TObserverScope observer(&main);
  QTcpSocket a, b, other;
  a.connectToHost(QStringLiteral("127.0.0.1"), server.Port());
  // Connecting is asynchronous, so events are run until the list changes.
  ASSERT_TRUE(WaitFor([&] { return main.ID_Clients->count() == 1; }));
  b.connectToHost(QStringLiteral("127.0.0.1"), server.Port());
  other.connectToHost(QStringLiteral("127.0.0.1"), server.Port2());
  // A connection count of 3 shows the Port2 client is connected while the list still shows 2.
  ASSERT_TRUE(WaitFor([&] {
    return main.ID_Clients->count() == 2 && server.ConnectionCount() == 3;
  }));
  EXPECT_EQ(main.ID_Clients->item(0)->text(), QStringLiteral("127.0.0.1"));
  a.disconnectFromHost();
  EXPECT_TRUE(WaitFor([&] { return main.ID_Clients->count() == 1; }));
  // Closing the Port2 client lowers the server's count but must leave the list unchanged.
  other.disconnectFromHost();
  EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 1; }));
  EXPECT_EQ(main.ID_Clients->count(), 1);
  // An abrupt abort removes the entry just as an orderly disconnect does.
  b.abort();
  EXPECT_TRUE(WaitFor([&] { return main.ID_Clients->count() == 0; }));
}

// The reply on the wire is the same whether the window is shown or hidden. Memo1 shows the request
// and Memo2 the reply, both as text without the line ending, and only while the window is visible.
TEST_F(MainWindow, RequestAndReplyAreShownOnlyWhileTheWindowIsVisible) {
  TNetServer server;
  TfMain main(nullptr, &server, 0, 0);
  TObserverScope observer(&main);
  QTcpSocket client;
  client.connectToHost(QStringLiteral("127.0.0.1"), server.Port());
  // Sends a line and waits for a whole reply line, which readLine returns with its CR LF. If the
  // wait runs out it returns an empty array, so the comparison fails instead of the test hanging.
  auto ask = [&](const char* line) {
    client.write(line);
    return WaitFor([&] { return client.canReadLine(); }) ? client.readLine() : QByteArray();
  };
  const QByteArray reply = ask("HELLO\r\n");
  EXPECT_EQ(reply, QByteArray("STAT\xA6Unknown Command - \"HELLO\"\r\n"));
  EXPECT_TRUE(main.Memo1->toPlainText().isEmpty());
  EXPECT_TRUE(main.Memo2->toPlainText().isEmpty());
  main.show();
  EXPECT_EQ(ask("HELLO\r\n"), reply);  // the same on the wire
  EXPECT_EQ(main.Memo1->toPlainText(), QStringLiteral("HELLO"));
  EXPECT_EQ(main.Memo2->toPlainText(), QStringLiteral("STAT\u00A6Unknown Command - \"HELLO\""));
  main.hide();
  // A request made while hidden leaves Memo1 showing the last request seen while visible.
  ask("BYE\r\n");
  EXPECT_EQ(main.Memo1->toPlainText(), QStringLiteral("HELLO"));
}

// While a splash window is set and the main window is hidden, progress text goes to the splash
// label and not to Memo2. Once the window is shown, it goes to Memo2. A text starting with "+"
// replaces the line before it: "\tCLUB.DBF" is replaced by "+\tCLUB.DBF - 50", which is then
// replaced by "+\tCLUB.DBF - 100", so three lines remain.
TEST_F(MainWindow, ProgressGoesToMemo2WhileVisibleElseToTheSplashWindow) {
  TfMain main(nullptr, nullptr, 0, 0);
  TSplashForm splash;
  EXPECT_EQ(splash.StatusLabel()->text(), QStringLiteral("Loading..."));
  main.SetSplash(&splash);
  main.ShowProgress("Set Data Path : /srv/data/");
  EXPECT_EQ(splash.StatusLabel()->text(), QStringLiteral("Set Data Path : /srv/data/"));
  EXPECT_TRUE(main.Memo2->toPlainText().isEmpty());
  main.SetSplash(nullptr);
  main.show();
  main.ShowProgress("Reindex General Data");
  main.ShowProgress("\tCLUB.DBF");
  main.ShowProgress("+\tCLUB.DBF - 50");
  main.ShowProgress("+\tCLUB.DBF - 100");
  main.ShowProgress("\tTRACKLOG.DBF");
  EXPECT_EQ(main.Memo2->toPlainText(),
            QStringLiteral("Reindex General Data\n+\tCLUB.DBF - 100\n\tTRACKLOG.DBF"));
  // Clearing empties Memo2, so the next message is its only line.
  main.ClearMessages();
  main.AddMessage("Start Reindex");
  EXPECT_EQ(main.Memo2->toPlainText(), QStringLiteral("Start Reindex"));
}

// Exit asks before closing. A No answer leaves the window visible, the server listening and Closed
// not emitted. A Yes answer hides the window, emits Closed once and stops listening, after which
// Port() reads 0.
TEST_F(MainWindow, ExitAsksAndClosesOnlyOnYesAndClosingStopsTheListeners) {
  TNetServer server;
  TfMain main(nullptr, &server, 0, 0);
  main.show();
  std::vector<std::string> asked;
  bool answer = false;
  // The hook records the caption and text of every question and returns the current value of
  // answer, so the same hook answers No on the first call and Yes on the second.
  tallimo::core::SetMessageBoxHooks(nullptr, [&](const std::string& text, const std::string& caption) {
    asked.push_back(caption + "|" + text);
    return answer;
  });
  QSignalSpy closed(&main, &TfMain::Closed);
  main.Exit1Click();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "Are You Sure?|Shut down the Frequent Shopper server? \r\nWithout it NONE of the POS "
            "system will work until this program is started again.\r\nPush NO to keep this "
            "program active.");
  EXPECT_TRUE(main.isVisible());
  EXPECT_NE(server.Port(), 0);
  EXPECT_EQ(closed.count(), 0);
  answer = true;
  main.Exit1Click();
  EXPECT_FALSE(main.isVisible());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(server.Port(), 0);  // no longer listening
  tallimo::core::SetMessageBoxHooks(nullptr, nullptr);
}

// When no tray icon is available, Hide minimises the window instead of hiding it, and the tray
// double-click handler restores it to a normal, visible window.
TEST_F(MainWindow, HideWithoutANotificationAreaMinimises) {
  TfMain main(nullptr, nullptr, 0, 0);
  main.show();
  ASSERT_FALSE(main.HasTrayIcon());  // the offscreen platform has none
  main.Hide1Click();
  EXPECT_TRUE(main.isMinimized());
  main.TrayIconDblClick();
  EXPECT_FALSE(main.isMinimized());
  EXPECT_TRUE(main.isVisible());
}

}  // namespace
