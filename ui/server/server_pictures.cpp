// Pictures of the server choice: the picker dialog over a blank screen.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/app/tal_theme.h"
#include "ui/server/picker_dialog.h"
#include "ui/server/picker_utils.h"
#include "ui/services/tal_servers.h"
#include "ui/utils/assets.h"

namespace ts = ui::tal_servers;
using namespace kit::testing;
using ui::TalServer;

namespace {

class Blank : public kit::Page {
 protected:
  void onRebuild() override {}
};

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

class ServerPictures : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { ui::setAssetsDir(UI_ASSETS_DIR); }
  void picker();
};

void ServerPictures::picker() {
  UiClock ui;
  PictureBook book("picker");
  auto* view = new QWidget;
  view->setObjectName("View");
  auto* nav = kit::Navigator::install(view);
  nav->setRoot(new Blank);
  book.show(view);
  ts::itemList = {Server("Frankfurt", "fra.edge.example.net", "de"),
                  Server("London", "lon.edge.example.net", "gb"),
                  Server("Corvanta Private", "lon-prv.edge.example.net", "us", true),
                  Server("Tokyo", "tyo.edge.example.net", "jp"),
                  Server("Lisbon", "LON2.edge.example.net", "pt"),
                  Server("Singapore", "sgp.edge.example.net", "sg")};
  ui::PickerDialog::Options o;
  o.title = "Select your server";
  o.pinnedServers = {ui::PickerUtils::smartLocationServer()};
  o.rowBuilder = Row;
  auto handle = ui::PickerDialog::show(nav, o);
  QVERIFY(handle);
  auto* dialog = dynamic_cast<ui::PickerDialog*>(handle->content());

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
    dialog->searchField()->setText(s.search);
    ui.drain();
    QString png = book.take(s.state, s.see);
    QStringList shown;
    for (const TalServer& e : dialog->state().shown()) shown << e.name.value_or("");
    QCOMPARE(shown, s.names);
    if (png.isEmpty()) continue;
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(side->find("PickerTitle")->text, QString("Select your server"));
    const SidecarElement* none = side->find("PickerNoMatch");
    QVERIFY(none);
    QCOMPARE(none->shown, s.names.isEmpty());
  }
}

namespace {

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

QTEST_MAIN(ServerPictures)
#include "server_pictures.moc"
