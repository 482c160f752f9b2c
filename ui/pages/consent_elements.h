// The building blocks of the consent dialog: the bulleted list of the data the
// client collects, plain paragraphs, a paragraph ending in the privacy-policy
// link, and the accept button. Body text is black, 16 px, weight 400; each
// paragraph sits in margins of 7.5 left and right and 5 above and below.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <functional>

class QTextDocument;

namespace ui {

// The four texts of the list, in order (made once, on first use).
const QStringList& bulletPointsList();

// One bullet: "•  " then the text taking the remaining width, then a gap of
// 2.5; the bullet stays at the top when the text wraps.
class BulletPointsListItem : public QWidget {
  Q_OBJECT

 public:
  explicit BulletPointsListItem(const QString& text, QWidget* parent = nullptr);
  QLabel* bullet() const { return bullet_; }
  QLabel* label() const { return label_; }

 private:
  QLabel* bullet_;
  QLabel* label_;
};

// A column that scrolls vertically: for each text a BulletPointsListItem
// followed by a gap of 5.
class BulletPointsList : public QScrollArea {
  Q_OBJECT

 public:
  explicit BulletPointsList(const QStringList& texts, QWidget* parent = nullptr);
  QList<BulletPointsListItem*> items() const;
};

// A paragraph: a gap of 2.5, the text, a gap of 2.5.
class SimpleText : public QWidget {
  Q_OBJECT

 public:
  explicit SimpleText(const QString& text, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
};

// The inline part of a running text that holds the link: its text in deep
// purple (0xFF673AB7), 14 px, weight 500, aligned with the line's bottom.
struct MouseRegionSpan {
  QString text;
  QString href;
  QString html() const;
};

// A paragraph in the body style ending in a MouseRegionSpan; the pointer over
// the link shows the hand; a tap on the link (only) opens the privacy-policy
// page (a setting) through launchURL.
class HyperlinkText : public QWidget {
  Q_OBJECT

 public:
  HyperlinkText(const QString& text, const QString& linkText, QWidget* parent = nullptr);
  ~HyperlinkText() override;
  // The link under `pos` (widget coordinates), or empty.
  QString anchorAt(QPoint pos) const;
  QString plainText() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QTextDocument* doc_;
};

// The accept button: a pill outline in the theme's primary colour at width
// 0.8, labelled "   ACCEPT AND CONTINUE   " at 16 px; `action` runs when pressed.
QPushButton* acceptAndContinueButton(QWidget* parent, std::function<void()> action);

}  // namespace ui
