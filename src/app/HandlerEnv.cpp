// The engine's environment in the server; see HandlerEnv.h.
#include "app/HandlerEnv.h"

#include "core/HandlerLock.h"

namespace tallimo::app {

namespace {

// Every checked call passes through here: it asserts that the calling thread holds the handler
// lock before it reaches the system environment. Close is the only call that skips this check.
dbf::TEnv& System() {
  core::AssertHandlerLockHeld();
  return dbf::SystemEnv();
}

}  // namespace

int THandlerEnv::Open(const std::string& path, int flags, int& fd) { return System().Open(path, flags, fd); }
void THandlerEnv::Close(int fd) { dbf::SystemEnv().Close(fd); }
int THandlerEnv::ShareLock(int fd, bool exclusive) { return System().ShareLock(fd, exclusive); }
int THandlerEnv::Read(int fd, uint64_t offset, void* buffer, size_t n, size_t& got) {
  return System().Read(fd, offset, buffer, n, got);
}
int THandlerEnv::Write(int fd, uint64_t offset, const void* buffer, size_t n, size_t& put) {
  return System().Write(fd, offset, buffer, n, put);
}
int THandlerEnv::Size(int fd, uint64_t& size) { return System().Size(fd, size); }
int THandlerEnv::Sync(int fd) { return System().Sync(fd); }
int THandlerEnv::Truncate(int fd, uint64_t length) { return System().Truncate(fd, length); }
int THandlerEnv::Rename(const std::string& from, const std::string& to) { return System().Rename(from, to); }
int THandlerEnv::Delete(const std::string& path) { return System().Delete(path); }
int THandlerEnv::SyncFolder(const std::string& folder) { return System().SyncFolder(folder); }
int THandlerEnv::LockRange(int fd, int type, uint64_t offset, uint64_t length) {
  return System().LockRange(fd, type, offset, length);
}
int THandlerEnv::Stat(const std::string& path, dbf::TEnvFileType& type) { return System().Stat(path, type); }
int THandlerEnv::ListFolder(const std::string& folder, std::vector<std::string>& names) {
  return System().ListFolder(folder, names);
}
int THandlerEnv::CurrentFolder(std::string& path) { return System().CurrentFolder(path); }

void THandlerEnv::SleepMs(int ms) {
  // The check comes before the lock is given up, so a caller of SleepMs must hold the handler lock
  // like any other caller.
  core::AssertHandlerLockHeld();
  core::TWithoutHandlerLock unlocked;  // the other requests run while this one waits
  // This calls SystemEnv directly rather than System() because the handler lock is released by
  // `unlocked` at this point, and System() would fail its assertion.
  dbf::SystemEnv().SleepMs(ms);
}

}  // namespace tallimo::app
