// The stop and reload signals; see StopSignal.h.
#include "app/StopSignal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cassert>
#include <csignal>

#include "app/Server.h"
#include "net/Dispatcher.h"

namespace tallimo::app {

namespace {

int g_signalPipe[2] = {-1, -1};  // the signal handler writes, the event loop reads

constexpr char kStopByte = 1;
constexpr char kReloadByte = 2;

void OnSignal(int sig) {
  const char byte = sig == SIGHUP ? kReloadByte : kStopByte;
  if (byte == kStopByte) net::RequestStop();  // no further frame runs; the loop ends at its next turn
  const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

TStopSignal::TStopSignal(std::function<void()> endModalWaits)
    : endModalWaits_(std::move(endModalWaits)) {
  assert(QCoreApplication::instance() != nullptr);
  assert(g_signalPipe[0] < 0);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
    throw EStartupFailed("Tallimo cannot set up its signal handling");
  }
  notifier_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
    char byte;
    if (::read(g_signalPipe[0], &byte, 1) != 1) return;
    if (byte == kReloadByte) {
      if (reload_ && !requested_) reload_();
      return;
    }
    requested_ = true;  // also when it arrives while start-up lets events run
    if (endModalWaits_) endModalWaits_();
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// The handlers stay installed and the socket pair open until the process ends: a signal that
// arrives while the program ends still only asks for the stop.
TStopSignal::~TStopSignal() = default;

}  // namespace tallimo::app
