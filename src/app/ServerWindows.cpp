// The windows of a run with a display; see ServerWindows.h.
#include "app/ServerWindows.h"

#include "app/ConsoleObserver.h"
#include "app/DataMaintenance.h"
#include "app/windows/Main.h"
#include "app/windows/MyMsgBox.h"
#include "app/windows/QuickEdit.h"
#include "app/windows/SplashForm.h"

namespace tallimo::app {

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

void TServerWindows::CloseSplash() {
  if (!splash) return;
  if (main) main->SetSplash(nullptr);
  splash->hide();
  splash.reset();
}

TServerWindows::~TServerWindows() {
  if (main) UnwireMaintenanceWindow();
  if (observer && net::ServerObserver() == observer.get()) net::SetServerObserver(nullptr);
  CloseSplash();
  quickEdit.reset();
  main.reset();
  RemoveMessageBox();
}

}  // namespace tallimo::app
