// The splash window; see Splash.h.
#include "app/windows/SplashForm.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include "app/windows/MyMsgBox.h"

namespace tallimo::app {

// The size is fixed to kWidth by kHeight so that ShowNow can centre the window from those
// constants before any layout pass.
TSplashForm::TSplashForm()
    : QFrame(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("SplashForm"));
  setFixedSize(kWidth, kHeight);
  setFrameStyle(QFrame::Box | QFrame::Raised);
  setLineWidth(2);

  auto* caption = new QLabel(QStringLiteral("Starting POS Server"), this);
  caption->setObjectName(QStringLiteral("lCaption"));
  QFont big = caption->font();
  big.setPixelSize(26);
  big.setBold(true);
  caption->setFont(big);
  caption->setAlignment(Qt::AlignCenter);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Raised);

  status_ = new QLabel(QStringLiteral("Loading..."), this);
  status_->setObjectName(QStringLiteral("lStatus"));
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 10);
  layout->addWidget(caption);
  layout->addWidget(line);
  layout->addWidget(status_);
  layout->addWidget(progress_);
}

void TSplashForm::ShowNow() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));
  }
  show();
  // repaint paints at once, and processEvents lets the window appear before the caller goes on
  // without returning to the event loop.
  repaint();
  QCoreApplication::processEvents();
}

void TSplashForm::SetStatus(const std::string& text) {
  status_->setText(AnsiToQString(text));
  // Without the repaint and processEvents, the label would only be painted the next time the event
  // loop runs, so intermediate status texts might never be seen.
  status_->repaint();
  QCoreApplication::processEvents();
}

}  // namespace tallimo::app
