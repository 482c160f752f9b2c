// The home screen's server panel: the drop-down box with the chosen server
// (flag, private-access badge, name, arrow) and under it the name of the
// server the running connection reached.
#pragma once

#include <QFrame>
#include <QWidget>
#include <functional>

#include "ui/vo/tal_server.h"

class QLabel;
class QToolButton;

namespace kit {
class ShrinkingLabel;
}

namespace ui {

class FlagCircle;

class ServerPanel : public QWidget {
 public:
  // `onTap`: a tap on the box or its arrow.
  ServerPanel(std::function<void()> onTap, QWidget* parent = nullptr);
  // Brings the panel in line: the box `boxWidth` × `boxHeight` (centred),
  // the chosen server in it, the connected server's name under it (none: no
  // caption).
  void showServers(const TalServer& selected, const std::optional<TalServer>& connected, int boxWidth,
                   int boxHeight);

  QFrame* box() const { return box_; }
  FlagCircle* flag() const { return flag_; }
  kit::ShrinkingLabel* name() const { return name_; }
  QToolButton* arrow() const { return arrow_; }
  kit::ShrinkingLabel* caption() const { return caption_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  std::function<void()> onTap_;
  QFrame* box_;
  FlagCircle* flag_;
  kit::ShrinkingLabel* name_;
  QToolButton* arrow_;
  kit::ShrinkingLabel* caption_;
};

}  // namespace ui
