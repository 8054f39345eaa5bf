// See ConsoleObserver.h.
#include "app/ConsoleObserver.h"

#include <iostream>

#include "core/TextHelpers.h"
#include "core/Windows1252.h"

namespace tallimo::app {

namespace {

void PrintLines(const char* prefix, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::cout << prefix << core::AnsiToUtf8(line) << '\n';
  std::cout.flush();
}

}  // namespace

void TConsoleObserver::ClientsChanged(const std::vector<std::string>& clients) {
  if (!verbose_) return;
  std::cout << "Clients (" << clients.size() << "):";
  for (const std::string& client : clients) std::cout << ' ' << client;
  std::cout << std::endl;
}

void TConsoleObserver::ShowRequest(const std::vector<std::string>& lines) {
  if (verbose_) PrintLines("> ", lines);
}

void TConsoleObserver::ShowReply(const std::vector<std::string>& lines) {
  if (verbose_) PrintLines("< ", lines);
}

void TConsoleObserver::ShowProgress(const std::string& text) {
  std::cout << core::AnsiToUtf8(text) << std::endl;
}

}  // namespace tallimo::app
