// The main thread's event dispatcher without windows; see EpollDispatcher.h.
#include "app/EpollDispatcher.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tallimo::app {

namespace {

constexpr int kEventsPerWait = 64;
// The eventfd's tag; a notifier's descriptor is tagged with itself and kOwnTag; every other tag
// is the transport's.
constexpr uint64_t kWakeTag = ~uint64_t{0};
constexpr uint64_t kOwnTag = net::TEpollLoop::kOwnTag;

// The epoll events wanted for the notifiers of one descriptor.
uint32_t WantedEvents(const QSocketNotifier* const notifiers[3]) {
  uint32_t events = 0;
  if (notifiers[QSocketNotifier::Read] != nullptr) events |= EPOLLIN;
  if (notifiers[QSocketNotifier::Write] != nullptr) events |= EPOLLOUT;
  if (notifiers[QSocketNotifier::Exception] != nullptr) events |= EPOLLPRI;
  return events;
}

}  // namespace

TEpollDispatcher::TEpollDispatcher() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) return;
  epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

TEpollDispatcher::~TEpollDispatcher() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

bool TEpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  const uint64_t loop = ++loops_;
  interrupt_.store(false);
  emit awake();
  // Posted events first; one posted meanwhile wakes the wait below (QCoreApplication::postEvent
  // calls wakeUp).
  QCoreApplication::sendPostedEvents();
  if (interrupt_.exchange(false)) return false;

  const bool withTimers = (flags & QEventLoop::X11ExcludeTimers) == 0;
  const bool withNotifiers = (flags & QEventLoop::ExcludeSocketNotifiers) == 0;
  const bool alwaysReady = alwaysReady_ > 0;
  int wait = 0;
  if ((flags & QEventLoop::WaitForMoreEvents) != 0 && !(withNotifiers && alwaysReady)) {
    wait = withTimers ? TimerWait(TClock::now()) : -1;
    if (wait != 0) emit aboutToBlock();
  }
  epoll_event events[kEventsPerWait];
  int n;
  do {
    n = ::epoll_wait(epollFd_, events, kEventsPerWait, wait);
  } while (n < 0 && errno == EINTR && wait < 0);
  if (n < 0) n = 0;
  if (wait != 0) emit awake();

  bool any = false;
  // The transport's events first, while nothing has run since the wait; the loop's own after.
  int foreign = 0;
  for (int i = 0; i < n; ++i) {
    if ((events[i].data.u64 & kOwnTag) == 0) {
      std::swap(events[i], events[foreign]);
      ++foreign;
    }
  }
  for (int i = foreign; i < n; ++i) {
    if (events[i].data.u64 != kWakeTag) continue;
    uint64_t count = 0;
    const ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
    (void)ignored;
    wakeUps_.store(false);
    any = true;
  }
  if (foreign > 0 && foreign_ && withNotifiers) {
    const TForeignHandler handler = foreign_;  // it may be replaced meanwhile
    handler(events, foreign);
    any = true;
  }
  if (withNotifiers) {
    for (int i = foreign; i < n; ++i) {
      if (events[i].data.u64 == kWakeTag) continue;
      // A nested loop run by the transport, a notifier or a timer may have taken what was ready.
      const bool recheck = loops_ != loop;
      const int fd = static_cast<int>(events[i].data.u64 & ~kOwnTag);
      if (ActivateNotifiers(fd, events[i].events, recheck)) any = true;
    }
  }
  if (withNotifiers && alwaysReady) {
    std::vector<std::pair<int, uint32_t>> ready;
    for (const auto& [fd, watch] : watches_) {
      if (watch.alwaysReady) ready.emplace_back(fd, watch.events);
    }
    for (const auto& [fd, wanted] : ready) any = ActivateNotifiers(fd, wanted, false) || any;
  }
  if (withTimers && ActivateTimers()) any = true;
  return any;
}

bool TEpollDispatcher::ActivateNotifiers(int fd, uint32_t revents, bool recheck) {
  if (recheck) {
    pollfd p {};
    p.fd = fd;
    p.events = POLLIN | POLLOUT | POLLPRI;
    if (::poll(&p, 1, 0) <= 0) return false;
    revents = 0;
    if ((p.revents & POLLIN) != 0) revents |= EPOLLIN;
    if ((p.revents & POLLOUT) != 0) revents |= EPOLLOUT;
    if ((p.revents & POLLPRI) != 0) revents |= EPOLLPRI;
    if ((p.revents & POLLERR) != 0) revents |= EPOLLERR;
    if ((p.revents & POLLHUP) != 0) revents |= EPOLLHUP;
  }
  const bool failed = (revents & (EPOLLERR | EPOLLHUP)) != 0;
  const bool ready[3] = {
      (revents & EPOLLIN) != 0 || failed,   // read
      (revents & EPOLLOUT) != 0 || failed,  // write
      (revents & EPOLLPRI) != 0,            // exception
  };
  bool any = false;
  for (int type = 0; type < 3; ++type) {
    if (!ready[type]) continue;
    // Looked up again each time: the one told before may have removed or replaced the others.
    auto it = watches_.find(fd);
    if (it == watches_.end()) break;
    QSocketNotifier* notifier = it->second.notifiers[type];
    if (notifier == nullptr) continue;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &event);
    any = true;
  }
  return any;
}

void TEpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  const int fd = static_cast<int>(notifier->socket());
  const int type = static_cast<int>(notifier->type());
  if (fd < 0 || type < 0 || type > 2) return;
  watches_[fd].notifiers[type] = notifier;
  UpdateWatch(fd);
}

void TEpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  const int fd = static_cast<int>(notifier->socket());
  const int type = static_cast<int>(notifier->type());
  auto it = watches_.find(fd);
  if (it == watches_.end() || type < 0 || type > 2 || it->second.notifiers[type] != notifier) return;
  it->second.notifiers[type] = nullptr;
  UpdateWatch(fd);
}

void TEpollDispatcher::UpdateWatch(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  TWatch& watch = it->second;
  const uint32_t wanted = WantedEvents(watch.notifiers);
  if (wanted == watch.events) return;
  if (wanted == 0) {
    // The descriptor may be closed already (then it has left the set by itself).
    if (watch.alwaysReady) --alwaysReady_;
    else ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(it);
    return;
  }
  const uint32_t had = watch.events;
  watch.events = wanted;
  if (watch.alwaysReady) return;
  epoll_event ev {};
  ev.events = wanted;
  ev.data.u64 = static_cast<uint64_t>(fd) | kOwnTag;
  // ADD for a new descriptor, MOD for one in the set; each falls back to the other for a number
  // closed and opened again meanwhile.
  const int first = had == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epollFd_, first, fd, &ev) == 0) return;
  if (errno == EEXIST || errno == ENOENT) {
    const int second = first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epollFd_, second, fd, &ev) == 0) return;
  }
  if (errno == EPERM) {  // a descriptor epoll does not take (a regular file) is always ready
    watch.alwaysReady = true;
    ++alwaysReady_;
  }
}

void TEpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                     QObject* object) {
  TTimer& timer = timers_[timerId];
  timer.interval = std::max<qint64>(interval, 0);
  timer.type = timerType;
  timer.object = object;
  timer.due = TClock::now() + std::chrono::milliseconds(timer.interval);
  timer.inEvent = false;
}

bool TEpollDispatcher::unregisterTimer(int timerId) { return timers_.erase(timerId) != 0; }

bool TEpollDispatcher::unregisterTimers(QObject* object) {
  bool any = false;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.object == object) {
      it = timers_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

QList<QAbstractEventDispatcher::TimerInfo> TEpollDispatcher::registeredTimers(QObject* object) const {
  QList<TimerInfo> list;
  for (const auto& [id, timer] : timers_) {
    if (timer.object == object) list.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
  }
  return list;
}

int TEpollDispatcher::remainingTime(int timerId) {
  auto it = timers_.find(timerId);
  if (it == timers_.end()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second.due - TClock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

int TEpollDispatcher::TimerWait(TClock::time_point now) const {
  int64_t wait = -1;
  for (const auto& [id, timer] : timers_) {
    if (timer.inEvent) continue;
    const int64_t left =
        std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(timer.due - now).count(), 0);
    if (wait < 0 || left < wait) wait = left;
    if (wait == 0) break;
  }
  return static_cast<int>(std::min<int64_t>(wait, 24 * 3600 * 1000));
}

bool TEpollDispatcher::ActivateTimers() {
  if (timers_.empty()) return false;
  const TClock::time_point now = TClock::now();
  std::vector<int> due;
  for (const auto& [id, timer] : timers_) {
    if (!timer.inEvent && timer.due <= now) due.push_back(id);
  }
  for (const int id : due) {
    // Looked up again each time: an earlier timer's event may have stopped or restarted it.
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.inEvent || it->second.due > now) continue;
    TTimer& timer = it->second;
    // The next time from the one it was due at, so that it keeps its rhythm; never in the past.
    timer.due += std::chrono::milliseconds(timer.interval);
    if (timer.due <= now) timer.due = now + std::chrono::milliseconds(timer.interval);
    timer.inEvent = true;
    QObject* const object = timer.object;
    QTimerEvent event(id);
    QCoreApplication::sendEvent(object, &event);
    it = timers_.find(id);
    if (it != timers_.end()) it->second.inEvent = false;
  }
  return !due.empty();
}

void TEpollDispatcher::wakeUp() {
  if (wakeUps_.exchange(true)) return;  // one is on its way
  const uint64_t one = 1;
  const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void TEpollDispatcher::interrupt() {
  interrupt_.store(true);
  wakeUp();
}

}  // namespace tallimo::app
