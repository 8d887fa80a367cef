#pragma once

// What the sandbox's end-to-end programs share: reading a file whole, waiting on the real
// event loop, and adding a subscription the way a user does.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QTest>
#include <chrono>
#include <functional>

#include "pages/subscription_flow.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro::runner {

inline QString readText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs the event loop until `done` holds or `bound` passes; the bound only keeps a broken build
// from hanging.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  QDeadlineTimer guard(bound);
  while (!done()) {
    if (guard.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// The newest sheet of `window` that has not closed.
inline MovaroSheet* newestSheet(QWidget* window) {
  const auto sheets = window->findChildren<MovaroSheet*>();
  for (auto it = sheets.rbegin(); it != sheets.rend(); ++it)
    if (!(*it)->isClosed()) return *it;
  return nullptr;
}

// The add flow from `addButton`: the choice "by link", the link typed into the import sheet,
// saved, and the sheet closed. `filled` sees the form before it is saved (for a picture).
inline void addThroughTheFlow(QWidget* window, QWidget* addButton, const QString& url,
                              const std::function<void()>& filled = {}) {
  ASSERT_NE(addButton, nullptr);
  ASSERT_TRUE(addButton->isVisible());
  QTest::mouseClick(addButton, Qt::LeftButton, Qt::NoModifier, addButton->rect().center());
  ASSERT_TRUE(waitUntil([&] { return newestSheet(window) && newestSheet(window)->findChild<MovaroRow*>(); }));
  MovaroRow* byLink = newestSheet(window)->findChildren<MovaroRow*>().value(0);
  ASSERT_TRUE(byLink->isTappable());
  QTest::mouseClick(byLink, Qt::LeftButton, Qt::NoModifier, byLink->rect().center());
  SubscriptionEditor* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    editor = newestSheet(window) ? newestSheet(window)->findChild<SubscriptionEditor*>() : nullptr;
    return editor != nullptr && editor->isVisible();
  }));
  editor->urlField()->setFocus();
  QTest::keyClicks(editor->urlField(), url);
  EXPECT_EQ(editor->urlField()->toPlainText(), url);
  if (filled) filled();
  QPointer<MovaroSheet> importSheet = newestSheet(window);
  QTest::mouseClick(editor->saveButton(), Qt::LeftButton, Qt::NoModifier, editor->saveButton()->rect().center());
  ASSERT_TRUE(waitUntil([&] { return !importSheet || importSheet->isClosed(); }, std::chrono::seconds(120)))
      << (editor->formError() ? editor->formError()->text().toStdString() : std::string("the sheet stayed open"));
}

}  // namespace movaro::runner
