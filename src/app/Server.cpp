// The owner of the program's life; see Server.h.
#include "app/Server.h"

#include <QCoreApplication>
#include <QTimer>

#include <cassert>
#include <cstdlib>
#include <string>

#include "app/Desktop.h"
#include "app/HomeCheck.h"
#include "app/HomeServices.h"
#include "app/HttpEndpoint.h"
#include "app/StopSignal.h"
#include "commands/ServerCommands.h"
#include "core/ConsoleOut.h"
#include "core/CrashReport.h"
#include "core/DataPathFile.h"
#include "core/HandlerLock.h"
#include "core/IniFile.h"
#include "core/LogLimits.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "core/Settings.h"
#include "core/StatusLog.h"
#include "db/DM.h"
#include "db/UncleanStop.h"
#include "dbf/DbfAlias.h"
#include "net/Limits.h"
#include "net/Metrics.h"
#include "net/NetServer.h"
#include "net/ServerObserver.h"
#include "shopper/SDM.h"

namespace tallimo::app {

namespace {

constexpr int kTickMs = 200;  // standard output written on, the connections' count told

void Out(const std::string& line) { core::ConsoleWrite(core::TConsoleStream::kOut, line + "\n"); }
void Err(const std::string& line) { core::ConsoleWrite(core::TConsoleStream::kErr, line + "\n"); }

// A setting that must hold a valid value: a wrong one ends start-up with kExitConfig.
[[noreturn]] void BadSetting(const std::string& what, const std::string& error) {
  throw EStartupFailed("tallimo: " + what + " in the settings file: " + error, kExitConfig);
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TServer::TObserverReset::~TObserverReset() { net::SetServerObserver(nullptr); }

TServer::TServer(const TServerOptions& options, TDesktopKit* kit)
    : options_(options), kit_(kit), console_(options.verbose) {
  assert(QCoreApplication::instance() != nullptr);
  assert(!options_.home.empty() && !options_.systemDir.empty());
  if (options_.headless) kit_ = nullptr;
  Step("Starting");
  TakeInstance();
  core::InitProgramVersion();
  OpenDataModules();
  ReadRunSettings();
  RegisterFamilies();
  OpenListeners();
  OpenHttp();
  OpenWindows();
  Step("Finding the data folder");
  FindDataFolder();
  // ---- Checks of the data folder before the data modules use it go here: DataPath is set, the
  // modules do not point at it yet; clients are connected (with windows, their requests run
  // whenever start-up lets events run). ----
  Step("Checking the tables of the data folder");
  {
    core::THandlerTurn turn;  // the table engine, as the handlers use it
    db::CheckAfterUncleanStop(options_.home);  // the tables mended when the last run was not stopped
  }
  ApplyDataFolder();
  core::StatusLog("Tallimo Started : V" + core::ProgramVersion);
  if (windows_) windows_->CloseSplash();
  OpenHomeServices();
  ConnectSql();
  serving_ = true;
  notify_.Send("READY=1\nSTATUS=Serving 0 connections");
  shownConnections_ = 0;
}

TServer::~TServer() {
  serving_ = false;
  notify_.Send("STOPPING=1\nSTATUS=Stopping");
  watchdog_.reset();
  tick_.reset();
  http_.reset();
  // Before the handlers are waited for (a backup may hold new requests back) and the SQL engine
  // is shut down (it may hold a connection).
  homeServices_.reset();
  net_->Deactivate();  // also waits for the handlers still running
  if (windows_) windows_->Hide();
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
  Out("Tallimo stopped");
}

int TServer::Run(TStopSignal& stop) {
  stop.SetReloadHandler([this] { Reload(); });
  tick_ = std::make_unique<QTimer>();
  QObject::connect(tick_.get(), &QTimer::timeout, [this] { Tick(); });
  tick_->start(kTickMs);
  // Fed from the event loop itself: a loop that hangs stops feeding, and the service manager
  // ends the server and starts it again.
  if (notify_.WatchdogIntervalMs() > 0) {
    watchdog_ = std::make_unique<QTimer>();
    QObject::connect(watchdog_.get(), &QTimer::timeout, [this] { notify_.Send("WATCHDOG=1"); });
    watchdog_->start(notify_.WatchdogIntervalMs());
    notify_.Send("WATCHDOG=1");
  }
  if (windows_) {
    windows_->Show([] { QCoreApplication::quit(); });
    Out("Tallimo window shown");
  }
  return stop.Requested() ? kExitOk : QCoreApplication::exec();
}

void TServer::Step(const std::string& what) {
  // Start-up feeds the watchdog at each step, so that a long one (a repair) is not taken for a
  // hang before the event loop runs.
  notify_.Send("STATUS=" + what + (notify_.WatchdogIntervalMs() > 0 ? "\nWATCHDOG=1" : ""));
}

void TServer::Tick() {
  core::ConsoleFlush();
  const int64_t open = net::Metrics().OpenConnections();
  if (open != shownConnections_) {
    shownConnections_ = open;
    notify_.Send("STATUS=Serving " + std::to_string(open) + (open == 1 ? " connection" : " connections"));
  }
}

void TServer::Reload() {
  notify_.Send("RELOADING=1\nSTATUS=Reading the settings again");
  std::string line;
  try {
    const core::TIniFile ini(settings_->Path());
    ApplyLogSettings(ini);
    net::TAccessRules rules;
    std::string error;
    if (net::TAccessRules::Parse(ini.ReadString("Net", "Allow", net::kDefaultAllow), rules, error)) {
      net_->SetAccessRules(std::move(rules));
      line = "Settings read again: [Net] Allow " + net_->AccessRules().Text();
    } else {
      line = "Settings read again: [Net] Allow is invalid (" + error + "); still allowed: " +
             net_->AccessRules().Text();
    }
  } catch (const std::exception& e) {
    line = std::string("Settings cannot be read again: ") + e.what();
  }
  try {
    core::StatusLog(line);
  } catch (...) {
    core::ReportCurrentException("Reload");
  }
  shownConnections_ = net::Metrics().OpenConnections();
  notify_.Send("READY=1\nSTATUS=Serving " + std::to_string(shownConnections_) + " connections");
}

void TServer::TakeInstance() {
  switch (guard_.Acquire(TInstanceGuard::RuntimeDir(), options_.home)) {
    case TInstanceGuard::TResult::kOwned:
      return;
    case TInstanceGuard::TResult::kRunning:
      // On standard error, and with windows in a standard box.
      Err("Tallimo is already running.");
      if (kit_ != nullptr) kit_->ShowAlreadyRunning();
      throw EStartupFailed("", kExitRunning);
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
    throw EStartupFailed(std::string("tallimo: ") + e.what(), kExitConfig);
  }
  // A plain password is stored protected now; one that cannot be opened is named with its key file.
  passwordNote_ = SecureSettingsAtStart(*settings_);
  if (!passwordNote_.empty()) Err("tallimo: " + passwordNote_);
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

void TServer::ReadRunSettings() {
  const core::TIniFile& ini = settings_->Ini();
  std::string error;
  const std::string listen = ini.ReadString("Net", "Listen", "");
  if (!listen.empty() && !net::ParseListenList(listen, listen_, error)) BadSetting("[Net] Listen", error);
  net::TAccessRules rules;
  if (!net::TAccessRules::Parse(ini.ReadString("Net", "Allow", net::kDefaultAllow), rules, error))
    BadSetting("[Net] Allow", error);
  net_ = std::make_unique<net::TNetServer>();
  net_->SetAccessRules(std::move(rules));
  if (!listen_.empty()) net_->SetListenAddresses(listen_);
  httpListen_ = ini.ReadString("Http", "Listen", kDefaultHttpListen);
  httpPort_ = ini.ReadInteger("Http", "Port", kDefaultHttpPort);
  if (httpPort_ < 0 || httpPort_ > 65535) BadSetting("[Http] Port", "not a port number from 0 to 65535");
  httpOn_ = httpPort_ != 0 || options_.httpPort >= 0;
  if (options_.httpPort >= 0) httpPort_ = options_.httpPort;  // 0 here: any free port
  if (httpOn_ && !net::TIpAddress::Parse(httpListen_))
    BadSetting("[Http] Listen", "\"" + httpListen_ + "\" is not an address");
  ApplyLogSettings(ini);
}

void TServer::ApplyLogSettings(const core::TIniFile& ini) {
  core::TLogLimits limits;
  limits.statusBytes = static_cast<int64_t>(
                           std::max(0, ini.ReadInteger(kLogSection, "StatusKB",
                                                       static_cast<int>(limits.statusBytes / 1024)))) *
                       1024;
  limits.statusFiles = std::max(0, ini.ReadInteger(kLogSection, "StatusFiles", limits.statusFiles));
  limits.crashReports = std::max(0, ini.ReadInteger(kLogSection, "CrashReports", limits.crashReports));
  core::SetLogLimits(limits);
  console_.SetVerbose(options_.verbose || ini.ReadInteger(kLogSection, "Verbose", 0) != 0);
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
  if (kit_ != nullptr) {
    windows_ = kit_->MakeWindows();
    error = windows_->OpenMainWindow(settings_.get(), net_.get(), options_.port, options_.port2,
                                     options_.verbose ? &console_ : nullptr);
  } else {
    net::SetServerObserver(&console_);
    net_->Activate(options_.port, options_.port2, error);
  }
  if (!error.empty()) throw EStartupFailed("Tallimo cannot listen on " + error, kExitCannotListen);
  Out("Tallimo listening on ports " + std::to_string(net_->Port()) + " and " +
      std::to_string(net_->Port2()));
}

void TServer::OpenHttp() {
  if (!httpOn_) return;
  http_ = std::make_unique<THttpEndpoint>(
      [this] { return MetricsText(); },
      [this] {
        THttpEndpoint::THealth health;
        const bool sql = !options_.noSql;
        const bool connected = dm_ && dm_->ZConnection.Connected();
        health.ok = serving_ && (!sql || connected);
        health.json = std::string("{\"status\":") + JsonText(health.ok ? "ok" : "unavailable") +
                      ",\"serving\":" + (serving_ ? "true" : "false") +
                      ",\"database\":" + JsonText(!sql ? "not used" : connected ? "connected" : "not connected") +
                      ",\"connections\":" + std::to_string(net::Metrics().OpenConnections()) + "}\n";
        return health;
      });
  std::string error;
  if (!http_->Listen(httpListen_, static_cast<uint16_t>(httpPort_), error))
    throw EStartupFailed("Tallimo cannot listen for HTTP on " + error, kExitCannotListen);
  Out("Tallimo HTTP on port " + std::to_string(http_->Port()));
}

std::string TServer::MetricsText() const {
  std::string text = net::Metrics().Render();
  const bool connected = dm_ && dm_->ZConnection.Connected();
  text += net::PrometheusMetric("tallimo_database_connected", "gauge",
                                "1 while the server is connected to its SQL database.", connected ? 1 : 0);
  text += net::PrometheusMetric("tallimo_serving", "gauge",
                                "1 from the end of start-up to the start of the shutdown.", serving_ ? 1 : 0);
  const double lastBackup = homeServices_ ? static_cast<double>(homeServices_->LastBackupTime()) : 0;
  text += net::PrometheusMetric("tallimo_last_backup_timestamp_seconds", "gauge",
                                "Unix time of the home's last complete backup (0: none known).", lastBackup);
  text += net::PrometheusMetric("tallimo_output_dropped_bytes_total", "counter",
                                "Bytes of standard output and error dropped because nobody read them in time.",
                                static_cast<double>(core::ConsoleDroppedBytes()));
  return text;
}

void TServer::OpenWindows() {
  if (windows_) windows_->OpenWindows(&dm_->ZConnection);
}

void TServer::FindDataFolder() {
  // Without windows, or when the operator chooses no folder, start-up ends with the message.
  if (windows_) windows_->WireMaintenance(options_.systemDir, DataModules());
  if (!core::ReadDataPath(options_.systemDir) &&
      !(windows_ && windows_->AskDataPath(options_.systemDir))) {
    core::ShowMessageBox("A valid data path has not been found.\r\nSet Alias/POSPATH in " +
                             options_.systemDir + "/" + core::kAliasFileName +
                             " to an existing folder.",
                         "Cannot find data path");
    throw EStartupFailed("", kExitNoDataFolder);
  }
  if (windows_) windows_->ShowDataPath(core::DataPath);
}

void TServer::ApplyDataFolder() {
  std::string error;  // (ApplyDataPath holds the handler lock)
  if (!ApplyDataPath(DataModules(), error))
    throw EStartupFailed("Tallimo start-up failed: " + error, kExitNoDataFolder);
}

void TServer::OpenHomeServices() {
  if (!passwordNote_.empty()) core::StatusLog(passwordNote_);
  homeServices_ = std::make_unique<THomeServices>(options_.home, options_.systemDir);
}

void TServer::ConnectSql() {
  // Holding Ctrl at this moment skips the SQL connect, as --no-sql does.
  if (options_.noSql || (windows_ && windows_->ControlHeld())) return;
  Step("Connecting to the database");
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
