// The message box; see MyMsgBox.h.
#include "app/windows/MyMsgBox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include "core/HandlerLock.h"
#include "core/MessageBox.h"
#include "core/Windows1252.h"
#include "net/Dispatcher.h"
#include "net/EventThread.h"

namespace tallimo::app {

namespace {

TMyMsgBox* g_box = nullptr;

QFont Tahoma(int pixels, bool bold = false) {
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

}  // namespace

QString AnsiToQString(const std::string& text) {
  QString out;
  out.reserve(static_cast<qsizetype>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += QLatin1Char('\n');
    } else {
      out += QChar(static_cast<char16_t>(core::Cp1252ToUnicode(b)));
    }
  }
  return out;
}

std::string QStringToAnsi(const QString& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.size()));
  for (QChar ch : text) {
    const int byte = core::UnicodeToCp1252(ch.unicode());
    out += byte < 0 ? '?' : static_cast<char>(byte);
  }
  return out;
}

bool TMyMsgBox::ending_ = false;

void TMyMsgBox::EndWaiting() {
  ending_ = true;
  if (g_box != nullptr && g_box->isVisible()) g_box->Finish(mrCancel);
}

TMyMsgBox* TMyMsgBox::Instance() {
  if (g_box == nullptr) g_box = new TMyMsgBox();
  return g_box;
}

void TMyMsgBox::FreeInstance() {
  delete g_box;
  g_box = nullptr;
}

TMyMsgBox::TMyMsgBox()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("MyMsgBox"));
  setFixedSize(kClientWidth, kClientHeight);
  setFont(Tahoma(17));
  setFocusPolicy(Qt::StrongFocus);

  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("lMessage"));
  label_->setGeometry(12, 12, 391, 145);
  label_->setFont(Tahoma(19));
  label_->setWordWrap(true);
  label_->setTextFormat(Qt::PlainText);

  auto makeButton = [this](const QString& name, const QString& text, QStyle::StandardPixmap icon) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(name);
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    button->setFixedSize(kButtonWidth, kButtonHeight);
    if (icon != QStyle::SP_CustomBase) button->setIcon(style()->standardIcon(icon));
    button->hide();
    return button;
  };
  // Right to left: "Yes" (the default), "&No", "Cancel".
  const int top = kClientHeight - kButtonsAboveBottom;
  yes_ = makeButton(QStringLiteral("bYes"), QStringLiteral("Yes"), QStyle::SP_DialogYesButton);
  no_ = makeButton(QStringLiteral("bNo"), QStringLiteral("&No"), QStyle::SP_DialogNoButton);
  cancel_ = makeButton(QStringLiteral("bCancel"), QStringLiteral("Cancel"), QStyle::SP_CustomBase);
  yes_->move(kClientWidth - 8 - kButtonWidth, top);
  no_->move((kClientWidth - kButtonWidth) / 2, top);
  cancel_->move(8, top);
  connect(yes_, &QPushButton::clicked, this, [this] { Finish(mrYes); });
  connect(no_, &QPushButton::clicked, this, [this] { Finish(mrNo); });
  connect(cancel_, &QPushButton::clicked, this, [this] { Finish(mrCancel); });
}

QString TMyMsgBox::LabelText(const QString& text) {
  if (text.size() <= kMaxText) return text;
  return text.left(kMaxText) + QStringLiteral("...");
}

Qt::Alignment TMyMsgBox::LabelAlignment(const QString& text) {
  const qsizetype lines = text.isEmpty() ? 0 : text.count(QLatin1Char('\n')) + 1;
  return Qt::AlignVCenter | (lines < 3 ? Qt::AlignHCenter : Qt::AlignLeft);
}

void TMyMsgBox::Prepare(const std::string& text, const std::string& caption) {
  // An earlier box still shown: let events run until it has closed, then reuse the window.
  while (isVisible()) {
    if (windowFlags() & Qt::WindowStaysOnTopHint) {
      Finish(mrCancel);
      break;
    }
    QEventLoop wait;
    connect(this, &QDialog::finished, &wait, &QEventLoop::quit);
    wait.exec();
  }
  setWindowFlag(Qt::WindowStaysOnTopHint, false);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
  }
  setWindowTitle(AnsiToQString(caption));
  for (QPushButton* b : {yes_, no_, cancel_}) b->hide();
  const QString shown = LabelText(AnsiToQString(text));
  label_->setText(shown);
  label_->setAlignment(LabelAlignment(shown));
}

int TMyMsgBox::RunModal() {
  // Each call waits for its own result: a box asked for while this one is shown (by a request
  // served meanwhile) waits in Prepare until this one is answered, then reuses the window.
  if (ending_) return mrCancel;
  int result = mrNone;
  pendingResult_ = &result;
  setWindowModality(Qt::ApplicationModal);
  show();
  raise();
  activateWindow();
  setFocus();  // no button has the focus
  QEventLoop loop;
  connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
  while (result == mrNone) loop.exec();
  return result;
}

void TMyMsgBox::Finish(int result) {
  if (pendingResult_ != nullptr) {
    *pendingResult_ = result;
    pendingResult_ = nullptr;
  }
  hide();
  emit finished(result);
}

void TMyMsgBox::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (yes_->isVisible()) Finish(mrYes);
      return;
    case Qt::Key_Escape:
      // With "&No" hidden Escape chooses the one button; otherwise the question stays open.
      if (!no_->isVisible() && yes_->isVisible()) Finish(mrYes);
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void TMyMsgBox::closeEvent(QCloseEvent* event) {
  // The title bar has no close button; a close from elsewhere counts as Cancel.
  event->ignore();
  if (isVisible()) Finish(mrCancel);
}

void TMyMsgBox::ShowMessage(const std::string& text, const std::string& caption) {
  Prepare(text, caption);
  yes_->setText(QStringLiteral("OK"));
  yes_->setEnabled(true);
  yes_->show();
  RunModal();
}

bool TMyMsgBox::AskYesNo(const std::string& text, const std::string& caption) {
  Prepare(text, caption);
  yes_->setText(QStringLiteral("Yes"));
  yes_->setEnabled(true);
  yes_->show();
  no_->show();
  return RunModal() == mrYes;
}

void InstallMessageBox() {
  // A box is shown on the event thread, also when a handler's thread asks for it, and the handler
  // lock is given up while it is on the screen: the requests go on meanwhile, as they did when
  // the box ran its own event loop on the one thread. Once a stop is asked, a box asked for from
  // another thread is answered at once (OK; No), so that it never holds the end.
  core::SetMessageBoxHooks(
      [](const std::string& text, const std::string& caption) {
        core::TWithoutHandlerLock unlocked;
        const bool away = !net::OnEventThread();
        net::RunOnEventThread([&] {
          if (away && net::StopRequested()) return;
          TMyMsgBox::Instance()->ShowMessage(text, caption);
        });
      },
      [](const std::string& text, const std::string& caption) {
        core::TWithoutHandlerLock unlocked;
        const bool away = !net::OnEventThread();
        bool yes = false;
        net::RunOnEventThread([&] {
          if (away && net::StopRequested()) return;
          yes = TMyMsgBox::Instance()->AskYesNo(text, caption);
        });
        return yes;
      });
}

void RemoveMessageBox() {
  core::SetMessageBoxHooks(nullptr, nullptr);
  TMyMsgBox::FreeInstance();
}

}  // namespace tallimo::app
