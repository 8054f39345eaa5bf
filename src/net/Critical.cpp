// TCritical; see Critical.h.
#include "net/Critical.h"

#include <algorithm>
#include <thread>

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

bool TCritical::TryLock(const std::string& names) {
  const std::vector<std::string> list = SplitNames(names);
  std::lock_guard<std::mutex> hold(guard_);
  for (const std::string& name : list) {
    for (const std::string& held : held_) {
      if (core::SameText(name, held)) return false;
    }
  }
  held_.insert(held_.end(), list.begin(), list.end());
  return true;
}

void TCritical::Lock(const std::string& names) {
  while (!TryLock(names)) std::this_thread::yield();
}

void TCritical::Unlock(const std::string& names) {
  const std::vector<std::string> list = SplitNames(names);
  std::lock_guard<std::mutex> hold(guard_);
  for (const std::string& name : list) {
    auto it = std::find_if(held_.begin(), held_.end(),
                           [&](const std::string& held) { return core::SameText(name, held); });
    if (it != held_.end()) held_.erase(it);
  }
}

std::vector<std::string> TCritical::Held() const {
  std::lock_guard<std::mutex> hold(guard_);
  return held_;
}

}  // namespace tallimo::net
