#include <QDesktopServices>
#include <QSysInfo>
#include <QTest>
#include <QUrl>

#include "quill/codec.h"
#include "quill/engine.h"
#include "quill/method_channel.h"
#include "quill/plugins/plugins.h"

using namespace quill;

// A row's value in the data tables (QMetaType cannot take the recursive type itself).
struct Val {
  EncodableValue v;
  Val() = default;
  Val(EncodableValue x) : v(std::move(x)) {}
};
Q_DECLARE_METATYPE(Val)
template <typename... A>
Val V(A&&... a) {
  return Val(EncodableValue(std::forward<A>(a)...));
}

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(uint8_t(b));
  return v;
}

// What one call's answer turned out to be.
struct Outcome {
  enum Kind { kNone, kSuccess, kError, kNotImplemented } kind = kNone;
  int count = 0;
  EncodableValue value;
  std::string code, message;
  EncodableValue details;
};

std::unique_ptr<MethodResult> Capture(std::shared_ptr<Outcome> o) {
  return std::make_unique<MethodResultFunctions>(
      [o](const EncodableValue& v) {
        o->kind = Outcome::kSuccess;
        o->value = v;
        ++o->count;
      },
      [o](const std::string& c, const std::string& m, const EncodableValue& d) {
        o->kind = Outcome::kError;
        o->code = c;
        o->message = m;
        o->details = d;
        ++o->count;
      },
      [o] {
        o->kind = Outcome::kNotImplemented;
        ++o->count;
      });
}

// Catches links handed to QDesktopServices.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& u) { opened.append(u); }
};

}  // namespace

class QuillTest : public QObject {
  Q_OBJECT

 private slots:
  void roundTrip_data() {
    QTest::addColumn<Val>("row");
    QTest::newRow("null") << V();
    QTest::newRow("true") << V(true);
    QTest::newRow("false") << V(false);
    QTest::newRow("int32 min") << V(int32_t(INT32_MIN));
    QTest::newRow("int32 -1") << V(int32_t(-1));
    QTest::newRow("int64 max") << V(int64_t(INT64_MAX));
    QTest::newRow("int64 small") << V(int64_t(7));
    QTest::newRow("double") << V(3.25);
    QTest::newRow("double negative zero") << V(-0.0);
    QTest::newRow("empty text") << V(std::string());
    QTest::newRow("utf-8 text") << V("Grüße 🌍");
    QTest::newRow("text of 253") << V(std::string(253, 'a'));
    QTest::newRow("text of 254") << V(std::string(254, 'b'));
    QTest::newRow("text of 65535") << V(std::string(65535, 'c'));
    QTest::newRow("text of 65536") << V(std::string(65536, 'd'));
    QTest::newRow("bytes with zeros") << V(std::vector<uint8_t>{0, 1, 0, 255});
    QTest::newRow("empty list") << V(EncodableList{});
    QTest::newRow("mixed list") << V(
        EncodableList{EncodableValue(1), EncodableValue("x"), EncodableValue(), EncodableValue(2.5)});
    QTest::newRow("map") << V(
        EncodableMap{{EncodableValue("a"), EncodableValue(int64_t(1))}, {EncodableValue(2), EncodableValue(false)}});
    QTest::newRow("nested") << V(
        EncodableMap{{EncodableValue("list"), EncodableValue(EncodableList{EncodableValue(EncodableMap{
                                                  {EncodableValue("k"), EncodableValue(std::vector<uint8_t>{9})}})})}});
  }
  void roundTrip() {
    QFETCH(Val, row);
    const EncodableValue& value = row.v;
    const auto& codec = StandardMessageCodec::GetInstance();
    auto bytes = codec.EncodeMessage(value);
    auto back = codec.DecodeMessage(bytes);
    QVERIFY2(back.has_value(), back ? "" : back.error().Text().c_str());
    QVERIFY(*back == value);
    QCOMPARE(back->index(), value.index());  // int32 stays int32, int64 stays int64
  }

  void wireForm_data() {
    QTest::addColumn<Val>("row");
    QTest::addColumn<QByteArray>("wire");
    auto qb = [](std::initializer_list<int> l) {
      auto v = Bytes(l);
      return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
    };
    QTest::newRow("null") << V() << qb({0});
    QTest::newRow("true") << V(true) << qb({1});
    QTest::newRow("false") << V(false) << qb({2});
    QTest::newRow("int32") << V(int32_t(0x01020304)) << qb({3, 4, 3, 2, 1});
    QTest::newRow("int64") << V(int64_t(-2)) << qb({4, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    QTest::newRow("double 1.0") << V(1.0) << qb({6, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f});
    QTest::newRow("text") << V("hi") << qb({7, 2, 'h', 'i'});
    QTest::newRow("bytes") << V(std::vector<uint8_t>{5}) << qb({8, 1, 5});
    QTest::newRow("list") << V(EncodableList{EncodableValue(true)}) << qb({12, 1, 1});
    QTest::newRow("map") << V(EncodableMap{{EncodableValue(), EncodableValue(false)}}) << qb({13, 1, 0, 2});
  }
  void wireForm() {
    QFETCH(Val, row);
    const EncodableValue& value = row.v;
    QFETCH(QByteArray, wire);
    auto bytes = StandardMessageCodec::GetInstance().EncodeMessage(value);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())), wire);
  }

  void longSizes() {
    // 254 and 65536 switch the size to its two- and four-byte forms.
    auto b254 = StandardMessageCodec::GetInstance().EncodeMessage(EncodableValue(std::string(254, 'x')));
    QCOMPARE(int(b254[1]), 254);
    QCOMPARE(int(b254[2]) | int(b254[3]) << 8, 254);
    auto b64k = StandardMessageCodec::GetInstance().EncodeMessage(EncodableValue(std::string(65536, 'x')));
    QCOMPARE(int(b64k[1]), 255);
    QCOMPARE(int(b64k[2]) | int(b64k[3]) << 8 | int(b64k[4]) << 16, 65536);
  }

  void malformed_data() {
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("unknown type") << QByteArray("\x63", 1);
    QTest::newRow("short int32") << QByteArray("\x03\x01\x02", 3);
    QTest::newRow("text longer than message") << QByteArray(
        "\x07\x05"
        "ab",
        4);
    QTest::newRow("huge size") << QByteArray("\x08\xff\xff\xff\xff\x7f", 6);
    QTest::newRow("list missing element") << QByteArray("\x0c\x02\x00", 3);
    QTest::newRow("map missing value") << QByteArray("\x0d\x01\x00", 3);
    QTest::newRow("trailing bytes") << QByteArray("\x00\x00", 2);
    QTest::newRow("deep nesting") << QByteArray(100000, '\x0c');
  }
  void malformed() {
    QFETCH(QByteArray, wire);
    auto r = StandardMessageCodec::GetInstance().DecodeMessage(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), size_t(wire.size())));
    QVERIFY(!r.has_value());
  }

  void methodCallEnvelope() {
    const auto& codec = StandardMethodCodec::GetInstance();
    MethodCall call{"getPlatformVersion", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue(1)}})};
    auto bytes = codec.EncodeMethodCall(call);
    auto back = codec.DecodeMethodCall(bytes);
    QVERIFY(back.has_value());
    QCOMPARE(back->method, call.method);
    QVERIFY(back->arguments == call.arguments);
    // The name must be a text.
    auto bad = StandardMessageCodec::GetInstance().EncodeMessage(EncodableValue(5));
    bad.push_back(0);
    QVERIFY(!codec.DecodeMethodCall(bad).has_value());
  }

  void replyEnvelopes() {
    const auto& codec = StandardMethodCodec::GetInstance();
    auto o = std::make_shared<Outcome>();
    auto r = Capture(o);
    codec.DecodeAndProcessResponseEnvelope(codec.EncodeSuccessEnvelope(EncodableValue("Event Received")), r.get());
    QCOMPARE(o->kind, Outcome::kSuccess);
    QVERIFY(o->value == EncodableValue("Event Received"));

    o = std::make_shared<Outcome>();
    r = Capture(o);
    codec.DecodeAndProcessResponseEnvelope(codec.EncodeErrorEnvelope("E1", "went wrong", EncodableValue(3)), r.get());
    QCOMPARE(o->kind, Outcome::kError);
    QCOMPARE(o->code, std::string("E1"));
    QCOMPARE(o->message, std::string("went wrong"));
    QVERIFY(o->details == EncodableValue(3));

    o = std::make_shared<Outcome>();
    r = Capture(o);
    codec.DecodeAndProcessResponseEnvelope({}, r.get());
    QCOMPARE(o->kind, Outcome::kNotImplemented);

    o = std::make_shared<Outcome>();
    r = Capture(o);
    codec.DecodeAndProcessResponseEnvelope(Bytes({9, 0}), r.get());
    QCOMPARE(o->kind, Outcome::kError);
    QCOMPARE(o->code, std::string("bad-envelope"));
  }

  // A call crosses to the other end of the engine and comes back answered once.
  void channelCallAndAnswer() {
    Engine engine;
    MethodChannel ui(engine.ui_messenger(), "test/echo");
    MethodChannel host(engine.messenger(), "test/echo");
    std::vector<std::string> seen;
    ui.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      seen.push_back(call.method);
      if (call.method == "echo")
        result->Success(call.arguments);
      else if (call.method == "fail")
        result->Error("BAD", "no", EncodableValue(1));
      else
        result->NotImplemented();
    });
    auto ok = std::make_shared<Outcome>(), err = std::make_shared<Outcome>(), ni = std::make_shared<Outcome>();
    host.InvokeMethod("echo", EncodableValue("x"), Capture(ok));
    host.InvokeMethod("fail", EncodableValue(), Capture(err));
    host.InvokeMethod("other", EncodableValue(), Capture(ni));
    // Answers are asynchronous: nothing has happened yet.
    QCOMPARE(ok->count, 0);
    QTRY_COMPARE(ni->count, 1);
    QCOMPARE(ok->kind, Outcome::kSuccess);
    QVERIFY(ok->value == EncodableValue("x"));
    QCOMPARE(err->kind, Outcome::kError);
    QCOMPARE(err->code, std::string("BAD"));
    QCOMPARE(ni->kind, Outcome::kNotImplemented);
    QCOMPARE(seen, (std::vector<std::string>{"echo", "fail", "other"}));
    // Calls do not reach handlers of the same end.
    auto self = std::make_shared<Outcome>();
    ui.InvokeMethod("echo", EncodableValue(), Capture(self));
    QTRY_COMPARE(self->count, 1);
    QCOMPARE(self->kind, Outcome::kNotImplemented);
  }

  void laterHandlerReplacesEarlier() {
    Engine engine;
    int first = 0, second = 0;
    MethodChannel(engine.ui_messenger(), "quill.native/helper")
        .SetMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
          ++first;
          r->Success(EncodableValue("first"));
        });
    MethodChannel(engine.ui_messenger(), "quill.native/helper")
        .SetMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
          ++second;
          r->Success(EncodableValue("second"));
        });
    auto o = std::make_shared<Outcome>();
    MethodChannel(engine.messenger(), "quill.native/helper").InvokeMethod("WindowClosed", {}, Capture(o));
    QTRY_COMPARE(o->count, 1);
    QCOMPARE(first, 0);
    QCOMPARE(second, 1);
    QVERIFY(o->value == EncodableValue("second"));
  }

  void everyCallAnsweredExactlyOnce() {
    Engine engine;
    MethodChannel ui(engine.ui_messenger(), "test/once");
    std::unique_ptr<MethodResult> kept;
    ui.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> r) {
      if (call.method == "twice") {
        r->Success(EncodableValue(1));
        r->Success(EncodableValue(2));
        r->Error("late");
      } else if (call.method == "drop") {
        // dropped without an answer
      } else if (call.method == "keep") {
        kept = std::move(r);
      }
    });
    MethodChannel host(engine.messenger(), "test/once");
    auto twice = std::make_shared<Outcome>(), drop = std::make_shared<Outcome>(), keep = std::make_shared<Outcome>();
    host.InvokeMethod("twice", {}, Capture(twice));
    host.InvokeMethod("drop", {}, Capture(drop));
    host.InvokeMethod("keep", {}, Capture(keep));
    QTRY_COMPARE(drop->count, 1);
    QTRY_VERIFY(kept != nullptr);
    QTest::qWait(20);
    QCOMPARE(twice->count, 1);
    QVERIFY(twice->value == EncodableValue(1));
    QCOMPARE(drop->kind, Outcome::kNotImplemented);
    QCOMPARE(keep->count, 0);
    kept->Success(EncodableValue("later"));
    QTRY_COMPARE(keep->count, 1);
    QVERIFY(keep->value == EncodableValue("later"));
  }

  void noHandlerAndRemovedHandler() {
    Engine engine;
    MethodChannel host(engine.messenger(), "test/none");
    auto o = std::make_shared<Outcome>();
    host.InvokeMethod("x", {}, Capture(o));
    QTRY_COMPARE(o->count, 1);
    QCOMPARE(o->kind, Outcome::kNotImplemented);

    MethodChannel ui(engine.ui_messenger(), "test/none");
    ui.SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->Success(); });
    ui.SetMethodCallHandler(nullptr);
    o = std::make_shared<Outcome>();
    host.InvokeMethod("x", {}, Capture(o));
    QTRY_COMPARE(o->count, 1);
    QCOMPARE(o->kind, Outcome::kNotImplemented);
  }

  void unawaitedCallAndEngineGone() {
    int calls = 0;
    {
      Engine engine;
      MethodChannel(engine.ui_messenger(), "c")
          .SetMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
            ++calls;
            r->Success(EncodableValue("Event Received"));
          });
      MethodChannel(engine.messenger(), "c").InvokeMethod("WindowClosed");
      QTRY_COMPARE(calls, 1);
      // A message still queued when the engine ends is dropped with it.
      MethodChannel(engine.messenger(), "c").InvokeMethod("WindowClosed");
    }
    QTest::qWait(20);
    QCOMPARE(calls, 1);
  }

  void engineWithoutLibrary() {
    QTemporaryDir dir;
    auto project = EngineProject::ForProgramDir(dir.path().toStdString());
    QCOMPARE(project.aot_library_path, dir.path().toStdString() + "/data/app.so");
    QCOMPARE(project.assets_path, dir.path().toStdString() + "/data/quill_assets");
    QCOMPARE(project.icu_data_path, dir.path().toStdString() + "/data/icudtl.dat");
    ViewController vc(420, 640, project);
    QVERIFY(vc.engine() == nullptr);
    QVERIFY(vc.view() == nullptr);
    QVERIFY(!vc.error().IsNil());

    // A file that is not a library fails the same way.
    QDir().mkpath(dir.path() + "/data");
    QFile f(dir.path() + "/data/app.so");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a library");
    f.close();
    Engine engine(project);
    QVERIFY(!engine.Run().has_value());
  }

  void registrarPerName() {
    Engine engine;
    auto* a = engine.GetRegistrarForPlugin("HostlinkPlugin");
    QCOMPARE(engine.GetRegistrarForPlugin("HostlinkPlugin"), a);
    QVERIFY(engine.GetRegistrarForPlugin("Other") != a);
    QCOMPARE(a->messenger(), engine.messenger());
    QCOMPARE(quill::PluginRegistrar::FromHandle(a->handle()), a);
  }

  void deviceIdPlugin() {
    Engine engine;
    DeviceIdPluginRegisterWithRegistrar(engine.GetRegistrarForPlugin("DeviceIdPlugin")->handle());
    MethodChannel ch(engine.ui_messenger(), kDeviceIdChannel);
    auto o = std::make_shared<Outcome>();
    ch.InvokeMethod("getDeviceId", {}, Capture(o));
    QTRY_COMPARE(o->count, 1);
    QByteArray expected = QSysInfo::machineUniqueId();
    if (expected.isEmpty()) {
      QCOMPARE(o->kind, Outcome::kError);
    } else {
      QCOMPARE(o->kind, Outcome::kSuccess);
      QVERIFY(o->value == EncodableValue(expected.toStdString()));
    }
    auto other = std::make_shared<Outcome>();
    ch.InvokeMethod("getdeviceid", {}, Capture(other));
    QTRY_COMPARE(other->count, 1);
    QCOMPARE(other->kind, Outcome::kNotImplemented);
  }

  void urlLauncherPlugin() {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("mailto", &catcher, "open");
    Engine engine;
    UrlLauncherPluginRegisterWithRegistrar(engine.GetRegistrarForPlugin("UrlLauncherPlugin")->handle());
    MethodChannel ch(engine.ui_messenger(), kUrlLauncherChannel);
    auto arg = [](const char* u) { return EncodableValue(EncodableMap{{EncodableValue("url"), EncodableValue(u)}}); };

    struct Row {
      const char* method;
      const char* url;
      bool expected;
    } rows[] = {
        {"canLaunch", "https://example.com/help", true}, {"canLaunch", "mailto:support@example.com", true},
        {"canLaunch", "no scheme here", false},          {"launch", "https://example.com/help", true},
        {"launch", "mailto:support@example.com", true},
    };
    for (const auto& row : rows) {
      auto o = std::make_shared<Outcome>();
      ch.InvokeMethod(row.method, arg(row.url), Capture(o));
      QTRY_COMPARE(o->count, 1);
      QCOMPARE(o->kind, Outcome::kSuccess);
      QVERIFY2(o->value == EncodableValue(row.expected), row.url);
    }
    QCOMPARE(catcher.opened.size(), 2);
    QCOMPARE(catcher.opened[0], QUrl("https://example.com/help"));
    QCOMPARE(catcher.opened[1], QUrl("mailto:support@example.com"));

    auto missing = std::make_shared<Outcome>();
    ch.InvokeMethod("launch", EncodableValue(), Capture(missing));
    QTRY_COMPARE(missing->count, 1);
    QCOMPARE(missing->kind, Outcome::kError);
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("mailto");
  }
};

QTEST_MAIN(QuillTest)
#include "quill_test.moc"
