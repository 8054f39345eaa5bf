// The owner of the program's life; see Server.h.
#include "app/Server.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>

#include <cassert>
#include <iostream>
#include <string>

#include "app/HomeCheck.h"
#include "app/HomeServices.h"
#include "app/ServerWindows.h"
#include "app/StopSignal.h"
#include "app/windows/Main.h"
#include "app/windows/MyMsgBox.h"
#include "app/windows/QuickEdit.h"
#include "app/windows/SplashForm.h"
#include "commands/ServerCommands.h"
#include "core/CrashReport.h"
#include "core/DataPathFile.h"
#include "core/HandlerLock.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "core/Settings.h"
#include "core/StatusLog.h"
#include "db/DM.h"
#include "db/UncleanStop.h"
#include "dbf/DbfAlias.h"
#include "net/Limits.h"
#include "net/NetServer.h"
#include "net/ServerObserver.h"
#include "shopper/SDM.h"

namespace tallimo::app {

TServer::TObserverReset::~TObserverReset() { net::SetServerObserver(nullptr); }

TServer::TServer(const TServerOptions& options) : options_(options), console_(options.verbose) {
  assert(QCoreApplication::instance() != nullptr);
  assert(!options_.home.empty() && !options_.systemDir.empty());
  TakeInstance();
  core::InitProgramVersion();
  OpenDataModules();
  RegisterFamilies();
  OpenListeners();
  OpenWindows();
  FindDataFolder();
  // ---- Checks of the data folder before the data modules use it go here: DataPath is set, the
  // modules do not point at it yet; clients are connected (with windows, their requests run
  // whenever start-up lets events run). ----
  {
    core::THandlerTurn turn;  // the table engine, as the handlers use it
    db::CheckAfterUncleanStop(options_.home);  // the tables mended when the last run was not stopped
  }
  ApplyDataFolder();
  core::StatusLog("Tallimo Started : V" + core::ProgramVersion);
  if (windows_) windows_->CloseSplash();
  OpenHomeServices();
  ConnectSql();
}

TServer::~TServer() {
  // Before the handlers are waited for (a backup may hold new requests back) and the SQL engine
  // is shut down (it may hold a connection).
  homeServices_.reset();
  net_->Deactivate();  // also waits for the handlers still running
  if (windows_) windows_->main->hide();
  net::SetServerObserver(nullptr);
  {
    core::THandlerTurn turn;
    sdm_.reset();  // before the data module it stands on
    // fb_shutdown closes the attachment; a detach of our own could race with the client
    // library's own shutdown after SIGTERM.
    dm_->ZConnection.Abandon();
    db::TSqlConnection::ShutdownEngine(10000);
    dm_.reset();
  }
  db::CleanStop();  // the running marker goes: the next start needs no look at the tables
  try {
    core::StatusLog("Server Shutdown");
  } catch (...) {
    core::ReportCurrentException("Shutdown");
  }
  std::cout << "Tallimo stopped" << std::endl;
}

int TServer::Run(const TStopSignal& stop) {
  if (windows_) {
    QObject::connect(windows_->main.get(), &TfMain::Closed, QCoreApplication::instance(),
                     &QCoreApplication::quit, Qt::QueuedConnection);
    windows_->main->show();
    std::cout << "Tallimo window shown" << std::endl;
  }
  return stop.Requested() ? 0 : QCoreApplication::exec();
}

void TServer::TakeInstance() {
  switch (guard_.Acquire(TInstanceGuard::RuntimeDir(), options_.home)) {
    case TInstanceGuard::TResult::kOwned:
      return;
    case TInstanceGuard::TResult::kRunning:
      // On standard error, and with windows in a standard box.
      std::cerr << "Tallimo is already running." << std::endl;
      if (!options_.headless) {
        QMessageBox::information(nullptr, QStringLiteral("Try Alt-TAB"),
                                 QStringLiteral("Tallimo is already running."));
      }
      throw EStartupFailed("");
    case TInstanceGuard::TResult::kFailed:
      break;
  }
  throw EStartupFailed("Tallimo cannot check for a running instance: " + guard_.Error());
}

void TServer::OpenDataModules() {
  // The alias list of the DBF datasets (their folder until the data path is applied).
  dbf::LoadDbfAliases(options_.systemDir);
  try {
    settings_ = std::make_unique<core::TSettings>(options_.home);
  } catch (const std::exception& e) {
    throw EStartupFailed(std::string("tallimo: ") + e.what());
  }
  // A plain password is stored protected now; one that cannot be opened is named with its key file.
  passwordNote_ = SecureSettingsAtStart(*settings_);
  if (!passwordNote_.empty()) std::cerr << "tallimo: " << passwordNote_ << std::endl;
  dm_ = std::make_unique<db::TDM>(settings_.get(), options_.home);
  // [Sql] Timeout: seconds a statement or a connect may take before the till gets its error.
  dm_->ZConnection.Timeout =
      settings_->Ini().ReadInteger("Sql", "Timeout", db::TSqlConnection::kDefaultTimeout);
  if (!passwordNote_.empty()) {  // the message of a failed connect names the key file too
    dm_->ConnectFailed = [previous = dm_->ConnectFailed, note = passwordNote_](const std::string& message) {
      if (previous) previous(message + " - " + note);
    };
  }
  sdm_ = std::make_unique<shopper::TSDM>(dm_.get());
}

void TServer::RegisterFamilies() {
  commands::RegisterServerCommands();            // NOW, NAME, VERS, HELP, GLOBAL, FILE
  db::RegisterDbfCommands(dm_.get());            // DBF
  shopper::RegisterShopperCommands(sdm_.get());  // SHOPPER, CLUB, STOCK
  RegisterMaintenance(*dm_);                     // REINDEX
  // FILE never sends the home folder's settings file or the key that opens its passwords, even
  // when the data folder is the home folder or a link leads there.
  commands::SetFilesNeverServed({settings_->Path(), settings_->KeyFilePath()});
}

void TServer::OpenListeners() {
  net_ = std::make_unique<net::TNetServer>();
  // [Net] MaxPerAddress of the settings file: connections one machine may hold (0: no share).
  net_->SetMaxPerAddress(
      settings_->Ini().ReadInteger("Net", "MaxPerAddress", net::kDefaultMaxPerAddress));
  // [Net] MaxReceiveTotalMB, MaxOutputTotalMB, IdleTimeout (seconds): the bounds over all
  // connections (0 or none: the defaults of net/Limits.h).
  const core::TIniFile& ini = settings_->Ini();
  constexpr int64_t kMB = 1024 * 1024;
  net_->SetTotalLimits(ini.ReadInteger("Net", "MaxReceiveTotalMB", 0) * kMB,
                       ini.ReadInteger("Net", "MaxOutputTotalMB", 0) * kMB,
                       ini.ReadInteger("Net", "IdleTimeout", 0) * 1000);
  net_->SetWorkers();
  if (options_.netstat) net_->RegisterStatusCommand("NETSTAT");
  std::string error;
  if (!options_.headless) {
    windows_ = std::make_unique<TServerWindows>();
    InstallMessageBox();
    windows_->main =
        std::make_unique<TfMain>(settings_.get(), net_.get(), options_.port, options_.port2);
    windows_->observer = std::make_unique<TWindowObserver>(windows_->main.get(),
                                                           options_.verbose ? &console_ : nullptr);
    net::SetServerObserver(windows_->observer.get());
    error = windows_->main->ListenError();
  } else {
    net::SetServerObserver(&console_);
    net_->Activate(options_.port, options_.port2, error);
  }
  if (!error.empty()) throw EStartupFailed("Tallimo cannot listen on " + error);
  std::cout << "Tallimo listening on ports " << net_->Port() << " and " << net_->Port2()
            << std::endl;
}

void TServer::OpenWindows() {
  if (!windows_) return;
  windows_->quickEdit = std::make_unique<TfQuickEdit>(&dm_->ZConnection);
  windows_->main->SetQuickEdit(windows_->quickEdit.get());
  windows_->splash = std::make_unique<TSplashForm>();
  windows_->main->SetSplash(windows_->splash.get());
  windows_->splash->ShowNow();
}

void TServer::FindDataFolder() {
  // Without windows, or when the operator chooses no folder, start-up ends with the message.
  if (windows_) WireMaintenanceWindow(*windows_->main, options_.systemDir, DataModules());
  if (!core::ReadDataPath(options_.systemDir) &&
      !(windows_ && windows_->main->AskDataPath(options_.systemDir))) {
    core::ShowMessageBox("A valid data path has not been found.\r\nSet Alias/POSPATH in " +
                             options_.systemDir + "/" + core::kAliasFileName +
                             " to an existing folder.",
                         "Cannot find data path");
    throw EStartupFailed("");
  }
  if (windows_) windows_->main->ShowDataPath(core::DataPath);
}

void TServer::ApplyDataFolder() {
  std::string error;  // (ApplyDataPath holds the handler lock)
  if (!ApplyDataPath(DataModules(), error))
    throw EStartupFailed("Tallimo start-up failed: " + error);
}

void TServer::OpenHomeServices() {
  if (!passwordNote_.empty()) core::StatusLog(passwordNote_);
  homeServices_ = std::make_unique<THomeServices>(options_.home, options_.systemDir);
}

void TServer::ConnectSql() {
  // Holding Ctrl at this moment skips the SQL connect, as --no-sql does.
  if (options_.noSql ||
      (windows_ && (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier))) {
    return;
  }
  // The chosen provider's settings. A failed connect is reported and the server runs on.
  const int provider = settings_->Provider();
  const core::TConnectionFields fields = settings_->ReadConnection(provider);
  core::THandlerTurn turn;
  // [Firebird] Database: the database's name on the server when it is not known there as "POS".
  if (provider == 0) dm_->ZConnection.Database = settings_->Ini().ReadString("Firebird", "Database", "POS");
  dm_->SqlConnect(provider, fields.host, fields.user, fields.password);
}

TDataModules TServer::DataModules() const { return {dm_.get(), sdm_.get()}; }

}  // namespace tallimo::app
