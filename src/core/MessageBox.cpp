// The message box; see MessageBox.h.
#include "core/MessageBox.h"

#include "core/ConsoleOut.h"
#include "core/StatusLog.h"
#include "core/TextHelpers.h"
#include "core/Windows1252.h"

namespace tallimo::core {

namespace {

TShowMessageHook& ShowHook() {
  static TShowMessageHook hook;
  return hook;
}

TAskYesNoHook& AskHook() {
  static TAskYesNoHook hook;
  return hook;
}

// Without windows a box goes to the status log (when it can) and to standard error.
void WriteBoxText(const std::string& text, const std::string& caption) {
  try {
    StatusLog(caption + " : " + text);
  } catch (const std::exception&) {
    // no status log yet; standard error still has it
  }
  ConsoleWrite(TConsoleStream::kErr, AnsiToUtf8(caption) + ": " + AnsiToUtf8(text) + "\n");
}

}  // namespace

void SetMessageBoxHooks(TShowMessageHook show, TAskYesNoHook ask) {
  ShowHook() = std::move(show);
  AskHook() = std::move(ask);
}

void ShowMessageBox(const std::string& text, const std::string& caption) {
  if (ShowHook()) {
    ShowHook()(text, caption);
    return;
  }
  WriteBoxText(text, caption);
}

bool AskYesNo(const std::string& text, const std::string& caption) {
  if (AskHook()) return AskHook()(text, caption);
  WriteBoxText(text + " [answered No]", caption);
  return false;
}

}  // namespace tallimo::core
