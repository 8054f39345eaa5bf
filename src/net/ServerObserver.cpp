// The installed server observer; see ServerObserver.h.
#include "net/ServerObserver.h"

#include <atomic>

#include "net/EventThread.h"

namespace tallimo::net {

namespace {

std::atomic<TServerObserver*> g_observer{nullptr};

// What a handler's thread shows goes to the event thread, in order, to the observer installed
// when it gets there.
class TPostingObserver : public TServerObserver {
 public:
  void ClientsChanged(const std::vector<std::string>& clients) override {
    PostToEventThread([clients] {
      if (TServerObserver* o = g_observer.load()) o->ClientsChanged(clients);
    });
  }
  void ShowRequest(const std::vector<std::string>& lines) override {
    PostToEventThread([lines] {
      if (TServerObserver* o = g_observer.load()) o->ShowRequest(lines);
    });
  }
  void ShowReply(const std::vector<std::string>& lines) override {
    PostToEventThread([lines] {
      if (TServerObserver* o = g_observer.load()) o->ShowReply(lines);
    });
  }
  void ShowProgress(const std::string& text) override {
    PostToEventThread([text] {
      if (TServerObserver* o = g_observer.load()) o->ShowProgress(text);
    });
  }
};

TPostingObserver g_posting;

}  // namespace

TServerObserver* ServerObserver() {
  TServerObserver* observer = g_observer.load();
  if (observer == nullptr || OnEventThread()) return observer;
  return &g_posting;
}

void SetServerObserver(TServerObserver* observer) { g_observer.store(observer); }

}  // namespace tallimo::net
