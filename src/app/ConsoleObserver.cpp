// See ConsoleObserver.h.
#include "app/ConsoleObserver.h"

#include "core/ConsoleOut.h"
#include "core/TextHelpers.h"
#include "core/Windows1252.h"

namespace tallimo::app {

namespace {

// Writes the server's console output: progress texts always, and the client list, requests and
// replies only while verbose_ is set. Request and reply lines are converted to UTF-8 and prefixed
// "> " or "< ", and each call writes one built string with a single ConsoleWrite.
void PrintLines(const char* prefix, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += prefix + core::AnsiToUtf8(line) + '\n';
  core::ConsoleWrite(core::TConsoleStream::kOut, text);
}

}  // namespace

void TConsoleObserver::ClientsChanged(const std::vector<std::string>& clients) {
  if (!verbose_) return;
  // With two clients this gives "Clients (2): A B"; names go out unconverted.
  std::string text = "Clients (" + std::to_string(clients.size()) + "):";
  for (const std::string& client : clients) text += ' ' + client;
  core::ConsoleWrite(core::TConsoleStream::kOut, text + '\n');
}

void TConsoleObserver::ShowRequest(const std::vector<std::string>& lines) {
  if (verbose_) PrintLines("> ", lines);
}

void TConsoleObserver::ShowReply(const std::vector<std::string>& lines) {
  if (verbose_) PrintLines("< ", lines);
}

void TConsoleObserver::ShowProgress(const std::string& text) {
  core::ConsoleWrite(core::TConsoleStream::kOut, core::AnsiToUtf8(text) + '\n');
}

}  // namespace tallimo::app
