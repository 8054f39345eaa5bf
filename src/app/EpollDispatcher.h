// The event dispatcher of the main thread in a run without windows: one epoll set for the socket
// notifiers and the transport's descriptors (net/EpollLoop.h), an eventfd for wake-ups, and the
// timers kept here. A request then costs the loop one epoll_wait, as in a plain epoll server,
// instead of a poll over every notifier's descriptor, a second wait on the transport's own set and
// the layers of a general-purpose main loop.
//
// Installed before the application object is made (QCoreApplication::setEventDispatcher); the
// threads Qt starts keep their own dispatchers. Nested loops are allowed (a handler may process
// events): a notifier whose readiness was found before a nested loop ran is looked at again before
// it is told, so it is never told of bytes a nested loop has taken meanwhile.
#pragma once

#include <QAbstractEventDispatcher>

#include "net/EpollLoop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

class QSocketNotifier;

namespace tallimo::app {

class TEpollDispatcher : public QAbstractEventDispatcher, public net::TEpollLoop {
 public:
  TEpollDispatcher();
  ~TEpollDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;
  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int timerId) override;
  void wakeUp() override;
  void interrupt() override;

  // False when the epoll set or the eventfd could not be made (then it must not be installed).
  bool Valid() const { return epollFd_ >= 0 && wakeFd_ >= 0; }

  // The transport's descriptors share the set (net/EpollLoop.h).
  int EpollFd() const override { return epollFd_; }
  void SetForeignHandler(TForeignHandler handler) override { foreign_ = std::move(handler); }

 private:
  using TClock = std::chrono::steady_clock;
  struct TTimer {
    qint64 interval = 0;  // milliseconds
    Qt::TimerType type = Qt::CoarseTimer;
    QObject* object = nullptr;
    TClock::time_point due;
    bool inEvent = false;  // its event is being delivered: not again from a nested loop
  };
  // The notifiers of one descriptor, by kind (QSocketNotifier::Type: read, write, exception).
  struct TWatch {
    QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};
    uint32_t events = 0;  // as registered in the epoll set
    bool alwaysReady = false;  // epoll refused it (a regular file): told at every turn
  };

  void UpdateWatch(int fd);
  // Milliseconds until the next timer is due (-1: none; 0: one is due).
  int TimerWait(TClock::time_point now) const;
  // Delivers the events of the timers that are due; true when any was.
  bool ActivateTimers();
  // Tells the notifiers of fd that are ready by revents; recheck: a nested loop ran since
  // revents were read, so readiness is read again first.
  bool ActivateNotifiers(int fd, uint32_t revents, bool recheck);

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> wakeUps_{false};
  std::atomic<bool> interrupt_{false};
  TForeignHandler foreign_;
  std::map<int, TWatch> watches_;
  int alwaysReady_ = 0;  // watches told at every turn
  std::map<int, TTimer> timers_;
  uint64_t loops_ = 0;  // processEvents calls so far (a nested one changes it)
};

}  // namespace tallimo::app
