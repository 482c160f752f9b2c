// The server picker: a modal list of servers with a search field, pinned
// entries (the automatic choice) on top. A tap on a row hands its server to
// the opener and closes the dialog; closing it any other way picks nothing.
#pragma once

#include <QFrame>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

#include "ui/vo/tal_server.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace kit {
class DialogHandle;
}

namespace ui {

// The entries of an open picker: all of them (fixed at the opening) and
// those the search text keeps.
class SingleChoiceDialogState {
 public:
  // `servers` in their order without the entries that share a pinned
  // entry's address, behind the pinned entries.
  SingleChoiceDialogState(const QList<TalServer>& servers, const QList<TalServer>& pinned);

  const QList<TalServer>& all() const { return all_; }
  const QList<TalServer>& shown() const { return shown_; }
  // Keeps, in order, each entry whose lower-case name starts with the
  // lower-case text, or whose address as stored starts with it; an empty
  // text keeps every entry.
  void search(const QString& text);

 private:
  QList<TalServer> all_, shown_;
};

// A dialog without buttons: the title block on top (the dialog's name for
// accessibility tools), the content below it taking the rest.
class MyAlertDialog : public QFrame {
 public:
  MyAlertDialog(QWidget* title, QWidget* content, const QString& accessibleName, QWidget* parent = nullptr);
};

class PickerDialog : public QWidget {
 public:
  using RowBuilder = std::function<QWidget*(const TalServer&)>;
  struct Options {
    std::function<void(const TalServer&)> onServerPicked;
    QString title;
    int titlePadding = 8;  // the title block's inset on every side
    QList<TalServer> pinnedServers;
    RowBuilder rowBuilder;  // none: the server's name as plain text
    QString searchHint = "Search...";
  };

  // Opens the picker over the screen that holds `over`, on the server list
  // offered for choice. Null when `over` is on no screen.
  static std::shared_ptr<kit::DialogHandle> show(QWidget* over, Options options);
  // The picker on a given list (the opening's list of servers).
  PickerDialog(Options options, const QList<TalServer>& servers, QWidget* parent = nullptr);

  SingleChoiceDialogState& state() { return state_; }
  QLineEdit* searchField() const { return search_; }
  // The rows shown, in order.
  QList<QWidget*> rows() const;
  // A tap on the row of shown entry i.
  void pick(int i);
  QSize sizeHint() const override;

 protected:
  // Follows the navigator's width: the dialog stays 40 narrower than it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildList();

  Options options_;
  SingleChoiceDialogState state_;
  std::weak_ptr<kit::DialogHandle> handle_;
  QLineEdit* search_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* listBox_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QLabel* noMatch_ = nullptr;
};

}  // namespace ui
