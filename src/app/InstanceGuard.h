// The single-instance guard: at most one server per machine and per home folder. Each is an
// exclusive flock, held until the process ends: on the lock file "Qor_Vendra_Shopper" in the
// runtime folder ($XDG_RUNTIME_DIR, else /tmp), and on the home folder itself. A server that is
// just ending releases them when its process goes, so a new start waits a little for them.
#pragma once

#include <string>

namespace tallimo::app {

inline constexpr const char* kInstanceLockName = "Qor_Vendra_Shopper";
inline constexpr int kInstanceWaitMs = 200;

class TInstanceGuard {
 public:
  enum class TResult {
    kOwned,    // this process now holds both locks
    kRunning,  // another instance holds one of them (after waiting waitMs)
    kFailed,   // a lock could not be opened (error tells which and why)
  };

  TInstanceGuard() = default;
  ~TInstanceGuard();  // releases what it holds
  TInstanceGuard(const TInstanceGuard&) = delete;
  TInstanceGuard& operator=(const TInstanceGuard&) = delete;

  TResult Acquire(const std::string& runtimeDir, const std::string& homeDir,
                  int waitMs = kInstanceWaitMs);
  const std::string& Error() const { return error_; }

  // $XDG_RUNTIME_DIR when set and not empty, else "/tmp".
  static std::string RuntimeDir();

 private:
  void Release();
  int runtimeFd_ = -1;
  int homeFd_ = -1;
  std::string error_;
};

}  // namespace tallimo::app
