/*
 * Declares the segment cell button, the segmented widget that works on option indexes, and a
 * template that maps options of type T onto those indexes. MovaroSegment<T> splits its (option,
 * text) pairs into a text list for the base and an option list it keeps, translating callback
 * indexes, value() and setValue through that list's order.
 */
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QAbstractButton>
#include <QList>
#include <QString>
#include <QWidget>

#include "theme/frame_animation.h"

namespace movaro {

class MovaroFitLabel;

// One cell of a segmented choice: a button announced with its selected state.
class MovaroSegmentCell : public QAbstractButton {
  Q_OBJECT

 public:
  MovaroSegmentCell(QString label, QWidget* parent);

  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  void setCompact(bool compact);
  void setLabel(const QString& label);
  MovaroFitLabel* label() const { return label_; }
  // How far the selected decoration has faded in, 0..1.
  double decoration() const { return decoration_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // A wrapping label can make a narrow cell taller, so the height follows the width.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // Padding on each side of the label; labelsAt subtracts twice these values from a cell's width.
  double padH() const { return compact_ ? 8 : 12; }

  // Created as a child of the cell.
  MovaroFitLabel* label_;
  bool selected_ = false;
  bool compact_ = false;
  double decoration_ = 0;
  // Restarted on each change of selection.
  FrameAnimation animation_;
};

// The segmented choice over option indexes; MovaroSegment<T> gives it its option type.
class MovaroSegmentBase : public QWidget {
  Q_OBJECT

 public:
  // Unscaled minimum per cell; below count times this, multiplied by the text scale, the cells
  // stack.
  static constexpr double kMinCellWidth = 76;

  MovaroSegmentBase(QStringList labels, int selected, std::function<void(int)> onChanged, bool compact,
                    QList<std::optional<QString>> shortLabels, QWidget* parent);

  int selectedIndex() const { return selected_; }
  void setSelectedIndex(int index);
  int count() const { return static_cast<int>(cells_.size()); }
  MovaroSegmentCell* cell(int index) const { return cells_.at(index); }

  // Side by side at `width` (none: unlimited), else stacked.
  bool isHorizontalAt(std::optional<double> width) const;
  // The labels shown at `width`: the short ones when the long ones do not all fit.
  QStringList labelsAt(std::optional<double> width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QList<QRect> cellRects(int width) const;
  void relayout();

  QStringList labels_;
  QList<std::optional<QString>> shortLabels_;
  // May hold an index matching no cell.
  int selected_;
  std::function<void(int)> onChanged_;
  bool compact_;
  // In the same order as labels_, one cell per label.
  QList<MovaroSegmentCell*> cells_;
};

// A segmented choice between options of type T, shown in the order of `labels`.
template <typename T>
class MovaroSegment : public MovaroSegmentBase {
 public:
  // A value missing from labels gives index -1, so no cell starts selected. The base's callback
  // maps an index back to an option through its own copy of the option list.
  MovaroSegment(QList<std::pair<T, QString>> labels, T value, std::function<void(T)> onChanged, bool compact = false,
                QList<std::pair<T, QString>> shortLabels = {}, QWidget* parent = nullptr)
      : MovaroSegmentBase(textsOf(labels), indexOf(labels, value),
                          [options = optionsOf(labels), onChanged](int i) { onChanged(options.at(i)); }, compact,
                          shortOf(labels, shortLabels), parent),
        options_(optionsOf(labels)) {}

  T value() const { return options_.at(selectedIndex()); }
  // A value missing from the options unselects every cell.
  void setValue(T value) { setSelectedIndex(static_cast<int>(options_.indexOf(value))); }

 private:
  static QList<T> optionsOf(const QList<std::pair<T, QString>>& labels) {
    QList<T> out;
    for (const auto& entry : labels) out.append(entry.first);
    return out;
  }
  static QStringList textsOf(const QList<std::pair<T, QString>>& labels) {
    QStringList out;
    for (const auto& entry : labels) out.append(entry.second);
    return out;
  }
  static int indexOf(const QList<std::pair<T, QString>>& labels, const T& value) {
    return static_cast<int>(optionsOf(labels).indexOf(value));
  }
  // Short labels are matched by option, not by position: a later duplicate wins, options without
  // one get an empty optional, and entries for unknown options are ignored.
  static QList<std::optional<QString>> shortOf(const QList<std::pair<T, QString>>& labels,
                                               const QList<std::pair<T, QString>>& shortLabels) {
    QList<std::optional<QString>> out;
    for (const auto& entry : labels) {
      std::optional<QString> found;
      for (const auto& s : shortLabels) {
        if (s.first == entry.first) found = s.second;
      }
      out.append(found);
    }
    return out;
  }

  QList<T> options_;
};

}  // namespace movaro
