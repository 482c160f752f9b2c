// A line of text fed by its owner's text stream: the initial text until the
// first event, then each event's text.
#pragma once

#include <QLabel>
#include <QObject>
#include <QString>

namespace ui {

// A broadcast stream of texts owned by a screen (the home screen's duration).
class TextStream : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  void add(const QString& text) { emit event(text); }

 signals:
  void event(const QString& text);
};

class StreamText : public QLabel {
  Q_OBJECT

 public:
  // Subscribed to `textStream` while the element exists; third heading style
  // when `isLarge`, else first subtitle.
  StreamText(TextStream* textStream, const QString& initialText, bool isLarge, QWidget* parent = nullptr);
  bool isLarge() const { return isLarge_; }

 private:
  bool isLarge_;
};

}  // namespace ui
