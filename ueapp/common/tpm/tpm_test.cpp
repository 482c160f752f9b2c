#include <gtest/gtest.h>

#include <filesystem>

#include "common/utils/logger/log.h"
#include "platform/process.h"
#include "platform/tpm/testing/swtpm_peer.h"
#include "ueapp/common/tpm/tpm.h"

namespace {

namespace fs = std::filesystem;

// A fresh swtpm and a fresh TPM setting for every test.
class TpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Ok()) << peer_.Error();
    platform::tpm::SetTcti(peer_.Tcti());
    tpm::ResetTpmConfForTest();
    logs_ = std::make_shared<logger::MemoryOutput>();
    old_ = logger::SetOutput(logs_);
  }
  void TearDown() override {
    logger::SetOutput(old_);
    tpm::ResetTpmConfForTest();
    platform::tpm::SetTcti("");
  }
  tpm::TpmConfig& Conf() { return tpm::GetTpmConf(true); }
  // tpm2-tools against the test's swtpm.
  std::string Tool(const std::string& prog, const std::vector<std::string>& args) {
    auto r = platform::Run(prog, args, {.env = {{"TPM2TOOLS_TCTI", peer_.Tcti()}}});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return r->out;
  }
  std::size_t PersistentCount() {
    std::string out = Tool("tpm2_getcap", {"handles-persistent"});
    std::size_t n = 0;
    for (std::size_t p = out.find("0x81"); p != std::string::npos; p = out.find("0x81", p + 1)) ++n;
    return n;
  }
  bool Logged(const std::string& text) {
    for (auto& l : logs_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  tpm::Bytes B(const std::string& s) { return tpm::Bytes(s.begin(), s.end()); }

  platform::tpm::SwtpmPeer peer_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  std::shared_ptr<logger::Output> old_;
};

TEST_F(TpmTest, SealUnsealAndTheWaysUnsealFails) {
  auto& c = Conf();
  ASSERT_TRUE(c.SealV2("passcode", B("0123456789abcdef")));
  EXPECT_EQ(c.ObjectHandle.rfind("0x81", 0), 0u);
  EXPECT_FALSE(c.rwc);  // the channel is closed after the operation
  auto back = c.UnsealV2("passcode");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, B("0123456789abcdef"));
  for (auto& l : logs_->Lines()) EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << l;

  std::string prefix = "unable to unseal data: " + c.ObjectHandle + ", ";
  auto wrong = c.UnsealV2("other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text().rfind(prefix, 0), 0u) << wrong.error().Text();

  // PCR 2 is not bound (only the first configured PCR enters the policy).
  Tool("tpm2_pcrextend", {"2:sha256=" + std::string(64, 'b')});
  EXPECT_TRUE(c.UnsealV2("passcode"));
  Tool("tpm2_pcrextend", {"1:sha256=" + std::string(64, 'a')});
  auto moved = c.UnsealV2("passcode");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text().rfind(prefix, 0), 0u) << moved.error().Text();

  EXPECT_EQ(PersistentCount(), 1u);
  std::string handle = c.ObjectHandle;
  ASSERT_TRUE(c.RemoveSecret());
  EXPECT_EQ(c.ObjectHandle, "");
  EXPECT_EQ(c.SRKHandle, "");
  EXPECT_EQ(Tool("tpm2_getcap", {"handles-persistent"}).find(handle), std::string::npos);
  EXPECT_EQ(PersistentCount(), 0u);
  // Every transient slot is free after all of it.
  EXPECT_FALSE(*tpm::IsTPMMemoryFull(nullptr));
}

TEST_F(TpmTest, TwentyWritesLeaveOnePersistentObject) {
  auto& c = Conf();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.SealV2("pw", B("secret " + std::to_string(i)))) << i;
  EXPECT_EQ(PersistentCount(), 1u);
  EXPECT_EQ(*c.UnsealV2("pw"), B("secret 19"));
}

TEST_F(TpmTest, MemoryFullWhenThePersistentAreaIsFull) {
  EXPECT_FALSE(*tpm::IsTPMMemoryFull(nullptr));
  // Fill the persistent area with copies of one sealed object.
  auto ch = tpm::OpenTpm();
  ASSERT_TRUE(ch);
  auto& c = **ch;
  auto srk = c.CreatePrimary(platform::tpm::KeyKind::RSA, "");
  ASSERT_TRUE(srk);
  auto sealed = c.CreateSealed(*srk, "", B("x"), "", {}, 0x52);
  ASSERT_TRUE(sealed);
  auto obj = c.Load(*srk, "", *sealed);
  ASSERT_TRUE(obj);
  int stored = 0;
  for (platform::tpm::Handle h = 0x81000000; h < 0x81000400 && c.Persist(*obj, h); ++h) ++stored;
  EXPECT_GT(stored, 0);
  ch->reset();
  auto full = tpm::IsTPMMemoryFull(nullptr);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_TRUE(*full);
  EXPECT_TRUE(Logged("AvailPersistent val: 0"));
}

TEST_F(TpmTest, PersistentHandleChoice) {
  auto ch = tpm::OpenTpm();
  ASSERT_TRUE(ch);
  auto& c = **ch;
  auto srk = c.CreatePrimary(platform::tpm::KeyKind::RSA, "");
  auto obj = c.Load(*srk, "", *c.CreateSealed(*srk, "", B("x"), "", {}, 0x52));
  ASSERT_TRUE(obj);
  ASSERT_TRUE(c.Persist(*obj, 0x81000000));
  ASSERT_TRUE(c.Persist(*obj, 0x81000001));
  for (int i = 0; i < 200; ++i) {
    auto h = tpm::GetAvailablePersistentHandle(c);
    ASSERT_TRUE(h);
    EXPECT_GE(*h, 0x81000000u);
    EXPECT_LE(*h, 0x817FFFFFu);
    EXPECT_NE(*h, 0x81000000u);
    EXPECT_NE(*h, 0x81000001u);
  }
}

TEST(TpmHandles, ObjectHandleText) {
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"0x81000010", 0x81000010}, {"81000010", 0x81000010}, {"0X8100ABCD", 0x8100abcd}, {"", 0}, {"0x", 0}, {"0xzz", 0},
      {"0x1234567890", 0}};
  for (const auto& c : cases) EXPECT_EQ(tpm::getTpmObjectHandle(c.text), c.want) << c.text;
}

TEST_F(TpmTest, RemovingWithoutAnObjectIsNoError) {
  for (const char* h : {"", "0xqq"}) {
    logs_->Clear();
    auto& c = Conf();
    c.ObjectHandle = h;
    EXPECT_TRUE(c.RemoveSecret());
    EXPECT_TRUE(Logged("Invalid ObjectHandle returned"));
  }
  auto& c = Conf();
  c.ObjectHandle = "0x81001234";  // not in the TPM
  EXPECT_FALSE(c.RemoveSecret());
  EXPECT_EQ(c.ObjectHandle, "");
}

TEST_F(TpmTest, SwitchingUseOffRemovesTheSealedObject) {
  auto& c = Conf();
  c.WithEnabled(true);
  ASSERT_TRUE(c.Enabled);
  ASSERT_TRUE(c.SealV2("pw", B("k")));
  EXPECT_EQ(PersistentCount(), 1u);
  c.WithEnabled(false);
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.ObjectHandle, "");
  EXPECT_EQ(PersistentCount(), 0u);
  logs_->Clear();
  c.WithEnabled(false);  // off again: nothing else happens
  EXPECT_FALSE(Logged("ObjectHandle To be removed"));

  platform::tpm::SetTcti("device:/dev/no-such-tpm");
  c.WithEnabled(true);
  EXPECT_FALSE(c.Enabled);
  EXPECT_TRUE(Logged("TPM is not enabled in system"));
  EXPECT_EQ(tpm::CheckTPMAccess().error().Text(), "TPM Not Supported");
  EXPECT_FALSE(tpm::IsTpmSupported());
  EXPECT_FALSE(tpm::IsTPMMemoryFull(nullptr));
}

TEST_F(TpmTest, NoPcrConfigured) {
  auto& c = Conf();
  c.WithPcrs({});
  EXPECT_FALSE(c.SealV2("pw", B("k")));
  EXPECT_FALSE(c.UnsealV2("pw"));
  EXPECT_EQ(PersistentCount(), 0u);
}

TEST_F(TpmTest, SavedSettingIsAdoptedOnce) {
  auto saved = base::Json::parse(R"({"enabled":true,"pcrs":[7,2],"handle1":"0x80000000","handle2":"0x81000042"})");
  auto conf = std::make_unique<tpm::TpmConfig>(saved.get<tpm::TpmConfig>());
  ASSERT_TRUE(tpm::LoadTpmConfig(std::move(conf)));
  EXPECT_TRUE(tpm::IsTpmEnabled());
  EXPECT_EQ(Conf().Pcrs, (std::vector<int>{7, 2}));
  EXPECT_EQ(base::Json(Conf()).dump(), saved.dump());
  // A second load keeps the instance in use.
  ASSERT_TRUE(tpm::LoadTpmConfig(tpm::newTpmConfig()));
  EXPECT_EQ(Conf().ObjectHandle, "0x81000042");
  // Enabled with no TPM: Init reports the opening error.
  platform::tpm::SetTcti("device:/dev/no-such-tpm");
  EXPECT_FALSE(Conf().Init());
}

TEST_F(TpmTest, KeyBlobScheme) {
  auto& c = Conf();
  c.WithPcrs({1});
  auto blob = c.Seal("k1", B("blob secret"));
  ASSERT_TRUE(blob) << blob.error().Text();
  for (char ch : *blob) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
  EXPECT_TRUE(c.IsKeyPresent("k1"));
  EXPECT_EQ(*c.UnsealFromKey("k1"), B("blob secret"));
  EXPECT_EQ(*c.UnsealFromKeyblob(*blob), B("blob secret"));
  EXPECT_EQ(c.UnsealFromKey("nope").error().Text(), "data not found");

  std::string dsa = *blob;
  dsa.replace(dsa.find("RSA"), 3, "DSA");
  EXPECT_FALSE(c.UnsealFromKeyblob(dsa));

  c.WithPcrs({});
  auto unbound = c.Seal("k2", B("free"));
  ASSERT_TRUE(unbound);
  c.WithPcrs({1});
  Tool("tpm2_pcrextend", {"1:sha256=" + std::string(64, 'c')});
  EXPECT_FALSE(c.UnsealFromKey("k1"));
  EXPECT_EQ(*c.UnsealFromKey("k2"), B("free"));  // no PCR binding
  c.RemoveKey("k1");
  EXPECT_FALSE(c.IsKeyPresent("k1"));
  EXPECT_EQ(*tpm::IsTPMMemoryFull(nullptr), false);
}

TEST_F(TpmTest, CommandLineScheme) {
  auto dir = fs::temp_directory_path() / ("tpm_tools_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tpm::SetToolsCertDir(dir.string());
  auto& c = Conf();
  EXPECT_EQ(c.SealV3("", std::string(129, 'x')).error().Text(), "ERROR: Invalid data length");
  EXPECT_FALSE(Logged("output: "));  // nothing ran
  auto sealed = c.SealV3("", "tool secret");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  auto back = c.UnsealV3("");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "tool secret");
  EXPECT_FALSE(fs::exists(dir / "unseal.ctx"));
  for (auto& l : logs_->Lines()) EXPECT_EQ(l.find("tool secret"), std::string::npos) << l;
  tpm::SetToolsCertDir(tpm::kToolsCertDir);
  fs::remove_all(dir);
}

}  // namespace
