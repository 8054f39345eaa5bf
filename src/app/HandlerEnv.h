// The table engine's environment in the server: the system's calls, each checked to come from a
// thread that holds the handler lock (core/HandlerLock.h), and the sleep between two attempts at
// a byte-range lock made with the handler lock given up, so that the other requests go on while
// one waits for a lock another program holds. The engine itself knows nothing of threads.
#pragma once

#include "dbf/Env.h"

namespace tallimo::app {

class THandlerEnv : public dbf::TEnv {
 public:
  int Open(const std::string& path, int flags, int& fd) override;
  void Close(int fd) override;  // also at exit, from any thread: not checked
  int ShareLock(int fd, bool exclusive) override;
  int Read(int fd, uint64_t offset, void* buffer, size_t n, size_t& got) override;
  int Write(int fd, uint64_t offset, const void* buffer, size_t n, size_t& put) override;
  int Size(int fd, uint64_t& size) override;
  int Sync(int fd) override;
  int Truncate(int fd, uint64_t length) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Delete(const std::string& path) override;
  int SyncFolder(const std::string& folder) override;
  int LockRange(int fd, int type, uint64_t offset, uint64_t length) override;
  int Stat(const std::string& path, dbf::TEnvFileType& type) override;
  int ListFolder(const std::string& folder, std::vector<std::string>& names) override;
  int CurrentFolder(std::string& path) override;
  void SleepMs(int ms) override;
};

// Installs a THandlerEnv for its life.
class TScopedHandlerEnv {
 public:
  TScopedHandlerEnv() : scoped_(env_) {}

 private:
  THandlerEnv env_;
  dbf::TScopedEnv scoped_;
};

}  // namespace tallimo::app
