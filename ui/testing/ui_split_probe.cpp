// The split-tunnel screen in a process of its own, offscreen on the manual
// clock, for the end-to-end tests: it runs beside the real service in the
// simulator's world and takes the service's real answers.
//
//   ui_split_probe add ENTRY      opens the screen of "include_ips", types
//                                 ENTRY and submits it with Enter; then the
//                                 half second to the screen's own get
//   ui_split_probe delete ENTRY   opens the screen and presses the bin of
//                                 ENTRY's row; then the 300 ms to the get
//
// It prints one JSON object: the rows shown once the opening's get was
// answered ("opened"), the field's text and the toast after the answer to
// the change ("field", "toast"), and the rows after the get that follows
// ("list"); or {"failed": step} and exits with 1.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <cstdio>

#include "common/base/json.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/toast.h"
#include "ui/pages/split_tunnel_page.h"
#include "ui/services/ueapp.h"
#include "ui/testing/screen_probe.h"

using namespace std::chrono_literals;
using ui::testing::fail;
using ui::testing::waitFor;

namespace {

base::Json texts(const QStringList& l) {
  base::Json a = base::Json::array();
  for (const QString& s : l) a.push_back(s.toStdString());
  return a;
}

std::string toastText(QWidget* page) {
  QWidget* t = kit::currentToast(page);
  if (!t) return {};
  QStringList parts;
  for (QLabel* l : t->findChildren<QLabel*>())
    if (!l->text().isEmpty()) parts << l->text();
  return parts.join(" ").toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString mode = argc > 2 ? QString(argv[1]) : QString();
  if (mode != "add" && mode != "delete") {
    std::fprintf(stderr, "usage: ui_split_probe add|delete ENTRY\n");
    return 2;
  }
  const QString entry = QString::fromLocal8Bit(argv[2]);
  if (!ui::testing::startProbe()) return 2;

  kit::testing::UiClock clock;
  ui::ueapp::startReceiving();
  QWidget view;
  view.resize(420, 640);
  auto* nav = kit::Navigator::install(&view);
  nav->setRoot(new ui::testing::BlankPage);
  auto* page = ui::SplitTunnelPage::open(nav, "include_ips", "Include IPs");
  view.show();
  clock.drain();
  ui::SplitTunnelPageState& s = page->state();
  auto answered = [&] { return !s.requestPending() && s.waitingCount() == 0; };

  base::Json out = base::Json::object();
  if (!waitFor(clock, answered, 10000)) return fail("opening get");
  out["opened"] = texts(page->shownEntries());

  if (mode == "add") {
    page->entryController()->setFocus();
    page->entryController()->setText(entry);
    QTest::keyClick(page->entryController(), Qt::Key_Return);
  } else {
    QToolButton* bin = page->deleteButtonOf(entry);
    if (!bin) return fail("no row of the entry");
    QTest::mouseClick(bin, Qt::LeftButton);
  }
  // The request leaves as the key or the click is handled; the service may
  // answer it before the next look, so it is looked at before the clock runs.
  const bool sentAtOnce = s.requestPending();
  clock.drain();
  if (!sentAtOnce && !s.requestPending()) return fail("nothing sent");
  if (!waitFor(clock, answered, 10000)) return fail("change answered");
  out["field"] = page->entryController()->text().toStdString();
  out["toast"] = toastText(page);
  clock.advance(mode == "add" ? 500ms : 300ms);
  clock.drain();
  if (!waitFor(clock, answered, 10000)) return fail("get after the change");
  out["list"] = texts(page->shownEntries());

  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  delete nav;
  ui::ueapp::testing::reset();
  return 0;
}
