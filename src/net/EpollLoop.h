// A main loop that waits on an epoll set of its own (app/EpollDispatcher.h, the run without
// windows) may carry the transport's descriptors in that same set: one wait then serves both, and
// a request costs no second wait on a nested set. The transport finds it as the event dispatcher
// of its thread (QAbstractEventDispatcher::instance()).
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>

namespace tallimo::net {

class TEpollLoop {
 public:
  // Tags with this bit are the loop's own; every other tag in the set is the transport's.
  static constexpr uint64_t kOwnTag = uint64_t{1} << 63;
  // Called with the transport's ready events of one wait, before anything else of that turn of
  // the loop runs (so they are never stale).
  using TForeignHandler = std::function<void(const epoll_event* events, int count)>;

  virtual ~TEpollLoop() = default;
  virtual int EpollFd() const = 0;
  // Installs the handler (none: the transport's events are left in the set).
  virtual void SetForeignHandler(TForeignHandler handler) = 0;
};

}  // namespace tallimo::net
