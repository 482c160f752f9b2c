// The split-tunnel screen against the fake service on test ports, on the manual clock.
#include "ui/pages/testing/service_world.h"  // the fake service before Qt's keyword macros

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "quill/widgets/toast.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/pages/split_tunnel_page.h"
#include "ui/pages/testing/log_lines.h"

using namespace std::chrono_literals;
using ui::SplitTunnelPage;
using ui::testing::LogLines;
using ui::testing::ServiceWorld;
using uipeers::Reply;

namespace {

base::Json J(const char* text) { return base::Json::parse(text); }

// A get's success with the given data; the event's name is what leads the answer to onGetSuccess.
Reply getAnswer(base::Json data) {
  Reply r;
  r.eventID = "SplitTunnelGetSuccess";
  r.data = std::move(data);
  return r;
}

Reply answerWith(const char* id, int code) {
  Reply r;
  r.eventID = id;
  r.code = code;
  return r;
}

// Joins the texts of all labels in the toast, or gives an empty string when there is none.
// findChildren leaves out the object itself, so a toast that is a label is looked at separately.
QString toastText(QWidget* page) {
  QWidget* t = kit::currentToast(page);
  if (!t) return {};
  QStringList parts;
  for (QLabel* l : t->findChildren<QLabel*>())
    if (!l->text().isEmpty()) parts << l->text();
  if (auto* l = qobject_cast<QLabel*>(t); l && !l->text().isEmpty()) parts << l->text();
  return parts.join(" ");
}

}  // namespace

// The world with the split-tunnel screen of "include_ips" pushed and its first
// get answered.
struct SplitWorld : ServiceWorld {
  // The base world is complete before this body runs, so nav and view can be used. After settle
  // the opening's get has been answered, which is why the request counts in these tests begin at
  // 1.
  explicit SplitWorld(const QString& field = "include_ips", const QString& title = "Include IPs") {
    page = SplitTunnelPage::open(nav, field, title);
    view.show();
    settle();
  }
  QLineEdit* field() { return page->entryController(); }
  // Focus comes first so that a Return key sent afterwards lands in a field that has it. Setting
  // the text sends nothing by itself.
  void type(const QString& text) {
    field()->setFocus();
    field()->setText(text);
  }
  void insert() {
    QTest::mouseClick(page->insertButton(), Qt::LeftButton);
    settle();
  }
  void enter() {
    QTest::keyClick(field(), Qt::Key_Return);
    settle();
  }
  // Loads the screen's list through a get answered with `ips`.
  void load(base::Json ips) {
    // This is one more request in the count, the second after the opening's get. The script is
    // cleared at the end so that later requests get the fake's own answers again.
    fake->script("SplitTunnel", getAnswer({{"include_ips", std::move(ips)}}));
    QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
    settle();
    fake->clearScript("SplitTunnel");
  }
  SplitTunnelPage* page = nullptr;
};

// Every test builds a world of its own, so counts, scripts and the fake's list do not carry over
// from one to the next.
class SplitTunnelTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(ui::testing::startScreenTest(dir_));
  }

  void opensWithGetAndShowsTheListSortedAsText();
  void emptyAnswersShowAnEmptyList_data();
  void emptyAnswersShowAnEmptyList();
  void anEmptyFieldSendsNothing();
  void additionClearsTheFieldAndGetsTheListHalfASecondLater();
  void deletionClearsTheFieldAndGetsTheListAfter300ms();
  void aRefusedAdditionShowsItsToastAndKeepsTheText();
  void otherOutcomesOnlyWriteTheirLine_data();
  void otherOutcomesOnlyWriteTheirLine();
  void refreshDuringAnAdditionGoesOutAfterIt();
  void aRequestLostToAnotherScreenLetsTheNextGo();
  void lateAnswersAfterClosingChangeNothing();
  void listsOfDomainsSendOnlyHostNames_data();
  void listsOfDomainsSendOnlyHostNames();
};

void SplitTunnelTest::opensWithGetAndShowsTheListSortedAsText() {
  ServiceWorld w;
  w.fake->script("SplitTunnel", getAnswer({{"include_ips", J(R"(["9.9.9.9","10.0.0.1","10.0.0.0/8"])")}}));
  auto* page = SplitTunnelPage::open(w.nav, "include_ips", "Include IPs");
  // The get has been submitted by the constructor, but its answer needs the event loop, which has
  // not run yet.
  QVERIFY(page->shownEntries().isEmpty());  // nothing until the answer
  w.view.show();
  QVERIFY(w.received(1));
  w.settle();

  auto got = w.fake->received();
  QCOMPARE(int(got.size()), 1);
  QVERIFY(got[0].authorized);
  // The whole request is compared as text, so an additional key would fail the test as surely as a
  // wrong value.
  base::Json want = J(R"({"action":"SplitTunnel","method":"get","field":"include_ips"})");
  want["token"] = ServiceWorld::kToken;
  QCOMPARE(QString::fromStdString(got[0].request.dump()), QString::fromStdString(want.dump()));

  QCOMPARE(page->shownEntries(), QStringList({"10.0.0.0/8", "10.0.0.1", "9.9.9.9"}));
  QCOMPARE(page->state().entries, page->shownEntries());
  // The title on the navigator's bar, with "Refresh" on the bar's right.
  QCOMPARE(w.view.findChild<QLabel*>("AppBarTitle")->text(), QString("Include IPs"));
  QCOMPARE(page->refreshButton()->parentWidget()->objectName(), QString("AppBar"));
  QVERIFY(page->refreshButton()->isVisible());
  QCOMPARE(page->refreshButton()->text(), QString("Refresh"));

  // A shorter answer reuses the rows and hides the rest.
  w.fake->script("SplitTunnel", getAnswer({{"include_ips", J(R"(["8.8.8.8"])")}}));
  QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
  w.settle();
  QCOMPARE(w.count("SplitTunnel"), 2);
  QCOMPARE(page->shownEntries(), QStringList({"8.8.8.8"}));
  // Three rows were made for the first answer; the second shows one of them and makes none.
  QCOMPARE(page->rowsMade(), 3);
}

// The service sends null for an empty list; an answer may lack the key.
void SplitTunnelTest::emptyAnswersShowAnEmptyList_data() {
  QTest::addColumn<QString>("data");
  QTest::newRow("null") << R"({"include_ips":null,"exclude_ips":null})";
  QTest::newRow("empty array") << R"({"include_ips":[]})";
  QTest::newRow("key missing") << R"({})";
  // The page logs this one as an error, yet the screen ends up the same as for the other cases.
  QTest::newRow("not a list") << R"({"include_ips":"10.0.0.1"})";
}

void SplitTunnelTest::emptyAnswersShowAnEmptyList() {
  QFETCH(QString, data);
  SplitWorld w;
  // Starts from a filled list, so that an answer which was merely ignored would leave a row behind
  // and fail the test.
  w.load(J(R"(["10.1.2.0/24"])"));
  QCOMPARE(w.page->shownEntries(), QStringList({"10.1.2.0/24"}));
  w.fake->script("SplitTunnel", getAnswer(base::Json::parse(data.toStdString())));
  QTest::mouseClick(w.page->refreshButton(), Qt::LeftButton);
  w.settle();
  QVERIFY(w.page->shownEntries().isEmpty());
  QVERIFY(w.page->state().entries.isEmpty());
}

void SplitTunnelTest::anEmptyFieldSendsNothing() {
  SplitWorld w;
  QCOMPARE(w.count("SplitTunnel"), 1);
  w.insert();
  w.enter();
  // Longer than both reload delays, so a get scheduled by mistake would have been counted by now.
  w.advance(1s);
  QCOMPARE(w.count("SplitTunnel"), 1);  // only the get of the opening
}

void SplitTunnelTest::additionClearsTheFieldAndGetsTheListHalfASecondLater() {
  SplitWorld w;
  // The same steps by the Insert button and by the Return key, which both lead to validate().
  for (bool byEnter : {false, true}) {
    const QString entry = byEnter ? "10.9.0.0/16" : "10.1.2.0/24";
    // Restarts the count for this round: the addition is request one and the reload after it
    // request two.
    w.fake->clearReceived();
    w.type(entry);
    if (byEnter) w.enter();
    else w.insert();
    auto adds = w.requests("SplitTunnel");
    QCOMPARE(int(adds.size()), 1);
    base::Json want = base::Json::object();
    want["action"] = "SplitTunnel";
    want["method"] = "add";
    want["include_ips"] = base::Json::array({entry.toStdString()});
    want["token"] = ServiceWorld::kToken;
    QCOMPARE(QString::fromStdString(adds[0].dump()), QString::fromStdString(want.dump()));
    QCOMPARE(w.field()->text(), QString());  // cleared on the answer
    // Stops one millisecond short of the 500 and then takes the last one, which pins the delay
    // exactly from both sides.
    w.advance(499ms);
    QCOMPARE(w.count("SplitTunnel"), 1);
    w.advance(1ms);
    QCOMPARE(w.count("SplitTunnel"), 2);
    QCOMPARE(w.requests("SplitTunnel")[1].value("method", ""), std::string("get"));
  }
  // Nothing is scripted here: the fake keeps the additions itself, so after the second round its
  // list holds both entries.
  QCOMPARE(w.page->shownEntries(), QStringList({"10.1.2.0/24", "10.9.0.0/16"}));
}

void SplitTunnelTest::deletionClearsTheFieldAndGetsTheListAfter300ms() {
  SplitWorld w;
  w.type("10.1.2.0/24");
  w.insert();
  // Lets the reload after the addition run. Until then no row shows the entry, and deleteButtonOf
  // would return null.
  w.advance(500ms);
  QCOMPARE(w.page->shownEntries(), QStringList({"10.1.2.0/24"}));
  // Text that has nothing to do with the deletion, to show that a successful delete empties the
  // field all the same.
  w.type("half typed");
  w.fake->clearReceived();
  QTest::mouseClick(w.page->deleteButtonOf("10.1.2.0/24"), Qt::LeftButton);
  w.settle();
  auto sent = w.requests("SplitTunnel");
  QCOMPARE(int(sent.size()), 1);
  QCOMPARE(sent[0].value("method", ""), std::string("delete"));
  QCOMPARE(QString::fromStdString(sent[0]["include_ips"].dump()), QString(R"(["10.1.2.0/24"])"));
  QCOMPARE(w.field()->text(), QString());
  QCOMPARE(w.page->shownEntries(), QStringList({"10.1.2.0/24"}));  // until the get
  w.advance(299ms);
  QCOMPARE(w.count("SplitTunnel"), 1);
  w.advance(1ms);
  QCOMPARE(w.count("SplitTunnel"), 2);
  // The fake's list is empty again: its answer holds [], the screen shows nothing.
  QVERIFY(w.page->shownEntries().isEmpty());
}

void SplitTunnelTest::aRefusedAdditionShowsItsToastAndKeepsTheText() {
  SplitWorld w;
  w.load(J(R"(["8.8.8.8"])"));
  w.fake->script("SplitTunnel", answerWith("SplitTunnelAddFailed", 400));
  w.type("not-an-address");
  w.insert();
  QCOMPARE(toastText(w.page), QString("Unable to add the item"));
  QCOMPARE(w.field()->text(), QString("not-an-address"));
  QCOMPARE(w.page->shownEntries(), QStringList({"8.8.8.8"}));
  // Well past the 500 ms after which a successful addition would ask again. The three requests are
  // the opening's get, the load and the refused addition.
  w.advance(2s);
  QCOMPARE(w.count("SplitTunnel"), 3);  // nothing asked after the refusal
}

// Every outcome but get's, add's and delete's success and add's refusal: the
// callback's line, and the screen as it was.
void SplitTunnelTest::otherOutcomesOnlyWriteTheirLine_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QString>("outcome");
  QTest::addColumn<QString>("line");
  const char* methods[] = {"get", "add", "delete"};
  const char* names[] = {"Get", "Add", "Delete"};
  for (int i = 0; i < 3; ++i) {
    QString m = methods[i], n = names[i];
    // The addition's refusal is left out because it shows a toast and has a test of its own. The
    // names are put together from the parts, so "get" and "Get" give the line "onGetFailed".
    if (m != "add") QTest::newRow(qPrintable(m + " failed")) << m << "failed" << "on" + n + "Failed";
    QTest::newRow(qPrintable(m + " timed out")) << m << "silent" << "on" + n + "Timeout";
    QTest::newRow(qPrintable(m + " busy")) << m << "busy" << "on" + n + "Busy";
    QTest::newRow(qPrintable(m + " busy, old form")) << m << "busy-old" << "on" + n + "Busy";
  }
}

void SplitTunnelTest::otherOutcomesOnlyWriteTheirLine() {
  QFETCH(QString, method);
  QFETCH(QString, outcome);
  QFETCH(QString, line);
  SplitWorld w;
  w.load(J(R"(["10.0.0.1","9.9.9.9"])"));
  Reply r;
  if (outcome == "failed") {
    // Turns the method's first letter to upper case to form the event's name: "get" becomes
    // "SplitTunnelGetFailed".
    const QString id = "SplitTunnel" + QString(method[0].toUpper()) + method.mid(1) + "Failed";
    r = answerWith(qPrintable(id), 400);
  } else if (outcome == "silent") {
    // A reply without an event is no answer at all, which leaves the outcome to the link's
    // time-out.
    r.eventID.reset();
  } else {
    r.eventID.reset();
    r.busy = outcome == "busy" ? Reply::Busy::kCombined : Reply::Busy::kOld;
  }
  w.fake->script("SplitTunnel", r);
  LogLines log;
  // Typed for all three methods, so that the later check of the field means something for each: a
  // success of add or delete would have emptied it. For the deletion the same text also names an
  // existing row.
  w.type("10.0.0.1");
  if (method == "get") QTest::mouseClick(w.page->refreshButton(), Qt::LeftButton);
  else if (method == "add") QTest::mouseClick(w.page->insertButton(), Qt::LeftButton);
  else QTest::mouseClick(w.page->deleteButtonOf("10.0.0.1"), Qt::LeftButton);
  w.settle();
  if (outcome == "silent") {
    // One millisecond before the time-out the line must still be absent, and at 5 s it must be
    // there.
    w.advance(4999ms);
    QCOMPARE(log.count(line), 0);
    w.advance(1ms);  // the link's 5 s
  }
  QCOMPARE(log.count(line), 1);
  QCOMPARE(w.page->shownEntries(), QStringList({"10.0.0.1", "9.9.9.9"}));
  QCOMPARE(w.field()->text(), QString("10.0.0.1"));
  QVERIFY(!kit::currentToast(w.page));
  QVERIFY(!w.page->state().requestPending());
  // Covers the 500 and 300 ms delays, so a reload wrongly started by one of these outcomes would
  // raise the count above three.
  w.advance(1s);
  QCOMPARE(w.count("SplitTunnel"), 3);  // the opening's get, the load, this one
}

// One request at a time: "Refresh" pressed while an addition waits for its
// answer goes out after that answer, and the answer reaches the addition.
void SplitTunnelTest::refreshDuringAnAdditionGoesOutAfterIt() {
  SplitWorld w;
  Reply slow = answerWith("SplitTunnelAddSuccess", 200);
  // Long enough to press Refresh meanwhile, and short of the link's 5 s and the page's 6 s, so
  // neither timer steps in.
  slow.delay = base::Second * 2;
  w.fake->script("SplitTunnel", slow);
  w.fake->clearReceived();
  w.type("10.1.2.0/24");
  w.insert();
  // Both presses must wait: the fake has seen one request and the state holds two.
  QTest::mouseClick(w.page->refreshButton(), Qt::LeftButton);
  QTest::mouseClick(w.page->refreshButton(), Qt::LeftButton);
  w.settle();
  QCOMPARE(w.count("SplitTunnel"), 1);
  QCOMPARE(w.page->state().waitingCount(), 2);
  QCOMPARE(w.field()->text(), QString("10.1.2.0/24"));
  w.fake->clearScript("SplitTunnel");
  // The addition already has its slow reply under way, so this script serves the gets that follow.
  w.fake->script("SplitTunnel", getAnswer({{"include_ips", J(R"(["10.1.2.0/24"])")}}));
  w.advance(2s);
  // The addition's answer cleared the field, then the two gets went out in turn.
  QCOMPARE(w.field()->text(), QString());
  std::vector<std::string> methods;
  for (const auto& r : w.requests("SplitTunnel")) methods.push_back(r.value("method", ""));
  QCOMPARE(methods, (std::vector<std::string>{"add", "get", "get"}));
  QCOMPARE(w.page->shownEntries(), QStringList({"10.1.2.0/24"}));
  // The addition was answered at 2 s, and its reload follows 500 ms later as the fourth request,
  // behind the two gets that had been waiting.
  w.advance(500ms);  // and the addition's own get
  QCOMPARE(w.count("SplitTunnel"), 4);
}

// Another screen's request takes the link's one slot, and with it the
// pending get's callbacks: the waiting request still goes out.
void SplitTunnelTest::aRequestLostToAnotherScreenLetsTheNextGo() {
  SplitWorld w;
  Reply silent;
  silent.eventID.reset();
  w.fake->script("SplitTunnel", silent);
  w.fake->script("Disconnect", silent);
  w.fake->clearReceived();
  QTest::mouseClick(w.page->refreshButton(), Qt::LeftButton);
  w.settle();
  // Called on the link directly, past the page, so the page still counts its get as pending and no
  // callback will tell it otherwise.
  ui::ueapp::disconnect({});  // replaces the pending get
  w.type("10.1.2.0/24");
  w.insert();
  // The addition is held back behind the lost get and has not reached the fake.
  QCOMPARE(w.count("SplitTunnel"), 1);
  // As long as the page's watchdog. It then finds that the link holds no split-tunnel request,
  // gives the get up and lets the addition go.
  w.advance(6s);
  QCOMPARE(w.count("SplitTunnel"), 2);
  QCOMPARE(w.requests("SplitTunnel")[1].value("method", ""), std::string("add"));
}

void SplitTunnelTest::lateAnswersAfterClosingChangeNothing() {
  SplitWorld w;
  Reply slow = answerWith("SplitTunnelAddSuccess", 200);
  slow.delay = base::Second * 1;
  w.fake->script("SplitTunnel", slow);
  w.type("10.1.2.0/24");
  w.insert();
  QTest::mouseClick(w.page->refreshButton(), Qt::LeftButton);  // waits
  // Two requests so far, the opening's get and the slow addition; the second get is still in the
  // page's queue.
  const int before = w.count("SplitTunnel");
  w.nav->pop();
  w.settle();
  // Goes past the answer at 1 s and the 500 ms after it, when a living page would have sent its
  // reload.
  w.advance(2s);
  QCOMPARE(w.count("SplitTunnel"), before);  // neither the waiting get nor the delayed one
  QCOMPARE(w.nav->depth(), 1);
}

void SplitTunnelTest::listsOfDomainsSendOnlyHostNames_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("sent");
  QTest::newRow("ips: anything goes to the service") << "include_ips" << "not an address" << true;
  QTest::newRow("domains: host") << "include_domains" << "example.com" << true;
  QTest::newRow("domains: single label") << "exclude_domains" << "intranet" << true;
  // Exercises the optional parts together: a hyphen inside a label, a port, a path and a query.
  QTest::newRow("domains: https address with path") << "include_domains" << "https://a-b.example.org:8443/x?y"
                                                     << true;
  QTest::newRow("domains: http address") << "include_domains" << "HTTP://example.com" << true;
  QTest::newRow("domains: other scheme") << "include_domains" << "ftp://example.com" << false;
  QTest::newRow("domains: space") << "include_domains" << "exa mple.com" << false;
  QTest::newRow("domains: empty label") << "include_domains" << "example..com" << false;
  QTest::newRow("domains: hyphen at the end of a label") << "include_domains" << "bad-.com" << false;
  QTest::newRow("domains: path without scheme") << "include_domains" << "example.com/x" << false;
  QTest::newRow("domains: underscore") << "include_domains" << "a_b.com" << false;
  // The name does not end in "domains", so the text passes without a check although it could not
  // be a host name.
  QTest::newRow("other list: unchanged") << "include_apps" << "C:\\app.exe" << true;
}

void SplitTunnelTest::listsOfDomainsSendOnlyHostNames() {
  QFETCH(QString, field);
  QFETCH(QString, text);
  QFETCH(bool, sent);
  SplitWorld w(field, "List");
  w.type(text);
  w.insert();
  auto requests = w.requests("SplitTunnel");
  // The opening's get is always one of them, and a text that was let through adds the second. A
  // wrong count leaves the function here, before the index below is used.
  QCOMPARE(int(requests.size()), sent ? 2 : 1);
  if (sent) QCOMPARE(QString::fromStdString(requests[1]["include_ips"][0].get<std::string>()), text);
  else QCOMPARE(w.field()->text(), text);
}

QTEST_MAIN(SplitTunnelTest)
#include "split_tunnel_test.moc"
