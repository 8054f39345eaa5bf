// The splash window of start-up: "Starting POS Server", a status label that shows the progress
// texts of start-up at once, and a progress bar that stays at zero. It exists only while the
// program starts.
#pragma once

#include <QFrame>

#include <string>

class QLabel;
class QProgressBar;

namespace tallimo::app {

class TSplashForm : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kWidth = 416;
  static constexpr int kHeight = 127;

  TSplashForm();

  // Shows the text in the status label and lets pending events run, so that it is painted now.
  void SetStatus(const std::string& text);
  // Shows the window in the middle of the screen and paints it at once.
  void ShowNow();

  QLabel* StatusLabel() const { return status_; }

 private:
  QLabel* status_;
  QProgressBar* progress_;
};

}  // namespace tallimo::app
