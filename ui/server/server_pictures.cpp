// Pictures of the server choice: the picker dialog over a blank screen.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <cmath>
#include <QTest>
#include <QToolButton>

#include "quill/widgets/text.h"

#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/app/tal_theme.h"
#include "ui/pages/home_server.h"
#include "ui/server/map_task.h"
#include "ui/server/picker_dialog.h"
#include "ui/server/picker_utils.h"
#include "ui/services/tal_servers.h"
#include "ui/utils/assets.h"

namespace ts = ui::tal_servers;
using namespace kit::testing;
using ui::TalServer;

namespace {

// An empty root page, needed only so that the picker has a screen to open over.
class Blank : public kit::Page {
 protected:
  void onRebuild() override {}
};

// The position x and y stays unset; map() fills it in for the servers it selects.
TalServer Server(const char* name, const char* addr, const char* ic, bool prv = false) {
  TalServer s;
  s.name = name;
  s.addr = addr;
  s.ic = ic;
  s.status = "up";
  s.test = 0;
  s.isprvaccess = prv;
  return s;
}

// A picker row as the home screen builds it: the flag in a circle of 35,
// the badge over it for private access, 15 of space, the name.
QWidget* Row(const TalServer& s);

}  // namespace

// Each test builds its widgets once and walks a table of states: bring the widgets into the state,
// let the clock settle, take the picture with a sentence on what it should show, then read the
// sidecar back and compare texts and geometry. The states of a test share the same widgets, so
// each starts from what the one before left.
class ServerPictures : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { ui::setAssetsDir(UI_ASSETS_DIR); }
  void picker();
  void panel();
  void map();
};

void ServerPictures::picker() {
  UiClock ui;
  PictureBook book("picker");
  auto* view = new QWidget;
  view->setObjectName("View");
  auto* nav = kit::Navigator::install(view);
  nav->setRoot(new Blank);
  // The view goes to the book, which holds it for the pictures; nothing here deletes it.
  book.show(view);
  // The order counts, as the expected names below follow it behind the pinned entry. Two addresses
  // start with "lon" in different case to show that only the lower-case one answers a search for
  // "LON".
  ts::itemList = {Server("Frankfurt", "fra.edge.example.net", "de"),
                  Server("London", "lon.edge.example.net", "gb"),
                  Server("Corvanta Private", "lon-prv.edge.example.net", "us", true),
                  Server("Tokyo", "tyo.edge.example.net", "jp"),
                  Server("Lisbon", "LON2.edge.example.net", "pt"),
                  Server("Singapore", "sgp.edge.example.net", "sg")};
  ui::PickerDialog::Options o;
  o.title = "Select your server";
  o.pinnedServers = {ui::PickerUtils::smartLocationServer()};
  // Replaces the picker's plain text rows by rows with a flag, so the pictures show what the home
  // screen shows.
  o.rowBuilder = Row;
  auto handle = ui::PickerDialog::show(nav, o);
  QVERIFY(handle);
  auto* dialog = dynamic_cast<ui::PickerDialog*>(handle->content());

  // `state` tells the pictures of a book apart, `names` is the exact order of entries expected,
  // and `see` goes with the picture to tell a viewer what to look for.
  struct State {
    const char* state;
    const char* search;
    QStringList names;
    const char* see;
  };
  const State states[] = {
      {"", "", {"Smart Location", "Frankfurt", "London", "Corvanta Private", "Tokyo", "Lisbon", "Singapore"},
       "a white dialog over the dimmed screen: \"Select your server\", under it the search field with the grey hint "
       "\"Search...\"; then the rows: a yellow star and \"Smart Location\" first, then Frankfurt (German flag), London "
       "(British flag), \"Corvanta Private\" (US flag with the small teal logo badge over its lower right), Tokyo "
       "(Japanese flag), Lisbon (a grey disc \"PT\": no flag asset), Singapore; each flag a circle"},
      {"search-lon", "LON",
       {"London", "Corvanta Private"},
       "the same dialog with \"LON\" typed in the search field: two rows, London (its name) and \"Corvanta Private\" "
       "with its badge (its address starts with \"lon-\"); Lisbon, whose address starts with capital \"LON2\", is "
       "gone"},
      {"no-match", "zzz", {}, "the dialog with \"zzz\" typed: the list gone, \"No country found.\" centred below"},
  };
  for (const State& s : states) {
    // setText replaces the whole text, so no search is added to the one before and the same open
    // dialog serves all three states.
    dialog->searchField()->setText(s.search);
    // Pending work has to finish before the picture is taken, or it could show the rows of the
    // previous search.
    ui.drain();
    QString png = book.take(s.state, s.see);
    QStringList shown;
    for (const TalServer& e : dialog->state().shown()) shown << e.name.value_or("");
    QCOMPARE(shown, s.names);
    // An empty path means there is no picture to read back; the entries have been compared by
    // then, so that check holds either way.
    if (png.isEmpty()) continue;
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(side->find("PickerTitle")->text, QString("Select your server"));
    const SidecarElement* none = side->find("PickerNoMatch");
    // The label must be listed even when it is hidden; only its `shown` value follows the search.
    QVERIFY(none);
    QCOMPARE(none->shown, s.names.isEmpty());
  }
}

void ServerPictures::panel() {
  UiClock ui;
  PictureBook book("panel");
  auto* page = new QWidget;
  page->setObjectName("HomeBody");
  // The selector keeps the background on the page itself; a rule without it would pass down to the
  // panel's widgets.
  page->setStyleSheet("#HomeBody{background:#F6F9FC;}");
  // The callback is empty because nothing is tapped in these pictures.
  auto* panel = new ui::ServerPanel([] {}, page);
  panel->setGeometry(0, 265, 420, 110);
  book.show(page);
  TalServer fra = Server("Frankfurt", "fra.edge.example.net", "de");
  TalServer lon = Server("London", "lon.edge.example.net", "gb");
  TalServer prv = Server("Corvanta Private Access Frankfurt West", "prv.edge.example.net", "de", true);
  struct State {
    const char* state;
    TalServer selected;
    // Empty when no connection runs, which has to hide the caption.
    std::optional<TalServer> connected;
    const char* see;
  };
  const State states[] = {
      {"smart-location", ui::PickerUtils::smartLocationServer(), std::nullopt,
       "on the pale page a white box with rounded corners and a soft shadow, 30 from each side: a yellow star, "
       "\"Smart Location\" in black and a dark right arrow at the right end; nothing under the box"},
      {"private-access", prv, std::nullopt,
       "the box with the German flag in a circle and the small teal logo badge over its lower right, the long name "
       "\"Corvanta Private Access Frankfurt West\" shrunk onto at most two lines, the arrow; nothing under the box"},
      {"connected-caption", fra, lon,
       "the box shows Frankfurt with the German flag; under it, centred in blue-grey, the caption \"London\": the "
       "server the running connection reached differs from the choice"},
  };
  for (const State& s : states) {
    // 360 and 60 are the box's width and height, checked again in its geometry below.
    panel->showServers(s.selected, s.connected, 360, 60);
    ui.drain();
    QString png = book.take(s.state, s.see);
    if (png.isEmpty()) continue;
    auto side = readSidecar(png);
    QVERIFY(side);
    const SidecarElement* box = side->find("ServerDropdown");
    QVERIFY(box && box->shown);
    // Centred across the page: (420 − 360) / 2 = 30. The top is the panel's 265 plus 10, which
    // leaves 40 of the panel's 110 under the box for the caption.
    QCOMPARE(box->geometry, QRect(30, 275, 360, 60));
    QCOMPARE(side->find("ServerName")->text, s.selected.name.value_or(""));
    QCOMPARE(side->find("ServerArrow")->geometry.size(), QSize(30, 30));
    const SidecarElement* caption = side->find("ConnectedServerCaption");
    QVERIFY(caption);
    // The caption is present in every state and only its visibility changes. In the one state with
    // a connection the reached server, London, differs from the chosen Frankfurt.
    QCOMPARE(caption->shown, s.connected.has_value());
    if (s.connected) QCOMPARE(caption->text, s.connected->name.value_or(""));
  }
}

void ServerPictures::map() {
  using namespace std::chrono_literals;
  UiClock ui;
  ui::MapTaskNewUI::setRenderOnUiThread(true);  // the picture at a known moment
  // The shown server outlives the book, which takes the map with it.
  kit::Observable<TalServer> shown{ui::PickerUtils::smartLocationServer()};
  PictureBook book("map");
  auto* page = new QWidget;
  page->setObjectName("MapPage");
  page->setStyleSheet("#MapPage{background:#F6F9FC;}");
  auto* map = new ui::MapTaskNewUI(&shown, false, page);
  map->setGeometry(0, 140, 420, 261);
  book.show(page);
  // Lets the map's first appearance finish: the first state advances by nothing and already
  // expects full opacity.
  ui.advance(1s);
  TalServer fra = Server("Frankfurt", "fra.edge.example.net", "de");
  // Server() leaves the position unset, so each server for the map gets its own here.
  fra.x = 0.262;
  fra.y = 0.111;
  TalServer tyo = Server("Tokyo", "tyo.edge.example.net", "jp");
  tyo.x = 0.444;
  tyo.y = 0.151;
  struct State {
    const char* state;
    const TalServer* server;  // null: keep
    std::chrono::milliseconds advance;
    double opacity;
    const char* see;
  };
  // The order matters. "fading" begins with the view of Europe that "server" has left fully
  // opaque, and its picture is taken while that old view is still on screen.
  const State states[] = {
      {"smart-location", nullptr, 0ms, 1.0,
       "a box 261 high under a pale band: the light blue-grey world map, zoomed so that it covers the box (the middle "
       "latitudes, Europe to Asia), no marker"},
      {"server", &fra, 2000ms, 1.0,
       "the box zoomed into central Europe: the navy marker pole with its teal pennant at the box's centre on "
       "Germany, the map's coasts around it, fully opaque"},
      {"fading", &tyo, 500ms, 0.525,
       "half a second after Tokyo was picked: the same Europe view, about half faded towards white, the marker still "
       "on Germany"},
  };
  for (const State& s : states) {
    if (s.server) shown.set(*s.server);
    // A second at a time: the fade-in starts when the fade-out has ended.
    for (auto left = s.advance; left > 0ms; left -= std::min(left, std::chrono::milliseconds(100)))
      ui.advance(std::min(left, std::chrono::milliseconds(100)));
    // Opacity is a computed fraction, hence the small tolerance; the message names the state and
    // the value found.
    QVERIFY2(std::abs(map->opacity() - s.opacity) < 1e-9, qPrintable(QString(s.state) + " " + QString::number(map->opacity())));
    QString png = book.take(s.state, s.see);
    if (png.isEmpty()) continue;
    auto side = readSidecar(png);
    QVERIFY(side);
    // Zooming changes what is drawn inside the box, while the box itself must stay where it was
    // put.
    QCOMPARE(side->find("MapTaskNewUI")->geometry, QRect(0, 140, 420, 261));
  }
  // The switch is static and would otherwise stay on for whatever uses the map after this test.
  ui::MapTaskNewUI::setRenderOnUiThread(false);
}

namespace {

// The layout makes the flag and the name children of the row, so they go when the row goes; the
// row itself has no parent yet and is left to the picker. The stretch of 1 gives the name all the
// width the fixed flag leaves, and a server without a name gets an empty label.
QWidget* Row(const TalServer& s) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(15);
  l->addWidget(new ui::FlagCircle(s, 35));
  auto* name = new QLabel(s.name.value_or(""));
  name->setObjectName("PickerRowName");
  name->setFont(ui::TalTheme::getThemeData().listTitle().font());
  l->addWidget(name, 1);
  return w;
}

}  // namespace

// As the test class is defined in this source file, its moc code is included after it.
QTEST_MAIN(ServerPictures)
#include "server_pictures.moc"
