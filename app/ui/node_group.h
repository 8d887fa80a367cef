#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QAbstractButton>
#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>

#include "theme/frame_animation.h"
#include "ui/layout_profile.h"

namespace movaro {

class MovaroController;
class MovaroText;
class Subscription;
struct MovaroColors;

// Which palette colour a text takes.
enum class TextTone { muted, success, warning, danger };
QColor colourOf(TextTone tone, const MovaroColors& colors);
// The latency bands: up to 199 ms success, up to 499 warning, else (and failures) danger.
TextTone latencyTone(int latencyMs);

// One row of a node list: the automatic choice or a server.
struct NodeChoice {
  QString key;  // stable across states: "auto" or the node's tag
  QString title;
  std::optional<QString> flag;  // region code; the globe without an image
  bool isAuto = false;
  std::optional<QString> subtitle;
  TextTone subtitleTone = TextTone::muted;
  bool selected = false;
  bool recommended = false;
  bool current = false;

  bool operator==(const NodeChoice&) const = default;
};

// The rows of an expanded group, painted in one widget however many there are. Tab reaches it
// once, the arrow keys, Home, End, Page Up and Page Down move between rows, Enter or Space
// chooses; each row is announced as a button with its name and selected state.
class NodeList : public QWidget {
  Q_OBJECT

 public:
  explicit NodeList(std::function<void(int row)> onChoose, QWidget* parent = nullptr);
  ~NodeList() override;

  // Repaints only the rows that changed.
  void setRows(QList<NodeChoice> rows);
  const QList<NodeChoice>& rows() const { return rows_; }
  // Texts drawn in rows; a change repaints all rows.
  void setLabels(const QString& recommended, const QString& current);

  int focusedRow() const { return focused_; }
  int rowHeight() const;
  bool isStacked() const;
  QRect rowRect(int row) const;
  int rowAt(const QPoint& point) const;
  void choose(int row);
  // Rows repainted since the last call (for tests of "a new state touches only what changed").
  QList<int> takeDirtyRows() { return std::exchange(dirty_, {}); }

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;
  // The focused row, so that whatever keeps the focus in sight shows that row.
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
  int rowHeightAt(int width) const;
  void paintRow(QPainter& painter, int row, const MovaroColors& colors) const;
  void moveFocus(int row);
  int pageRows() const;

  std::function<void(int)> onChoose_;
  QList<NodeChoice> rows_;
  QString recommendedLabel_;
  QString currentLabel_;
  int focused_ = 0;
  int pressed_ = -1;
  QList<int> dirty_;
};

// A text button of the action bar: icon or a progress ring, then the label.
class GroupAction : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Icon { speed, refresh };
  GroupAction(Icon icon, QWidget* parent = nullptr);
  void set(const QString& label, bool busy, std::function<void()> onPressed);
  bool isBusy() const { return busy_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Icon icon_;
  bool busy_ = false;
  std::function<void()> onPressed_;
};

// The header of a group: its name, a badge, the summary; one button that expands or collapses.
class NodeGroupHeader : public QAbstractButton {
  Q_OBJECT

 public:
  explicit NodeGroupHeader(QWidget* parent = nullptr);
  MovaroText* name() const { return name_; }
  MovaroText* badge() const { return badge_; }
  MovaroText* summary() const { return summary_; }
  MovaroText* latency() const { return latency_; }
  void setTurn(double turn);  // chevron: 0 down, 0.5 turned
  double turn() const { return turn_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MovaroText* name_;
  MovaroText* badge_;
  MovaroText* summary_;
  MovaroText* latency_;
  double turn_ = 0;
};

// One subscription's block of the home page.
class NodeGroup : public QWidget {
  Q_OBJECT

 public:
  NodeGroup(std::shared_ptr<Subscription> subscription, MovaroController& controller, LayoutProfile profile,
            bool flat, QWidget* parent = nullptr);
  ~NodeGroup() override;

  const std::shared_ptr<Subscription>& subscription() const { return subscription_; }
  void setSubscription(std::shared_ptr<Subscription> subscription);
  void setProfile(const LayoutProfile& profile) { profile_ = profile; }
  // Reads the subscription and the controller again.
  void rebuild();

  NodeGroupHeader* header() const { return header_; }
  // None while collapsed.
  NodeList* list() const { return list_; }
  GroupAction* speedTest() const { return speedTest_; }
  GroupAction* refresh() const { return refresh_; }
  bool isExpanded() const { return expanded_; }
  // How far the body has opened, 0 (collapsed) to 1.
  double openness() const { return openness_; }

  // The refresh text: "Updated 09:05" or "Not updated yet".
  static QString updatedText(const QWidget* context, const std::optional<QDateTime>& at);

 protected:
  bool event(QEvent* event) override;

 private:
  void setExpanded(bool expanded);
  void buildBody();
  void fillRows();

  std::shared_ptr<Subscription> subscription_;
  MovaroController& controller_;
  LayoutProfile profile_;
  bool flat_;
  bool expanded_ = false;
  NodeGroupHeader* header_;
  QWidget* content_;
  QWidget* body_ = nullptr;
  NodeList* list_ = nullptr;
  GroupAction* speedTest_ = nullptr;
  GroupAction* refresh_ = nullptr;
  double openness_ = 0;
  FrameAnimation animation_;
};

}  // namespace movaro
