// The split-tunnel screen: the service's include list of the split tunnel,
// one row per entry with a bin button, and a field to add an entry. The list
// lives in the service; the screen only shows its last answer, sorted, and
// asks for the whole list again after each change. Its requests go out one
// at a time: one started while another is pending waits for that one's
// outcome, so an answer always reaches the callbacks of its own request.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "quill/widgets/page.h"
#include "ui/vo/ueapp_event.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QScrollArea;

namespace kit {
class Navigator;
class UiTimer;
}  // namespace kit

namespace ui {

class SplitTunnelPage;

class SplitTunnelPageState : public std::enable_shared_from_this<SplitTunnelPageState> {
 public:
  explicit SplitTunnelPageState(SplitTunnelPage* widget);

  // The shown list: the service's last answer, sorted as text.
  QStringList entries;

  // ---- requests (each waits for the one pending before it)
  void get();
  void add(const QString& entry);
  void deleteEntry(const QString& entry);
  // Submits the entry field: empty sends nothing, else the text is checked by
  // the list's name and added.
  void validate();

  // ---- outcomes
  void onGetSuccess(const UeappEvent& e);
  void onGetFailed(const UeappEvent& e);
  void onGetTimeout();
  void onGetBusy();
  void onAddSuccess(const UeappEvent& e);
  void onAddFailed(const UeappEvent& e);
  void onAddTimeout();
  void onAddBusy();
  void onDeleteSuccess(const UeappEvent& e);
  void onDeleteFailed(const UeappEvent& e);
  void onDeleteTimeout();
  void onDeleteBusy();

  // Requests waiting behind the pending one.
  int waitingCount() const { return static_cast<int>(waiting_.size()); }
  bool requestPending() const { return inFlight_; }

 private:
  friend class SplitTunnelPage;
  enum class Method { kGet, kAdd, kDelete };
  struct Request {
    Method method;
    QString entry;
  };
  using Ok = void (SplitTunnelPageState::*)(const UeappEvent&);
  using Empty = void (SplitTunnelPageState::*)();
  // The handler of request `seq`: each outcome ends the request, runs its
  // callback, then lets the next waiting request go.
  UeappResponseHandler handler(int seq, Ok success, Ok failed, Empty timeout, Empty busy);
  void submit(Request r);
  void start(Request r);
  void finish(int seq);
  void startNext();
  void armWatchdog(int seq);
  bool alive() const;

  SplitTunnelPage* widget_;
  std::deque<Request> waiting_;
  bool inFlight_ = false;
  int seq_ = 0;
  QPointer<kit::UiTimer> watchdog_;
};

class SplitTunnelPage : public kit::Page {
  Q_OBJECT

 public:
  // `listField`: the name of the list in the service's split-tunnel data
  // ("include_ips"); `pageTitle`: the top bar's title ("Include IPs").
  SplitTunnelPage(QString listField, QString pageTitle, QWidget* parent = nullptr);
  ~SplitTunnelPage() override;

  // Pushes the screen under the navigator's top bar with its title.
  static SplitTunnelPage* open(kit::Navigator* nav, const QString& listField, const QString& pageTitle);

  const QString& listField() const { return listField_; }
  const QString& pageTitle() const { return pageTitle_; }
  SplitTunnelPageState& state() { return *state_; }

  // The text field's text (the entry controller).
  QLineEdit* entryController() const { return entryController_; }
  QPushButton* insertButton() const { return insert_; }
  QPushButton* refreshButton() const { return refresh_; }
  // The bin button of the row showing `entry`, null when none shows it.
  QToolButton* deleteButtonOf(const QString& entry) const;
  // The entries as the rows show them, top to bottom.
  QStringList shownEntries() const;
  // Rows made so far (rows are reused across answers).
  int rowsMade() const { return static_cast<int>(rows_.size()); }

 protected:
  void onRebuild() override;
  void dispose() override;
  void showEvent(QShowEvent* e) override;

 private:
  struct Row {
    QWidget* row;
    QLabel* text;
    QToolButton* bin;
  };
  Row makeRow();
  void placeRefreshInTopBar();

  QString listField_;
  QString pageTitle_;
  std::shared_ptr<SplitTunnelPageState> state_;
  QWidget* ownBar_;  // title and Refresh when no navigator bar holds them
  QLabel* ownTitle_;
  QPushButton* refresh_;
  QScrollArea* scroll_;
  QWidget* listBox_;
  QVBoxLayout* listLayout_;
  std::vector<Row> rows_;
  QLineEdit* entryController_;
  QPushButton* insert_;
  bool refreshPlaced_ = false;
};

// Whether `text` reads as a host name, optionally inside an http or https
// address (the check of lists of domains).
bool looksLikeHostOrUrl(const QString& text);

}  // namespace ui
