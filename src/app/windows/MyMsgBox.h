// The large-button message box of the server's screen: one window, created on first use and
// reused for every box. ShowMessageBox and AskYesNo come here once InstallMessageBox has run
// (with windows only; without them a box is logged and answered at once).
#pragma once

#include <QDialog>
#include <QString>

#include <string>

class QLabel;
class QPushButton;

namespace tallimo::app {

class TMyMsgBox : public QDialog {
  Q_OBJECT
 public:
  enum TModalResult { mrNone = 0, mrYes, mrNo, mrCancel };

  static constexpr int kClientWidth = 414;
  static constexpr int kClientHeight = 243;
  static constexpr int kButtonWidth = 130;
  static constexpr int kButtonHeight = 50;
  static constexpr int kButtonsAboveBottom = 60;  // the buttons' top edge, from the bottom
  static constexpr int kMaxText = 200;            // longer texts are cut and get "..."

  // The one box, created on first use (needs the application object).
  static TMyMsgBox* Instance();
  // Frees the box (at the end of the program, before the application object goes).
  static void FreeInstance();
  // The program is ending (a stop signal): the box shown is closed with Cancel, and later boxes
  // are answered at once (OK; No for a question) instead of waiting for a person.
  static void EndWaiting();

  // The box with "OK", or with "Yes" and "&No"; returns when it closes. While an earlier box
  // is still shown, waits for it (pending events run) and then reuses the window. Events keep
  // being handled while the box is shown.
  void ShowMessage(const std::string& text, const std::string& caption);
  bool AskYesNo(const std::string& text, const std::string& caption);

  // The text as the label shows it: cut to 200 characters plus "..." when longer.
  static QString LabelText(const QString& text);
  // Centred for fewer than three lines, otherwise left-aligned.
  static Qt::Alignment LabelAlignment(const QString& text);

  QLabel* MessageLabel() const { return label_; }
  QPushButton* YesButton() const { return yes_; }
  QPushButton* NoButton() const { return no_; }
  QPushButton* CancelButton() const { return cancel_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  TMyMsgBox();
  void Prepare(const std::string& text, const std::string& caption);
  int RunModal();
  void Finish(int result);

  QLabel* label_;
  QPushButton* yes_;
  QPushButton* no_;
  QPushButton* cancel_;
  int* pendingResult_ = nullptr;  // the result slot of the box now shown
  static bool ending_;
};

// Routes ShowMessageBox and AskYesNo to the box (RemoveMessageBox routes them back).
void InstallMessageBox();
void RemoveMessageBox();

// Windows-1252 bytes to a QString for display, CR LF as a line break.
QString AnsiToQString(const std::string& text);
// A QString typed by the operator to Windows-1252 bytes ("?" for what the code page lacks).
std::string QStringToAnsi(const QString& text);

}  // namespace tallimo::app
