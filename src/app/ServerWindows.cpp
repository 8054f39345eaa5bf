// The windows of a run with a display; see ServerWindows.h.
#include "app/ServerWindows.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include "app/ConsoleObserver.h"
#include "app/WindowMaintenance.h"
#include "app/windows/Main.h"
#include "app/windows/MyMsgBox.h"
#include "app/windows/QuickEdit.h"
#include "app/windows/SplashForm.h"

namespace tallimo::app {

// Each relay method forwards to the main window first, then to the console observer, which exists
// only with --verbose.
void TWindowObserver::ClientsChanged(const std::vector<std::string>& clients) {
  main_->ClientsChanged(clients);
  if (console_) console_->ClientsChanged(clients);
}

void TWindowObserver::ShowRequest(const std::vector<std::string>& lines) {
  main_->ShowRequest(lines);
  if (console_) console_->ShowRequest(lines);
}

void TWindowObserver::ShowReply(const std::vector<std::string>& lines) {
  main_->ShowReply(lines);
  if (console_) console_->ShowReply(lines);
}

void TWindowObserver::ShowProgress(const std::string& text) {
  main_->ShowProgress(text);
  if (console_) console_->ShowProgress(text);
}

std::string TServerWindows::OpenMainWindow(core::TSettings* settings, net::TNetServer* net,
                                           uint16_t port, uint16_t port2,
                                           TConsoleObserver* verboseConsole) {
  // Installed before any window exists; the destructor removes it last, after every window is
  // gone.
  InstallMessageBox();
  main_ = std::make_unique<TfMain>(settings, net, port, port2);
  observer_ = std::make_unique<TWindowObserver>(main_.get(), verboseConsole);
  // Installed for the whole process. The destructor clears it only while it is still this relay.
  net::SetServerObserver(observer_.get());
  return main_->ListenError();
}

void TServerWindows::OpenWindows(db::TSqlConnection* connection) {
  quickEdit_ = std::make_unique<TfQuickEdit>(connection);
  // The main window only borrows the Quick Edit and splash windows, which are owned here. That is
  // why CloseSplash and the destructor detach or free them in order.
  main_->SetQuickEdit(quickEdit_.get());
  splash_ = std::make_unique<TSplashForm>();
  main_->SetSplash(splash_.get());
  splash_->ShowNow();
}

void TServerWindows::WireMaintenance(const std::string& systemDir, const TDataModules& modules) {
  WireMaintenanceWindow(*main_, systemDir, modules);
  wired_ = true;
}

bool TServerWindows::AskDataPath(const std::string& systemDir) { return main_->AskDataPath(systemDir); }

void TServerWindows::ShowDataPath(const std::string& path) { main_->ShowDataPath(path); }

void TServerWindows::CloseSplash() {
  if (!splash_) return;
  // The main window forgets the splash before it is freed, so later progress texts never reach a
  // freed window.
  if (main_) main_->SetSplash(nullptr);
  splash_->hide();
  splash_.reset();
}

bool TServerWindows::ControlHeld() {
  return (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) != 0;
}

void TServerWindows::Show(std::function<void()> closed) {
  // Queued, so the closed callback runs on a later turn of the event loop rather than inside the
  // emission of Closed. The application object is the context.
  QObject::connect(main_.get(), &TfMain::Closed, QCoreApplication::instance(), std::move(closed),
                   Qt::QueuedConnection);
  main_->show();
}

void TServerWindows::Hide() {
  if (main_) main_->hide();
}

TServerWindows::TServerWindows() = default;

TServerWindows::~TServerWindows() {
  // Teardown order: maintenance wiring, observer, splash, Quick Edit, main window, then the
  // message box.
  if (wired_) UnwireMaintenanceWindow();
  if (observer_ && net::ServerObserver() == observer_.get()) net::SetServerObserver(nullptr);
  CloseSplash();
  quickEdit_.reset();
  main_.reset();
  RemoveMessageBox();
}

}  // namespace tallimo::app
