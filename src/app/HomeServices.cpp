// The running server's part of the home's care; see HomeServices.h.
#include "app/HomeServices.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/Backup.h"
#include "app/HomeFiles.h"
#include "app/LocalChannel.h"
#include "core/HandlerLock.h"
#include "core/IniFile.h"
#include "core/StatusLog.h"

namespace tallimo::app {

namespace fs = std::filesystem;

namespace {

// How often the freezing step looks whether the requests in progress have ended.
constexpr int kQuietPollMs = 5;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Log(const std::string& text) {
  try {
    core::StatusLog(text);
  } catch (const std::exception&) {
    // The line went to standard output already.
  }
}

}  // namespace

class THomeServices::TImpl {
 public:
  TImpl(const std::string& home, const std::string& systemDir)
      : home_(AbsolutePath(home)), systemDir_(AbsolutePath(systemDir)) {}
  ~TImpl() { Stop(); }
  const std::string& Home() const { return home_; }

  void Start() {
    std::string error;
    if (channel_.Open(home_, error)) {
      channel_.OnRequest = [this](const std::shared_ptr<TChannelPeer>& peer, const std::string& line) {
        Request(peer, line);
      };
    } else {
      Log("Backup channel not opened : " + error);
    }
    QObject::connect(&scheduleTimer_, &QTimer::timeout, &context_, [this] { CheckSchedule(); });
    scheduleTimer_.start(kScheduleCheckMs);
    QTimer::singleShot(0, &context_, [this] { CheckSchedule(); });
  }

  void Stop() {
    scheduleTimer_.stop();
    if (job_) End("the server is stopping", false);
    channel_.Close();
  }

 private:
  void Request(const std::shared_ptr<TChannelPeer>& peer, const std::string& line) {
    const size_t tab = line.find('\t');
    const std::string word = line.substr(0, tab);
    const std::string folder = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    if (word != "BACKUP" || folder.empty() || folder[0] != '/') {
      peer->Send("ERROR\tunknown request");
      peer->Finish();
      return;
    }
    if (job_) {
      peer->Send("ERROR\ta backup is already being made; try again when it is done");
      peer->Finish();
      return;
    }
    requester_ = peer;
    peer->OnGone = [this] {
      // Also called from inside a step (a progress line finds the client gone): the job is ended
      // once the step has returned.
      if (!job_ || scheduled_) return;
      if (stepping_)
        requesterGone_ = true;
      else
        End("the program that asked for the backup ended", false);
    };
    StartJob(folder, false, 0);
  }

  void StartJob(const std::string& folder, bool scheduled, int keep) {
    scheduled_ = scheduled;
    keep_ = keep;
    target_ = folder;
    job_ = std::make_unique<TBackupJob>(home_, systemDir_, folder);
    job_->OnProgress = [this](const std::string& text) {
      if (requester_) requester_->Send("PROGRESS\t" + text);
    };
    Log(std::string(scheduled ? "Scheduled backup" : "Backup") + " started : " + folder);
    Drive();
  }

  // One step of the job, then the next one from the event loop, so requests are served between.
  // The steps use the table engine and files the handlers use: they run holding the handler
  // lock (core/HandlerLock.h), on the event thread. The step that freezes the database waits for
  // a moment when no request is in progress (a handler that has given the handler lock up to
  // wait for the database is still inside its request), holding new ones back meanwhile.
  void Drive() {
    if (!job_) return;
    if (job_->NextStepFreezes()) {
      if (!quiet_) {
        quiet_ = std::make_unique<core::TQuietRequests>();
        quietSinceMs_ = NowMs();
      }
      if (!quiet_->Reached()) {
        if (NowMs() - quietSinceMs_ > kGroupLockTimeoutMs) {
          quiet_.reset();
          End("the requests in progress did not end", false);
          return;
        }
        QTimer::singleShot(kQuietPollMs, &context_, [this] { Drive(); });
        return;
      }
    }
    stepping_ = true;
    TBackupJob::TStep step;
    {
      core::THandlerTurn turn;
      step = job_->Step();
    }
    stepping_ = false;
    quiet_.reset();  // requests go on; a freeze that has to wait asks again next time
    if (requesterGone_) {
      requesterGone_ = false;
      End("the program that asked for the backup ended", false);
      return;
    }
    switch (step) {
      case TBackupJob::TStep::kMore:
        QTimer::singleShot(0, &context_, [this] { Drive(); });
        return;
      case TBackupJob::TStep::kWait:
        QTimer::singleShot(kGroupRetryMs, &context_, [this] { Drive(); });
        return;
      case TBackupJob::TStep::kDone:
        End("", true);
        return;
      case TBackupJob::TStep::kFailed:
        End(job_->Error(), false);
        return;
    }
  }

  void End(const std::string& why, bool done) {
    quiet_.reset();
    core::THandlerTurn turn;
    std::unique_ptr<TBackupJob> job = std::move(job_);
    if (!done) job->Abort(why);
    const std::string error = done ? std::string() : job->Error();
    if (done) {
      Log("Backup made : " + job->Folder());
      if (scheduled_) {
        for (const std::string& old : PruneBackups(target_, keep_)) Log("Old backup removed : " + old);
      }
    } else {
      Log("Backup failed : " + error);
      if (scheduled_) lastScheduledFailure_ = std::time(nullptr);
    }
    if (requester_) {
      requester_->OnGone = nullptr;
      requester_->Send(done ? "DONE\t" + job->Folder() : "ERROR\t" + error);
      requester_->Finish();
      requester_.reset();
    }
  }

  void CheckSchedule() {
    if (job_) return;
    std::string folder, time;
    int keep = 0;
    try {
      core::TIniFile ini(home_ + "/" + kSettingsFileName);
      folder = ini.ReadString("Backup", "Folder", "");
      time = ini.ReadString("Backup", "Time", "02:00");
      keep = ini.ReadInteger("Backup", "Keep", 0);
    } catch (const std::exception&) {
      return;
    }
    if (folder.empty()) return;
    int hh = -1, mm = -1;
    char rest = 0;
    if (std::sscanf(time.c_str(), "%d:%d%c", &hh, &mm, &rest) != 2 || hh < 0 || hh > 23 || mm < 0 || mm > 59) {
      if (!timeReported_) Log("Backup schedule ignored : [Backup] Time=" + time + " is not HH:MM");
      timeReported_ = true;
      return;
    }
    timeReported_ = false;
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&now, &tm);
    if (tm.tm_hour * 60 + tm.tm_min < hh * 60 + mm) return;
    if (lastScheduledFailure_ != 0 && now - lastScheduledFailure_ < kScheduleRetrySeconds) return;
    const std::string today = std::string(kBackupPrefix) + StampName(now).substr(0, 8) + "-";
    for (const std::string& made : FinishedBackups(folder)) {
      if (fs::path(made).filename().string().rfind(today, 0) == 0) return;
    }
    StartJob(AbsolutePath(folder), true, keep);
  }

  std::string home_, systemDir_;
  TLocalChannel channel_;
  QObject context_;  // owns the timers' calls: none runs after the services are gone
  QTimer scheduleTimer_;
  std::unique_ptr<TBackupJob> job_;
  std::unique_ptr<core::TQuietRequests> quiet_;  // asked for the freezing step
  int64_t quietSinceMs_ = 0;
  std::shared_ptr<TChannelPeer> requester_;
  bool scheduled_ = false;
  bool stepping_ = false;       // inside job_->Step()
  bool requesterGone_ = false;  // the asking client went away during a step
  int keep_ = 0;
  std::string target_;
  std::time_t lastScheduledFailure_ = 0;
  bool timeReported_ = false;
};

THomeServices::THomeServices(const std::string& home, const std::string& systemDir)
    : impl_(std::make_unique<TImpl>(home, systemDir)) {
  assert(QCoreApplication::instance() != nullptr);
  impl_->Start();
}

THomeServices::~THomeServices() = default;

std::time_t THomeServices::LastBackupTime() const { return ReadLastBackup(impl_->Home()).time; }

}  // namespace tallimo::app
