// The main window; see Main.h.
#include "app/windows/Main.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTextCursor>
#include <QVBoxLayout>

#include <cstdlib>
#include <ctime>

#include "app/windows/MyMsgBox.h"
#include "app/windows/SplashForm.h"
#include "core/DataPathFile.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "core/Settings.h"
#include "core/TextHelpers.h"
#include "net/NetServer.h"

namespace tallimo::app {

namespace {

// Exit1Click asks this with AskYesNo; each CR LF pair becomes one line break when the box converts
// the text with AnsiToQString.
const char kExitQuestion[] =
    "Shut down the Frequent Shopper server? \r\nWithout it NONE of the POS system will work "
    "until this program is started again.\r\nPush NO to keep this program active.";

// Converts each line from the program's single-byte text with AnsiToQString and joins them with
// '\n'; an empty vector gives an empty string, so setPlainText then empties the memo.
QString JoinLines(const std::vector<std::string>& lines) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(lines.size()));
  for (const std::string& line : lines) out << AnsiToQString(line);
  return out.join(QLatin1Char('\n'));
}

}  // namespace

// Draws the same picture at 16, 32 and 64 pixels so that window and notification area each get a
// sharp size. At 32 pixels the corner radius is 32/6 ≈ 5.3 and the letters are 16 pixels high.
QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0, 70, 160));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
    p.setPen(Qt::white);
    QFont font;
    font.setBold(true);
    font.setPixelSize(size / 2);
    p.setFont(font);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("FS"));
    // Painting is ended before the pixmap is copied into the icon.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The window flags give a title bar with a system menu and a close button only. BuildControls must
// run first because BuildTrayIcon and FormCreate's SetProviderChoice use the buttons and line
// edits it creates.
TfMain::TfMain(core::TSettings* settings, net::TNetServer* server, uint16_t port, uint16_t port2)
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      settings_(settings),
      server_(server) {
  setObjectName(QStringLiteral("fMain"));
  setWindowIcon(ProgramIcon());
  BuildControls();
  BuildTrayIcon();
  FormCreate(port, port2);
}

TfMain::~TfMain() {
  // FormDestroy: the icon leaves the notification area. ("Server Shutdown" is logged by the
  // program's shutdown, with or without windows.)
  if (trayIcon_ != nullptr) trayIcon_->hide();
}

// Every widget is created with central or this as its parent, so Qt frees them with the window;
// the raw pointer members own nothing.
void TfMain::BuildControls() {
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(8, 6, 8, 4);
  layout->setSpacing(4);

  auto* title = new QLabel(QStringLiteral("Frequent Shopper (Global) Server"), central);
  title->setObjectName(QStringLiteral("lTitle"));
  QFont titleFont = title->font();
  titleFont.setPixelSize(22);
  titleFont.setBold(true);
  title->setFont(titleFont);
  title->setStyleSheet(QStringLiteral("color: blue;"));
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);

  // Connection fields at the left, the provider choice at the right.
  auto* sqlRow = new QHBoxLayout();
  auto* fields = new QGridLayout();
  eSqlHost = new QLineEdit(central);
  eSqlUser = new QLineEdit(central);
  eSqlPw = new QLineEdit(central);
  eSqlHost->setObjectName(QStringLiteral("eSqlHost"));
  eSqlUser->setObjectName(QStringLiteral("eSqlUser"));
  eSqlPw->setObjectName(QStringLiteral("eSqlPw"));
  eSqlPw->setEchoMode(QLineEdit::Password);
  eSqlPw->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // "*"
  fields->addWidget(new QLabel(QStringLiteral("Host"), central), 0, 0);
  fields->addWidget(eSqlHost, 0, 1);
  fields->addWidget(new QLabel(QStringLiteral("User"), central), 1, 0);
  fields->addWidget(eSqlUser, 1, 1);
  fields->addWidget(new QLabel(QStringLiteral("Password"), central), 2, 0);
  fields->addWidget(eSqlPw, 2, 1);
  // The stretch factors give the connection fields three fifths of the row's width and the
  // provider box two fifths.
  sqlRow->addLayout(fields, 3);

  rgProvider = new QGroupBox(QStringLiteral(" SQL Provider "), central);
  rgProvider->setObjectName(QStringLiteral("rgProvider"));
  auto* providerLayout = new QVBoxLayout(rgProvider);
  rbFirebird_ = new QRadioButton(QStringLiteral("Firebird"), rgProvider);
  rbMsSql_ = new QRadioButton(QStringLiteral("MS SQL"), rgProvider);
  providerLayout->addWidget(rbFirebird_);
  providerLayout->addWidget(rbMsSql_);
  // The button ids 0 and 1 are the provider numbers read and written through TSettings;
  // checkedId() gives -1 while neither button is checked, which is the state right after
  // construction.
  providerButtons_ = new QButtonGroup(this);
  providerButtons_->addButton(rbFirebird_, 0);
  providerButtons_->addButton(rbMsSql_, 1);
  sqlRow->addWidget(rgProvider, 2);
  layout->addLayout(sqlRow);

  // The data folder with its "..." button.
  auto* pathRow = new QHBoxLayout();
  // Read-only: the folder changes only through AskDataPath or ShowDataPath.
  ID_Path = new QLineEdit(central);
  ID_Path->setObjectName(QStringLiteral("ID_Path"));
  ID_Path->setReadOnly(true);
  CM_Path = new QPushButton(QStringLiteral("..."), central);
  CM_Path->setObjectName(QStringLiteral("CM_Path"));
  CM_Path->setFixedWidth(32);
  CM_Path->setEnabled(false);  // until the data-folder action is wired
  pathRow->addWidget(ID_Path);
  pathRow->addWidget(CM_Path);
  layout->addLayout(pathRow);

  layout->addWidget(new QLabel(QStringLiteral("Clients that are currently connected"), central));
  ID_Clients = new QListWidget(central);
  ID_Clients->setObjectName(QStringLiteral("ID_Clients"));
  ID_Clients->setMaximumHeight(120);
  layout->addWidget(ID_Clients);

  Memo1 = new QPlainTextEdit(central);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setFixedHeight(66);
  layout->addWidget(Memo1);

  Memo2 = new QPlainTextEdit(central);
  Memo2->setObjectName(QStringLiteral("Memo2"));
  Memo2->setReadOnly(true);
  Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Stretch 1: the message list takes all the height the fixed-size controls leave.
  layout->addWidget(Memo2, 1);
  setCentralWidget(central);

  StatusPanel1 = new QLabel(this);
  StatusPanel2 = new QLabel(this);
  StatusPanel1->setFixedWidth(180);
  StatusPanel2->setFixedWidth(50);
  statusBar()->setObjectName(QStringLiteral("StatusBar1"));
  statusBar()->addWidget(StatusPanel1);
  statusBar()->addWidget(StatusPanel2);

  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  Hide1 = file->addAction(QStringLiteral("&Hide"));
  Exit1 = file->addAction(QStringLiteral("E&xit"));
  QMenu* dataMenu = menuBar()->addMenu(QStringLiteral("&Data"));
  QuickEdit1 = dataMenu->addAction(QStringLiteral("&Quick Edit..."));
  Reindex1 = dataMenu->addAction(QStringLiteral("&Reindex"));
  Reindex1->setEnabled(false);  // until the reindex runner is wired

  connect(Hide1, &QAction::triggered, this, [this] { Hide1Click(); });
  connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });
  connect(QuickEdit1, &QAction::triggered, this, [this] { QuickEdit1Click(); });
  connect(Reindex1, &QAction::triggered, this, [this] { Reindex1Click(); });
  connect(CM_Path, &QPushButton::clicked, this, [this] { CM_PathClick(); });
  // idClicked comes from a click, not from setChecked, so SetProviderChoice calls
  // RadioButton2Click itself.
  connect(providerButtons_, &QButtonGroup::idClicked, this, [this] { RadioButton2Click(); });
  for (QLineEdit* edit : {eSqlHost, eSqlUser, eSqlPw}) {
    // A change in any of the three fields writes all three through eSqlHostChange.
    connect(edit, &QLineEdit::textChanged, this, [this] { eSqlHostChange(); });
  }

  // The client area: 527 by 650 below the menu bar.
  resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
}

void TfMain::BuildTrayIcon() {
  // Without a notification area trayIcon_ stays null; Hide1Click then minimises, and the
  // destructor skips the hide.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayIcon_ = new QSystemTrayIcon(ProgramIcon(), this);
  trayMenu_ = new QMenu(this);
  QAction* show = trayMenu_->addAction(QStringLiteral("Show"));
  trayMenu_->addSeparator();
  QAction* exit = trayMenu_->addAction(QStringLiteral("Exit"));
  connect(show, &QAction::triggered, this, [this] { TrayIconDblClick(); });
  connect(exit, &QAction::triggered, this, [this] { Exit1Click(); });
  trayIcon_->setContextMenu(trayMenu_);
  connect(trayIcon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a double click shows the window; a single click does nothing beyond the context
            // menu.
            if (reason == QSystemTrayIcon::DoubleClick) TrayIconDblClick();
          });
}

void TfMain::FormCreate(uint16_t port, uint16_t port2) {
  core::WordSeparator = core::kFieldSep;
  // If Activate fails without giving a reason, a generic one is set, so ListenError() is non-empty
  // whenever a listener failed. With no server, nothing is activated and no error is set.
  if (server_ != nullptr && !server_->Activate(port, port2, listenError_) && listenError_.empty()) {
    listenError_ = "the listening ports";
  }
  core::MaintenanceLock();  // the program-wide recursive lock exists from here on
  // Seeds rand() with the current time in seconds.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  shown_ = false;
  // Without settings, provider 0 is chosen.
  SetProviderChoice(settings_ != nullptr ? settings_->Provider() : 0);
}

// Clamps out-of-range values, so 5 becomes 1 and -3 becomes -1. A call that asks for the current
// choice returns before any click, so the fields are not filled again; at construction, -1 matches
// the unchecked group.
void TfMain::SetProviderChoice(int provider) {
  if (provider < -1) provider = -1;
  if (provider > 1) provider = 1;
  if (provider == ProviderChoice()) return;  // no change, no click
  if (provider < 0) {
    // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while
    // both buttons are cleared.
    providerButtons_->setExclusive(false);
    rbFirebird_->setChecked(false);
    rbMsSql_->setChecked(false);
    providerButtons_->setExclusive(true);
  } else {
    providerButtons_->button(provider)->setChecked(true);
  }
  RadioButton2Click();
}

int TfMain::ProviderChoice() const { return providerButtons_->checkedId(); }

void TfMain::RadioButton2Click() {
  // Each setText below emits textChanged. Without this tag, eSqlHostChange would save half-filled
  // fields, such as the new host with the old user, under the new provider.
  providerTag_ = 1;  // the fields are being filled: eSqlHostChange saves nothing
  const int provider = ProviderChoice();
  // With no choice (-1) the fields keep their text and nothing is recorded; otherwise the choice
  // is saved as the settings file's provider.
  if (settings_ != nullptr && provider >= 0) {
    const core::TConnectionFields f = settings_->ReadConnection(provider);
    eSqlHost->setText(AnsiToQString(f.host));
    eSqlUser->setText(AnsiToQString(f.user));
    eSqlPw->setText(AnsiToQString(f.password));
    settings_->SetProvider(provider);
  }
  providerTag_ = 0;
}

void TfMain::eSqlHostChange() {
  // Saves to the provider that is checked now; nothing is saved while no provider is checked.
  if (providerTag_ != 0 || settings_ == nullptr) return;
  const int provider = ProviderChoice();
  if (provider < 0) return;
  settings_->WriteConnection(provider, {QStringToAnsi(eSqlHost->text()),
                                        QStringToAnsi(eSqlUser->text()),
                                        QStringToAnsi(eSqlPw->text())});
}

QString TfMain::TrayHint(const QString& caption) {
  // The added text is 34 characters, so a 30-character caption gives 64 characters, cut to 62 by
  // dropping the final "k.".
  return (caption + QStringLiteral("\r\nRequired for POS system to work.")).left(kHintMax);
}

void TfMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // showEvent comes with every show, for example coming back from the icon; shown_ limits FormShow
  // to the first one.
  if (!shown_) FormShow();
}

void TfMain::FormShow() {
  shown_ = true;
  setWindowTitle(QStringLiteral("Tallimo: V") + AnsiToQString(core::ProgramVersion));
  trayHint_ = TrayHint(windowTitle());
  if (trayIcon_ != nullptr) {
    QString tip = trayHint_;
    // The tooltip uses plain line breaks, while trayHint_ keeps the CR LF that CurrentTrayHint
    // returns.
    tip.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    trayIcon_->setToolTip(tip);
    trayIcon_->show();
  }
}

void TfMain::Exit1Click() {
  // close() leads to closeEvent, which turns the listeners off and emits Closed.
  if (core::AskYesNo(kExitQuestion, "Are You Sure?")) close();
}

void TfMain::Hide1Click() {
  // The window is hidden only when the icon is actually on screen; otherwise hiding would leave no
  // way to bring it back.
  if (trayIcon_ != nullptr && trayIcon_->isVisible()) {
    hide();
  } else {
    showMinimized();  // no notification area: the taskbar keeps the way back
  }
}

void TfMain::TrayIconDblClick() {
  showNormal();
  raise();
  activateWindow();
}

void TfMain::QuickEdit1Click() {
  // Does nothing until SetQuickEdit has given a window.
  if (quickEdit_ == nullptr) return;
  quickEdit_->show();
  quickEdit_->raise();
  quickEdit_->activateWindow();
}

void TfMain::SetChooseDataPath(std::function<void()> action) {
  chooseDataPath_ = std::move(action);
  // The button is enabled only while an action is set; setting an empty function disables it
  // again.
  CM_Path->setEnabled(static_cast<bool>(chooseDataPath_));
}

void TfMain::SetReindexRunner(std::function<std::string()> runner) {
  reindexRunner_ = std::move(runner);
  // Like SetChooseDataPath: an empty runner disables "&Reindex".
  Reindex1->setEnabled(static_cast<bool>(reindexRunner_));
}

void TfMain::SetFileChooser(std::function<bool(QFileDialog&)> chooser) {
  fileChooser_ = std::move(chooser);
}

bool TfMain::AskDataPath(const std::string& systemDir) {
  // Repeats until a folder has been applied, the dialog is cancelled, the same folder is chosen or
  // the operator answers No.
  for (;;) {
    QFileDialog dialog(this, QStringLiteral("Locate database files"), ID_Path->text());
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The other programs write the names in upper case; both spellings are offered.
    const QStringList filters{QStringLiteral("Database Files (*.dbf *.DBF)"),
                              QStringLiteral("Database Setup (PosSetup.dbf POSSETUP.DBF)")};
    dialog.setNameFilters(filters);
    // The setup filter is selected first and "Tracker.dbf" is offered as the file name.
    dialog.selectNameFilter(filters[1]);
    dialog.selectFile(QStringLiteral("Tracker.dbf"));
    // WireMaintenanceWindow installs a chooser that refuses after a stop signal; with none set,
    // the dialog runs modally here.
    const bool chosen = fileChooser_ ? fileChooser_(dialog) : dialog.exec() == QDialog::Accepted;
    if (!chosen || dialog.selectedFiles().isEmpty()) return false;
    // Only the folder of the chosen file is used, with a trailing '/': a file
    // /srv/data/Tracker.dbf gives /srv/data/.
    QString folder = QFileInfo(dialog.selectedFiles().first()).absolutePath();
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    if (folder == ID_Path->text()) return false;  // nothing changed
    ID_Path->setText(folder);
    // Converted to local 8-bit for the alias file; the string is built with the explicit size.
    const QByteArray bytes = folder.toLocal8Bit();
    // Success needs both the write and the read back; the field then shows what ReadDataPath put
    // into DataPath.
    if (core::WriteDataPath(systemDir, std::string(bytes.constData(), static_cast<size_t>(bytes.size()))) &&
        core::ReadDataPath(systemDir)) {
      ShowDataPath(core::DataPath);
      return true;
    }
    // Resetting the field makes the rejected folder differ from it again, so the check for an
    // unchanged folder will not turn away a second try of it.
    ShowDataPath(core::DataPath);  // the folder in use stays; the same choice may be tried again
    if (!core::AskYesNo("A valid data path has not been found.\r\n\r\nPress YES to try again.\r\n"
                        "Press NO to abort the server startup.",
                        "Cannot find data path")) {
      return false;
    }
  }
}

void TfMain::CM_PathClick() {
  if (chooseDataPath_) chooseDataPath_();
}

void TfMain::Reindex1Click() {
  if (!reindexRunner_) return;
  // The runner returns an error text; an empty text means success.
  const std::string error = reindexRunner_();
  if (!error.empty()) {
    core::ShowMessageBox(error, "Reindex Failed");
  } else {
    core::ShowMessageBox("Reindex successful !", "Reindex");
  }
}

void TfMain::closeEvent(QCloseEvent* event) {
  // FormCloseQuery: the second listener, then the first, closes; the window may always close.
  if (server_ != nullptr) server_->Deactivate();
  event->accept();
  // Emitted after the listeners are off and the close is accepted.
  emit Closed();
}

void TfMain::ShowDataPath(const std::string& path) {
  // Uses fromLocal8Bit to match the toLocal8Bit in AskDataPath, unlike the AnsiToQString used for
  // the other texts.
  ID_Path->setText(QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size())));
}

void TfMain::ClearMessages() { Memo2->clear(); }

void TfMain::AddMessage(const std::string& text) {
  // Unlike ShowReply and ShowProgress, this writes even while the window is hidden.
  Memo2->appendPlainText(AnsiToQString(text));
}

void TfMain::ClientsChanged(const std::vector<std::string>& clients) {
  // The list is rebuilt whole from each new list of clients.
  ID_Clients->clear();
  for (const std::string& client : clients) ID_Clients->addItem(AnsiToQString(client));
}

void TfMain::ShowRequest(const std::vector<std::string>& lines) {
  // Nothing is written while the window is hidden; the old text stays until the next request seen
  // while visible.
  if (isVisible()) Memo1->setPlainText(JoinLines(lines));
}

void TfMain::ShowReply(const std::vector<std::string>& lines) {
  if (isVisible()) Memo2->setPlainText(JoinLines(lines));
}

void TfMain::ShowProgress(const std::string& text) {
  if (isVisible()) {
    // A text starting with "+" replaces the last line, whatever that line is: "Reindex", "+10%",
    // "+20%" leaves only "+20%", with its "+" kept.
    if (!text.empty() && text[0] == '+' && !Memo2->document()->isEmpty()) {
      // Replaces the last line (a percentage that counts up).
      QTextCursor cursor(Memo2->document());
      cursor.movePosition(QTextCursor::End);
      // Selects from the document's end back to the start of the last line; insertText then
      // replaces the selection.
      cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
      cursor.insertText(AnsiToQString(text));
    } else {
      Memo2->appendPlainText(AnsiToQString(text));
    }
    // Scrolls to the bottom so that the newest line is in view.
    Memo2->verticalScrollBar()->setValue(Memo2->verticalScrollBar()->maximum());
  } else if (splash_ != nullptr) {
    // While the window is hidden and a splash window exists, the text goes to the splash; with
    // neither, it is dropped.
    splash_->SetStatus(text);
  }
}

}  // namespace tallimo::app
