// The screens' navigator inside the engine's view: a stack of full-screen
// pages (pushed ones under a top bar with a title and a back arrow) and modal
// dialogs over a dimmed barrier.
#pragma once

#include <QColor>
#include <QFont>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "quill/widgets/page.h"

class QLabel;
class QStackedLayout;

namespace kit {

class DialogBarrier;
class Navigator;

// The one way to close a dialog: closing goes through its handle and closes
// that dialog only.
class DialogHandle {
 public:
  // Closes the dialog (once; later calls do nothing) and hands `result` to
  // the onClosed callbacks.
  void close(QVariant result = {});
  bool isOpen() const { return open_; }
  void onClosed(std::function<void(QVariant)> fn);
  QWidget* content() const { return content_; }

 private:
  friend class Navigator;
  Navigator* nav_ = nullptr;
  DialogBarrier* barrier_ = nullptr;
  QWidget* content_ = nullptr;
  bool open_ = true;
  std::vector<std::function<void(QVariant)>> closed_;
};

// The top bar's look (the application sets its theme's values).
struct AppBarLook {
  QColor background{0xFF2F3946};
  QColor iconColor{0xFF68B8BF};
  QColor titleColor{Qt::white};
  QFont titleFont;
  int height = 56;
};

class Navigator : public QWidget {
  Q_OBJECT

 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // The navigator holding w (w itself, a page or any widget inside one or
  // inside a dialog); null when there is none.
  static Navigator* of(const QWidget* w);
  // Makes a navigator that fills `view` (the engine's view).
  static Navigator* install(QWidget* view);

  void setAppBarLook(const AppBarLook& look);

  // Replaces every page and closes every dialog (routes "replace all").
  void setRoot(Page* page);
  // Replaces the top page with `page`, shown without a top bar.
  void pushReplacement(Page* page);
  // Pushes `page` under a top bar with `title` and a back arrow; the back
  // arrow pops it. `onResult` receives the pop's result once.
  void push(Page* page, const QString& title, std::function<void(QVariant)> onResult = {});
  // Pushes `page` full, without a top bar; the pages beneath stay.
  void pushFull(Page* page, std::function<void(QVariant)> onResult = {});
  // Removes the top pushed page (never the last one), delivers `result`.
  void pop(QVariant result = {});
  Page* top() const;
  // The top bar's title of a pushed page (a page that learns its title later).
  void setTitle(Page* page, const QString& title);
  int depth() const { return static_cast<int>(entries_.size()); }

  // Shows `content` centred over a dimmed barrier; a dismissible dialog also
  // closes on a tap outside it and on Escape (with an empty result).
  std::shared_ptr<DialogHandle> showDialog(QWidget* content, bool dismissible);
  int dialogCount() const { return static_cast<int>(dialogs_.size()); }

 private:
  friend class DialogHandle;
  struct Entry {
    Page* page = nullptr;
    QWidget* frame = nullptr;  // the page, or the page under its top bar
    std::function<void(QVariant)> onResult;
  };
  QWidget* makeFrame(Page* page, const QString& title);
  void removeEntry(Entry& e);
  void closeDialog(DialogHandle* h, QVariant result);
  void resizeEvent(QResizeEvent* e) override;

  QStackedLayout* stack_;
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<DialogHandle>> dialogs_;
  AppBarLook look_;
};

}  // namespace kit
