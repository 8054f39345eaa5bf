// The stop signals; see StopSignal.h.
#include "app/StopSignal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QSocketNotifier>

#include <cassert>
#include <csignal>

#include "app/Server.h"
#include "app/windows/MyMsgBox.h"
#include "net/Dispatcher.h"

namespace tallimo::app {

namespace {

int g_signalPipe[2] = {-1, -1};  // the signal handler writes, the event loop reads

void OnSignal(int) {
  net::RequestStop();  // no further frame runs; the loop ends at its next turn
  const char byte = 1;
  const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

TStopSignal::TStopSignal(bool windows) {
  assert(QCoreApplication::instance() != nullptr);
  assert(g_signalPipe[0] < 0);
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
    throw EStartupFailed("Tallimo cannot set up its signal handling");
  }
  notifier_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this, windows] {
    char byte;
    const ssize_t ignored = ::read(g_signalPipe[0], &byte, 1);
    (void)ignored;
    requested_ = true;  // also when it arrives while start-up lets events run
    if (windows) {
      TMyMsgBox::EndWaiting();  // a box on the screen must not hold the end, nor a file dialog
      if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()))
        dialog->reject();
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// The handlers stay installed and the socket pair open until the process ends: a signal that
// arrives while the program ends still only asks for the stop.
TStopSignal::~TStopSignal() = default;

}  // namespace tallimo::app
