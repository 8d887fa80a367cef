#pragma once

#include <optional>

#include <QLabel>
#include <QString>
#include <QTextEdit>
#include <QWidget>

namespace movaro {

class MovaroButton;
class MovaroCard;
class MovaroController;
class MovaroText;

// The log itself: selectable plain text, read-only, as tall as its text so that it scrolls with
// the sheet around it. Links and images in the text stay text.
//
// Laying out a long log is costly and layouts ask the height for many widths (a scroll area
// tries each width its scroll bar may take), so the document is only laid out at the width the
// view has; heights at other widths are estimated from that layout until the view gets that
// width, when it measures again.
class DiagnosticLogText : public QTextEdit {
  Q_OBJECT

 public:
  explicit DiagnosticLogText(QWidget* parent = nullptr);
  void setLogText(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // One paragraph of the last full layout: its lines' height and its unwrapped width.
  struct Paragraph {
    double lineHeight;
    double naturalWidth;
  };
  void restyle();
  void forgetHeights();
  // Lays the document out at `inner` and notes the height and the paragraphs.
  int measure(int inner) const;
  int estimate(int inner) const;

  // The text last set; reading it back from the document would copy it.
  QString shown_;
  mutable QList<std::pair<int, int>> heights_;  // inner width -> measured height
  mutable QList<Paragraph> paragraphs_;
};

// A line of plain text the user can select; wraps anywhere.
class SelectableLine : public QLabel {
  Q_OBJECT

 public:
  SelectableLine(double size, bool muted, QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;

 private:
  void restyle();
  double size_;
  bool muted_;
};

// The content of the diagnostic log sheet: the redacted tail of the logs, read once per opening,
// with copy and export. Results that arrive after the view went away change nothing.
class DiagnosticLogView : public QWidget {
  Q_OBJECT

 public:
  explicit DiagnosticLogView(MovaroController& controller, QWidget* parent = nullptr);
  ~DiagnosticLogView() override;

  enum class Load { loading, loaded, failed };
  Load load() const { return load_; }
  bool isEmptyLog() const;
  bool isShownLog() const;
  bool copied() const { return copied_; }
  bool exporting() const { return exporting_; }
  const std::optional<QString>& exportMessage() const { return exportMessage_; }
  const std::optional<QString>& exportError() const { return exportError_; }

  // "No log yet"; visible only for an empty log.
  MovaroText* emptyLine() const { return empty_; }
  // The card with the text; hidden for an empty log.
  MovaroCard* card() const { return card_; }
  DiagnosticLogText* text() const { return text_; }
  SelectableLine* kernelLine() const { return kernel_; }
  MovaroButton* copyButton() const { return copy_; }
  MovaroButton* exportButton() const { return export_; }
  SelectableLine* messageLine() const { return message_; }
  MovaroText* errorLine() const { return error_; }

  void copy();
  void exportLog();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void readText();
  void refresh();
  void revealResult();

  MovaroController& controller_;
  Load load_ = Load::loading;
  QString loaded_;
  bool loadedEmpty_ = false;
  bool started_ = false;
  bool copied_ = false;
  bool exporting_ = false;
  // The export's outcome is to be brought into sight once placed.
  bool revealResult_ = false;
  bool revealWatched_ = false;
  std::optional<QString> exportMessage_;
  std::optional<QString> exportError_;

  MovaroText* empty_;
  MovaroCard* card_;
  DiagnosticLogText* text_;
  SelectableLine* kernel_;
  MovaroButton* copy_;
  MovaroButton* export_;
  SelectableLine* message_;
  MovaroText* error_;
};

}  // namespace movaro
