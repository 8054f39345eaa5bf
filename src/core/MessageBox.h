// The message box of the program.
#pragma once

#include <functional>
#include <string>

namespace tallimo::core {

// Without windows (the default) a box is written to the status log and standard error and
// answered at once: OK, and No for a yes/no question. A window layer may install its own.
using TShowMessageHook = std::function<void(const std::string& text, const std::string& caption)>;
using TAskYesNoHook = std::function<bool(const std::string& text, const std::string& caption)>;
void SetMessageBoxHooks(TShowMessageHook show, TAskYesNoHook ask);
void ShowMessageBox(const std::string& text, const std::string& caption);
bool AskYesNo(const std::string& text, const std::string& caption);

}  // namespace tallimo::core
