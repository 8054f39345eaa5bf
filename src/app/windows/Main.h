// TfMain, the server's main window: the SQL connection settings per provider, the data folder,
// the clients of the first port, the last request (Memo1) and the last reply or progress texts
// (Memo2), the operator's menu (Hide, Exit, Quick Edit, Reindex) and the notification-area icon
// that stands for the server while the window is hidden.
//
// It is the server observer of a run with windows: the core reaches it only through
// TServerObserver, so the server's behaviour on the wire is the same with and without it.
#pragma once

#include <QMainWindow>
#include <QIcon>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/ServerObserver.h"

class QButtonGroup;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSystemTrayIcon;

namespace tallimo::core {
class TSettings;
}
namespace tallimo::net {
class TNetServer;
}

namespace tallimo::app {

class TSplashForm;

class TfMain : public QMainWindow, public net::TServerObserver {
  Q_OBJECT
 public:
  static constexpr int kClientWidth = 527;
  static constexpr int kClientHeight = 650;
  static constexpr int kHintMax = 62;  // the icon's hint is cut to this many characters

  // FormCreate: word separator, both listeners activated (ports as given; 0 picks a free one),
  // random seed, the settings file's provider choice with its connection fields. The window
  // stays hidden. A listener that cannot open leaves ListenError() set.
  TfMain(core::TSettings* settings, net::TNetServer* server, uint16_t port, uint16_t port2);
  // FormDestroy: the icon is removed.
  ~TfMain() override;

  const std::string& ListenError() const { return listenError_; }

  // ---- Event handlers of the window ----
  void RadioButton2Click();  // the provider choice was set or clicked
  void eSqlHostChange();     // host, user or password changed
  void Exit1Click();         // "E&xit" and the icon's "Exit": asks, then closes
  void Hide1Click();         // hides to the icon; minimises where the desktop has no icon area
  void TrayIconDblClick();   // the icon's "Show": shows the window
  void QuickEdit1Click();
  void Reindex1Click();
  void CM_PathClick();

  // Sets the provider choice (-1, 0 or 1; others are clamped) as a click would.
  void SetProviderChoice(int provider);
  int ProviderChoice() const;

  // The window's parts that the start-up wires: the Quick Edit window, the splash window
  // while it exists, and the data-folder and reindex actions (their menu item and button stay
  // disabled until set).
  void SetQuickEdit(QWidget* window) { quickEdit_ = window; }
  void SetSplash(TSplashForm* splash) { splash_ = splash; }
  // The "..." button: chooses a folder and applies it (AskDataPath, then ApplyDataPath).
  void SetChooseDataPath(std::function<void()> action);
  // The reindex runner (no client): returns the error text, empty on success.
  void SetReindexRunner(std::function<std::string()> runner);

  // AskDataPath: the file dialog "Locate database files", opened on the path field's folder.
  // The folder of the chosen file, when it differs from the path field, is shown there, written
  // to the alias file of systemDir and read back (ReadDataPath); when that read fails the
  // operator is asked whether to choose again. True when DataPath holds the new folder; false
  // when the dialog was cancelled, the same folder was chosen or the operator gave up.
  bool AskDataPath(const std::string& systemDir);
  // Shows the file dialog and says whether a file was chosen. By default the dialog runs
  // modally; tests answer it themselves.
  void SetFileChooser(std::function<bool(QFileDialog&)> chooser);

  // The data folder shown in the path field.
  void ShowDataPath(const std::string& path);
  // Message list (Memo2) lines written whatever the window's state (data path, reindex).
  void ClearMessages();
  void AddMessage(const std::string& text);

  // The icon's hint: caption + CR LF + "Required for POS system to work.", cut to 62 characters.
  static QString TrayHint(const QString& caption);
  const QString& CurrentTrayHint() const { return trayHint_; }
  bool HasTrayIcon() const { return trayIcon_ != nullptr; }

  // ---- net::TServerObserver ----
  void ClientsChanged(const std::vector<std::string>& clients) override;
  void ShowRequest(const std::vector<std::string>& lines) override;
  void ShowReply(const std::vector<std::string>& lines) override;
  void ShowProgress(const std::string& text) override;

  // Controls, named as the handlers know them.
  QLineEdit* eSqlHost;
  QLineEdit* eSqlUser;
  QLineEdit* eSqlPw;
  QGroupBox* rgProvider;
  QLineEdit* ID_Path;
  QPushButton* CM_Path;
  QListWidget* ID_Clients;
  QPlainTextEdit* Memo1;
  QPlainTextEdit* Memo2;
  QLabel* StatusPanel1;
  QLabel* StatusPanel2;
  QAction* Hide1;
  QAction* Exit1;
  QAction* QuickEdit1;
  QAction* Reindex1;

 signals:
  // The window has closed (listeners off): the program ends.
  void Closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate(uint16_t port, uint16_t port2);
  void FormShow();
  void BuildControls();
  void BuildTrayIcon();

  core::TSettings* settings_;
  net::TNetServer* server_;
  std::string listenError_;
  QButtonGroup* providerButtons_;
  QRadioButton* rbFirebird_;
  QRadioButton* rbMsSql_;
  int providerTag_ = 0;  // 1 while the provider choice fills the fields (nothing is saved)
  bool shown_ = false;   // the first show has set caption and icon
  QSystemTrayIcon* trayIcon_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QString trayHint_;
  QWidget* quickEdit_ = nullptr;
  TSplashForm* splash_ = nullptr;
  std::function<void()> chooseDataPath_;
  std::function<std::string()> reindexRunner_;
  std::function<bool(QFileDialog&)> fileChooser_;
};

// The program's icon (window and notification area), drawn at run time.
QIcon ProgramIcon();

}  // namespace tallimo::app
