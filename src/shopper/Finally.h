// TFinally: runs a cleanup when the scope ends, on every path out of it (return or exception).
#pragma once

#include <utility>

namespace tallimo::shopper {

template <class F>
class TFinally {
 public:
  explicit TFinally(F f) : f_(std::move(f)) {}
  ~TFinally() { f_(); }  // f must not throw
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

 private:
  F f_;
};

}  // namespace tallimo::shopper
