// TCritical; see Critical.h.
#include "net/Critical.h"

#include <algorithm>
#include <cassert>

#include "core/HandlerLock.h"
#include "core/TextHelpers.h"
#include "net/AwkParser.h"

namespace tallimo::net {

namespace {

std::vector<std::string> SplitNames(const std::string& names) {
  TAwkParser parser(core::kFieldSep, names);
  std::vector<std::string> list;
  for (int i = 1; i <= parser.FieldCount(); ++i) list.push_back(parser.Field(i));
  return list;
}

}  // namespace

bool TCritical::TakeLocked(const std::vector<std::string>& list, std::thread::id owner) {
  for (const std::string& name : list) {
    for (const THeld& held : held_) {
      if (core::SameText(name, held.name)) return false;
    }
  }
  for (const std::string& name : list) held_.push_back({name, owner});
  return true;
}

bool TCritical::TryLock(const std::string& names) {
  const std::vector<std::string> list = SplitNames(names);
  std::lock_guard<std::mutex> hold(guard_);
  return TakeLocked(list, std::this_thread::get_id());
}

void TCritical::Lock(const std::string& names) {
  const std::vector<std::string> list = SplitNames(names);
  std::unique_lock<std::mutex> hold(guard_);
#ifndef NDEBUG
  for (const std::string& name : list) {
    for (const THeld& held : held_) {
      // A name of its own: it would wait for itself for ever.
      assert(!(held.owner == std::this_thread::get_id() && core::SameText(name, held.name)));
    }
  }
#endif
  const std::thread::id self = std::this_thread::get_id();
  if (TakeLocked(list, self)) return;
  // In the queue before guard_ is left: an Unlock from now on hands the names over in turn.
  TWaiter waiter;
  waiter.list = list;
  waiter.owner = self;
  waiters_.push_back(&waiter);
  hold.unlock();
  // The holder may be waiting itself (for the database, a byte-range lock): it runs on once the
  // handler lock is free. The handler lock is taken again after guard_ is left.
  core::TWithoutHandlerLock unlocked;
  std::unique_lock<std::mutex> wait(guard_);
  waiter.cv.wait(wait, [&] { return waiter.granted; });
  wait.unlock();
}

void TCritical::Unlock(const std::string& names) {
  const std::vector<std::string> list = SplitNames(names);
  std::lock_guard<std::mutex> hold(guard_);
  bool released = false;
  for (const std::string& name : list) {
    auto it = std::find_if(held_.begin(), held_.end(),
                           [&](const THeld& held) { return core::SameText(name, held.name); });
    if (it != held_.end()) {
      held_.erase(it);
      released = true;
    }
  }
  if (!released) return;
  // The waiters whose lists are free now, first come first: each takes its list here and is
  // woken holding it. Woken under guard_: a waiter leaves (and its object goes) only after it.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    TWaiter& w = **it;
    if (!TakeLocked(w.list, w.owner)) {
      ++it;
      continue;
    }
    w.granted = true;
    w.cv.notify_one();
    it = waiters_.erase(it);
  }
}

int TCritical::Waiting() const {
  std::lock_guard<std::mutex> hold(guard_);
  return static_cast<int>(waiters_.size());
}

std::vector<std::string> TCritical::Held() const {
  std::lock_guard<std::mutex> hold(guard_);
  std::vector<std::string> names;
  for (const THeld& held : held_) names.push_back(held.name);
  return names;
}

}  // namespace tallimo::net
