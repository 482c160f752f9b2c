#include <QTemporaryDir>
#include <QTest>

#include "hostlink/include/hostlink_plugin.h"
#include "hostlink/windows_version.h"
#include "platform/registry.h"
#include "quill/engine.h"
#include "quill/method_channel.h"

using namespace quill;

namespace {

struct Answer {
  int count = 0;
  enum { kNone, kSuccess, kError, kNotImplemented } kind = kNone;
  std::string text;
};

std::unique_ptr<MethodResult> Capture(std::shared_ptr<Answer> a) {
  return std::make_unique<MethodResultFunctions>(
      [a](const EncodableValue& v) {
        ++a->count;
        a->kind = Answer::kSuccess;
        if (auto* s = std::get_if<std::string>(&v)) a->text = *s;
      },
      [a](const std::string&, const std::string&, const EncodableValue&) {
        ++a->count;
        a->kind = Answer::kError;
      },
      [a] {
        ++a->count;
        a->kind = Answer::kNotImplemented;
      });
}

}  // namespace

class HostlinkTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<Engine> engine_;

  std::shared_ptr<Answer> Call(const std::string& method, EncodableValue args = {}) {
    auto a = std::make_shared<Answer>();
    MethodChannel(engine_->ui_messenger(), "hostlink").InvokeMethod(method, std::move(args), Capture(a));
    if (!QTest::qWaitFor([&] { return a->count > 0; }, 2000)) return a;
    QTest::qWait(5);  // a second answer would show up here
    return a;
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_REGISTRY", (dir_.path() + "/hive.json").toUtf8());
    engine_ = std::make_unique<Engine>();
    HostlinkPluginRegisterWithRegistrar(engine_->GetRegistrarForPlugin("HostlinkPlugin")->handle());
  }
  void cleanupTestCase() { engine_.reset(); }

  void platformVersion_data() {
    QTest::addColumn<QString>("dwords");   // "major.minor" stored as the two numbers, or empty
    QTest::addColumn<QString>("text");     // "CurrentVersion", or empty
    QTest::addColumn<int>("servicePack");  // -1: none stored
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing stored") << ""
                                    << "" << -1 << "Windows 10+";
    QTest::newRow("10.0") << "10.0"
                          << "6.3" << -1 << "Windows 10+";
    QTest::newRow("11 reports 10.0") << "10.0"
                                     << "" << -1 << "Windows 10+";
    QTest::newRow("8.1 is 6.3") << ""
                                << "6.3" << -1 << "Windows 8";
    QTest::newRow("6.2") << ""
                         << "6.2" << -1 << "Windows 8";
    QTest::newRow("6.1") << ""
                         << "6.1" << -1 << "Windows 7";
    QTest::newRow("6.1 SP1") << ""
                             << "6.1" << 1 << "Windows 7";
    QTest::newRow("6.0 SP2") << ""
                             << "6.0" << 2 << "Windows ";
    QTest::newRow("5.1") << ""
                         << "5.1" << -1 << "Windows ";
  }
  void platformVersion() {
    QFETCH(QString, dwords);
    QFETCH(QString, text);
    QFETCH(int, servicePack);
    QFETCH(QString, expected);
    namespace reg = platform::registry;
    (void)reg::DeleteKey(hostlink::kCurrentVersionKey);
    if (!dwords.isEmpty()) {
      auto parts = dwords.split('.');
      QVERIFY(reg::SetDword(hostlink::kCurrentVersionKey, "CurrentMajorVersionNumber", parts[0].toUInt()).has_value());
      QVERIFY(reg::SetDword(hostlink::kCurrentVersionKey, "CurrentMinorVersionNumber", parts[1].toUInt()).has_value());
    }
    if (!text.isEmpty())
      QVERIFY(reg::SetString(hostlink::kCurrentVersionKey, "CurrentVersion", text.toStdString()).has_value());
    if (servicePack >= 0)
      QVERIFY(reg::SetDword(hostlink::kCurrentVersionKey, "ServicePackMajor", unsigned(servicePack)).has_value());

    // Arguments are ignored.
    for (EncodableValue args :
         {EncodableValue(), EncodableValue(EncodableMap{{EncodableValue("x"), EncodableValue(1)}})}) {
      auto a = Call("getPlatformVersion", args);
      QCOMPARE(a->count, 1);
      QCOMPARE(a->kind, Answer::kSuccess);
      QCOMPARE(QString::fromStdString(a->text), expected);
    }
  }

  void otherMethodsNotImplemented_data() {
    QTest::addColumn<QString>("method");
    QTest::newRow("other case") << "getplatformversion";
    QTest::newRow("upper case") << "GETPLATFORMVERSION";
    QTest::newRow("trailing blank") << "getPlatformVersion ";
    QTest::newRow("one short") << "getPlatformVersio";
    QTest::newRow("restart") << "reStartService";
    QTest::newRow("empty") << "";
  }
  void otherMethodsNotImplemented() {
    QFETCH(QString, method);
    auto a = Call(method.toStdString());
    QCOMPARE(a->count, 1);
    QCOMPARE(a->kind, Answer::kNotImplemented);
  }
};

QTEST_MAIN(HostlinkTest)
#include "hostlink_test.moc"
