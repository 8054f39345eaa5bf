// The main window's data folder and reindex actions: AskDataPath with its file dialog and the
// alias file, the "..." button and the "&Reindex" menu wired to the data module, and both
// refused while a reindex runs.
#include <gtest/gtest.h>

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DbfFolder.h"
#include "app/WindowMaintenance.h"
#include "app/windows/Main.h"
#include "app/windows/WindowTestUtil.h"
#include "core/DataPathFile.h"
#include "core/IniFile.h"
#include "db/Reindex.h"
#include "net/ServerObserver.h"

using namespace tallimo;
using namespace tallimo::app;
using tallimo::test::TBoxRecorder;
using tallimo::test::TDataFolder;

namespace {

// What the file dialog looked like when it was shown.
struct TDialogSeen {
  // Drives the main window's data-folder and reindex actions through test doubles. Answer installs
  // a file chooser that records each QFileDialog in TDialogSeen and answers from a list, while
  // TBoxRecorder captures message boxes. The alias file in the system folder is written by the
  // window and read back through TIniFile. DataFolder points core::DataPath at first_ through the
  // alias file and clears it after each test. MaintenanceWindow also wires the window to a data
  // module over copied tables and undoes that in reverse order.
  QString title, folder, filter, file;
  QStringList filters;
};

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra [Other] section lets the tests check that writing POSPATH keeps the rest of the
    // alias file.
    WriteAlias("[Alias]\r\nPOSPATH=" + first_.Path() + "\r\n[Other]\r\nKEY=kept\r\n");
    ASSERT_TRUE(core::ReadDataPath(system_.Path()));
    // The path field shown here is the folder the file dialog opens on.
    main_.ShowDataPath(core::DataPath);
  }
  // DataPath is global, so it is cleared to keep one test from seeing another's folder.
  void TearDown() override { core::DataPath.clear(); }

  void WriteAlias(const std::string& text) { app::test::WriteFile(AliasFile(), text); }
  std::string AliasFile() const { return system_.File(core::kAliasFileName); }
  std::string Alias() const { return app::test::Slurp(AliasFile()); }

  // The dialog answers: each entry a file to choose ("" cancels).
  void Answer(std::vector<std::string> files) {
    answers_ = std::move(files);
    seen_.clear();
    main_.SetFileChooser([this](QFileDialog& dialog) {
      seen_.push_back({dialog.windowTitle(), dialog.directory().absolutePath() + "/", dialog.selectedNameFilter(),
                       dialog.selectedFiles().value(0), dialog.nameFilters()});
      // Checking the count first keeps the index in range. A dialog beyond the list, or an empty
      // entry, cancels; the second dialog, for example, uses answers_[1].
      if (seen_.size() > answers_.size() || answers_[seen_.size() - 1].empty()) return false;
      dialog.selectFile(QString::fromStdString(answers_[seen_.size() - 1]));
      return true;
    });
  }

  TDataFolder system_, first_, second_;
  TBoxRecorder boxes_;
  TfMain main_{nullptr, nullptr, 0, 0};
  std::vector<std::string> answers_;
  std::vector<TDialogSeen> seen_;
};

TEST_F(DataFolder, AskDataPathWritesTheAliasFileOnlyForAnotherFolder) {
  const std::string before = Alias();
  std::ofstream(first_.File("CLUB.DBF")) << "x";
  std::ofstream(second_.File("TRACKER.DBF")) << "x";

  // The cancelled first dialog still records what was shown: its title, the starting folder, the
  // filters with the setup filter selected, and the preselected file.
  Answer({""});  // cancelled
  EXPECT_FALSE(main_.AskDataPath(system_.Path()));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].title, QStringLiteral("Locate database files"));
  EXPECT_EQ(seen_[0].folder.toStdString(), first_.Path()) << "opened on the path field's folder";
  EXPECT_EQ(seen_[0].filters, (QStringList{QStringLiteral("Database Files (*.dbf *.DBF)"),
                                           QStringLiteral("Database Setup (PosSetup.dbf POSSETUP.DBF)")}));
  EXPECT_EQ(seen_[0].filter, seen_[0].filters[1]);
  EXPECT_EQ(seen_[0].file.toStdString(), first_.File("Tracker.dbf"));

  // Choosing a file in the folder already in use returns false and leaves the alias file unchanged
  // byte for byte.
  Answer({first_.File("CLUB.DBF")});  // the folder already in use: nothing written
  EXPECT_FALSE(main_.AskDataPath(system_.Path()));
  EXPECT_EQ(Alias(), before);
  EXPECT_EQ(core::DataPath, first_.Path());

  Answer({second_.File("TRACKER.DBF")});
  EXPECT_TRUE(main_.AskDataPath(system_.Path()));
  EXPECT_EQ(core::DataPath, second_.Path());
  EXPECT_EQ(main_.ID_Path->text().toStdString(), second_.Path());
  core::TIniFile alias(AliasFile());
  EXPECT_EQ(alias.ReadString("Alias", "POSPATH", ""), second_.Path());
  EXPECT_EQ(alias.ReadString("Other", "KEY", ""), "kept");
  // A successful change shows no message box.
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(DataFolder, AnAliasFileThatCannotBeWrittenAsksWhetherToChooseAgain) {
  const std::string missing = system_.File("gone");  // no such folder: the alias file cannot be written
  std::ofstream(second_.File("TRACKER.DBF")) << "x";
  // No (the recorder's answer) after the failed read: one dialog, the folder in use stays.
  Answer({second_.File("TRACKER.DBF"), second_.File("TRACKER.DBF")});
  EXPECT_FALSE(main_.AskDataPath(missing));
  EXPECT_EQ(seen_.size(), 1u);
  const std::string question =
      "Cannot find data path? A valid data path has not been found.\r\n\r\nPress YES to try again.\r\n"
      "Press NO to abort the server startup.";
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{question});
  EXPECT_EQ(core::DataPath, first_.Path());
  EXPECT_EQ(main_.ID_Path->text().toStdString(), first_.Path());

  // Yes: the dialog comes again; this time into a system folder that takes the alias file.
  seen_.clear();
  boxes_.boxes.clear();
  // This hook answers Yes and creates the missing folder, so the second attempt can write the
  // alias file there.
  core::SetMessageBoxHooks(nullptr, [&](const std::string& text, const std::string& caption) {
    boxes_.boxes.push_back(caption + "? " + text);
    std::filesystem::create_directory(missing);
    return true;
  });
  EXPECT_TRUE(main_.AskDataPath(missing));
  // Two dialogs appear: one before the failed write and one after Yes.
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{question});
  EXPECT_EQ(core::DataPath, second_.Path());
  EXPECT_EQ(core::TIniFile(missing + "/" + core::kAliasFileName).ReadString("Alias", "POSPATH", ""),
            second_.Path());
}

// The wired window over a data module whose tables are copies of the peer tables.
class MaintenanceWindow : public DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    first_.CopyPeer({"CLUB.DBF", "TRACKLOG.DBF", "TRACKLOG.DBT", "TRACKLOG.NTX", "TRAKHIST.NTX"});
    tallimo::test::MakeTracker(first_.Path(), 300, {2, 150});
    module_ = std::make_unique<tallimo::test::TDbfModule>(first_);
    // The window is wired over the system folder and the module's data module, and it becomes the
    // server observer until TearDown.
    WireMaintenanceWindow(main_, system_.Path(), {&module_->DM(), nullptr});
    net::SetServerObserver(&main_);
    main_.show();
  }
  void TearDown() override {
    net::SetServerObserver(nullptr);
    UnwireMaintenanceWindow();
    DataFolder::TearDown();
  }

  std::unique_ptr<tallimo::test::TDbfModule> module_;
};

TEST_F(MaintenanceWindow, TheMenuReindexesAndTheButtonMovesTheDataModule) {
  ASSERT_TRUE(main_.Reindex1->isEnabled());
  ASSERT_TRUE(main_.CM_Path->isEnabled());
  main_.AddMessage("an older line");
  main_.StatusPanel2->setText(QStringLiteral("12"));
  // The reindex clears the message list first, empties the status panel, and leaves TRACKER's
  // indexes consistent.
  main_.Reindex1->trigger();
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Reindex: Reindex successful !"});
  const QStringList lines = main_.Memo2->toPlainText().split(QLatin1Char('\n'));
  EXPECT_EQ(lines.front(), QStringLiteral("Start Reindex")) << "the list was cleared first";
  EXPECT_EQ(lines.back(), QStringLiteral("End Reindex"));
  EXPECT_TRUE(lines.contains(QStringLiteral("\tTRACKER.DBF")));
  EXPECT_TRUE(main_.StatusPanel2->text().isEmpty());
  EXPECT_EQ(tallimo::test::CheckTable(first_.Path(), "TRACKER.DBF", {"TRAKNUM.NTX", "TRAKNAME.NTX"}), "OK");

  boxes_.boxes.clear();
  Answer({second_.File("TRACKER.DBF")});
  std::ofstream(second_.File("TRACKER.DBF")) << "x";
  // The button goes through the same dialog, moves the module's tables to second_, creates its
  // Debug folder and logs the new path.
  main_.CM_Path->click();
  EXPECT_TRUE(boxes_.boxes.empty());
  EXPECT_EQ(core::DataPath, second_.Path());
  EXPECT_EQ(module_->DM().tGeneric.DatabaseFolder(), second_.Path());
  EXPECT_EQ(module_->DM().tWork.DatabaseFolder(), second_.Path());
  EXPECT_TRUE(std::filesystem::is_directory(second_.File("Debug")));
  EXPECT_TRUE(main_.Memo2->toPlainText().endsWith(QString::fromStdString("Set Data Path : " + second_.Path())));

  // The new folder holds no tables: the menu shows why the reindex failed.
  boxes_.boxes.clear();
  // second_ holds only a dummy TRACKER.DBF, so the reindex fails at CLUB.DBF.
  main_.Reindex1->trigger();
  ASSERT_FALSE(boxes_.boxes.empty());
  EXPECT_EQ(boxes_.boxes.back(), "Reindex Failed: Failed to re-build index : CLUB.DBF");
}

TEST_F(MaintenanceWindow, WhileAReindexRunsTheButtonAndTheMenuAreRefused) {
  Answer({second_.File("TRACKER.DBF")});
  std::ofstream(second_.File("TRACKER.DBF")) << "x";
  const std::string alias = Alias();
  int runs = 0;
  // The hook runs once per table during the reindex. Each time it tries both actions, and each
  // attempt is refused with its own box, so two boxes per run come before the success box.
  module_->DM().LetEventsRun = [&] {
    ++runs;
    main_.CM_Path->click();
    main_.Reindex1->trigger();
  };
  main_.Reindex1->trigger();
  module_->DM().LetEventsRun = nullptr;
  ASSERT_EQ(runs, 3) << "once per table";
  std::vector<std::string> expected;
  for (int i = 0; i < runs; ++i) {
    expected.push_back("Set Data Path Failed: Reindex running - the data path can not be changed now");
    expected.push_back("Reindex Failed: Reindex already running");
  }
  expected.push_back("Reindex: Reindex successful !");
  EXPECT_EQ(boxes_.boxes, expected);
  // The refused actions open no dialog and leave the alias file, the data path and the module's
  // folder unchanged.
  EXPECT_TRUE(seen_.empty()) << "no dialog while the reindex runs";
  EXPECT_EQ(Alias(), alias);
  EXPECT_EQ(core::DataPath, first_.Path());
  EXPECT_EQ(module_->DM().tWork.DatabaseFolder(), first_.Path());
  EXPECT_EQ(tallimo::test::CheckTable(first_.Path(), "TRACKLOG.DBF", {"TRACKLOG.NTX", "TRAKHIST.NTX"}), "OK");
}

}  // namespace
