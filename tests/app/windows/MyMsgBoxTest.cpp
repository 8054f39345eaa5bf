// The message box: text cut and alignment, the window's layout, Enter and Escape, and a second
// box asked for while the first is shown.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

#include "app/windows/MyMsgBox.h"
#include "app/windows/WindowTestUtil.h"
#include "core/MessageBox.h"

using namespace tallimo::app;
using namespace tallimo::app::test;

namespace {

// Runs f once the box (about to be shown by the caller) runs its modal wait.
void WhenShown(std::function<void()> f) { QTimer::singleShot(0, std::move(f)); }

TEST(MyMsgBoxText, CutTo200CharactersAndAlignedByLineCount) {
  struct TCase {
    QString text;
    QString shown;
    Qt::Alignment horizontal;
  };
  const QString a200(200, QLatin1Char('a'));
  const TCase cases[] = {
      {QString(250, QLatin1Char('a')), a200 + QStringLiteral("..."), Qt::AlignHCenter},
      {a200, a200, Qt::AlignHCenter},
      {QStringLiteral("one line"), QStringLiteral("one line"), Qt::AlignHCenter},
      {QStringLiteral("one\ntwo"), QStringLiteral("one\ntwo"), Qt::AlignHCenter},
      {QStringLiteral("1\n2\n3"), QStringLiteral("1\n2\n3"), Qt::AlignLeft},
      {QStringLiteral("1\n2\n3\n4\n5"), QStringLiteral("1\n2\n3\n4\n5"), Qt::AlignLeft},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text.left(20).toStdString());
    EXPECT_EQ(TMyMsgBox::LabelText(c.text), c.shown);
    EXPECT_EQ(TMyMsgBox::LabelAlignment(c.shown), c.horizontal | Qt::AlignVCenter);
  }
  // CR LF of the program's texts is one line break.
  EXPECT_EQ(AnsiToQString("a\r\nb\xA6\x80"), QStringLiteral("a\nb\u00A6\u20AC"));
  EXPECT_EQ(QStringToAnsi(QStringLiteral("b\u00A6\u20AC\u4E00")), "b\xA6\x80?");
}

TEST(MyMsgBoxWindow, MessageBoxShowsOkCentredAndEscapeOrEnterClosesIt) {
  TMyMsgBox* box = TMyMsgBox::Instance();
  EXPECT_EQ(box, TMyMsgBox::Instance());  // one window, reused
  bool checked = false;
  WhenShown([&] {
    checked = true;
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Program Failure"));
    EXPECT_EQ(box->size(), QSize(414, 243));
    EXPECT_EQ(box->font().pixelSize(), 17);
    EXPECT_EQ(box->MessageLabel()->font().pixelSize(), 19);
    EXPECT_EQ(box->MessageLabel()->size(), QSize(391, 145));
    EXPECT_EQ(box->MessageLabel()->text(), QString(200, QLatin1Char('x')) + "...");
    EXPECT_EQ(box->YesButton()->text(), QStringLiteral("OK"));
    EXPECT_FALSE(box->NoButton()->isVisible());
    EXPECT_FALSE(box->CancelButton()->isVisible());
    EXPECT_FALSE(box->YesButton()->hasFocus());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((box->geometry().center() - screen.center()).manhattanLength(), 4);
    QTest::keyClick(box, Qt::Key_Escape);
  });
  box->ShowMessage(std::string(250, 'x'), "Program Failure");
  EXPECT_TRUE(checked);
  EXPECT_FALSE(box->isVisible());
  WhenShown([&] { QTest::keyClick(box, Qt::Key_Return); });
  box->ShowMessage("Saved.", "Note");
  EXPECT_FALSE(box->isVisible());
}

TEST(MyMsgBoxWindow, QuestionLayoutEnterAnswersYesEscapeDoesNothing) {
  TMyMsgBox* box = TMyMsgBox::Instance();
  WhenShown([&] {
    EXPECT_EQ(box->YesButton()->text(), QStringLiteral("Yes"));
    EXPECT_EQ(box->NoButton()->text(), QStringLiteral("&No"));
    EXPECT_TRUE(box->NoButton()->isVisible());
    EXPECT_FALSE(box->CancelButton()->isVisible());
    for (QPushButton* b : {box->YesButton(), box->NoButton(), box->CancelButton()}) {
      EXPECT_EQ(b->size(), QSize(130, 50));
      EXPECT_EQ(b->y(), 243 - 60);
    }
    EXPECT_GT(box->YesButton()->x(), box->NoButton()->x());  // Yes right, No middle, Cancel left
    EXPECT_GT(box->NoButton()->x(), box->CancelButton()->x());
    EXPECT_FALSE(box->YesButton()->icon().isNull());
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_TRUE(box->isVisible());  // the question stays until answered
    QTest::keyClick(box, Qt::Key_Enter);
  });
  EXPECT_TRUE(box->AskYesNo("Go on?", "Question"));
  WhenShown([&] { QTest::mouseClick(box->NoButton(), Qt::LeftButton); });
  EXPECT_FALSE(box->AskYesNo("Go on?", "Question"));
}

TEST(MyMsgBoxWindow, ASecondBoxWaitsForTheFirstAndReusesTheWindow) {
  TMyMsgBox* box = TMyMsgBox::Instance();
  std::vector<std::string> order;
  WhenShown([&] {
    // A request served while the first box is shown asks for a second one. (Timer events, as
    // socket events, run in the box's nested loop; calls queued with 0 ms would wait for the
    // handler that queued them.)
    QTimer::singleShot(1, [&] {
      order.push_back("second asked");
      box->ShowMessage("second", "Two");
      order.push_back("second closed");
    });
    QTimer::singleShot(1, [&] {
      EXPECT_EQ(box->MessageLabel()->text(), QStringLiteral("first"));
      order.push_back("first answered");
      QTimer::singleShot(1, [&] {
        EXPECT_EQ(box->MessageLabel()->text(), QStringLiteral("second"));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Two"));
        order.push_back("second shown");
        QTest::keyClick(box, Qt::Key_Return);
      });
      QTest::mouseClick(box->YesButton(), Qt::LeftButton);
    });
  });
  EXPECT_TRUE(box->AskYesNo("first", "One"));
  EXPECT_EQ(order, (std::vector<std::string>{"second asked", "first answered", "second shown",
                                             "second closed"}));
}

TEST(MyMsgBoxWindow, ProgramBoxesComeHereOnceInstalled) {
  InstallMessageBox();
  WhenShown([] { QTest::keyClick(TMyMsgBox::Instance(), Qt::Key_Return); });
  EXPECT_TRUE(tallimo::core::AskYesNo("Really?", "Are You Sure?"));
  RemoveMessageBox();
  EXPECT_FALSE(tallimo::core::AskYesNo("Really?", "Are You Sure?"));  // without windows: answered No at once
}

}  // namespace
