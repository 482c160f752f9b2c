// The middleware, operations and edge tables: the middleware row's checks
// and optional keys, the operations users (access types, the hashed password
// against the openssl command as an independent scrypt, the creation time
// from the process clock), the sessions, and the edge tables' node names.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/json.h"
#include "common/cfgtables/edgetables.h"
#include "common/cfgtables/opstables.h"
#include "common/cfgtables/tablecase_test.h"
#include "common/cfgtables/talcglobal.h"
#include "platform/process.h"
#include "tools/testpeers/require.h"

namespace cfgtables {
namespace {

using testing::kIdA;
using testing::kNid;
using testing::Q;
using testing::TableCase;

// Fixture for the tables whose rows carry no time; it leaves the process clock alone, unlike
// OpsUsers below.
class OpsTables : public testing::TableTest {};

// Runs the middleware row through a table of cases: two full rows whose output is compared as a
// whole, then refusals that name both the returned error and the logged lines, and one pass that
// shows a check being skipped.
TEST_F(OpsTables, MiddlewareRow) {
  const auto* t = &TalcGlobalTableInstance();
  const std::string idA = kIdA.String();
  const std::vector<TableCase> cases = {
      {"host:port master, no nats, optional texts empty",
       t,
       R"({"id":")" + idA +
           R"(","redis_master":"redis:6379","redis_slave":"","jeager_server":"","metrics_suffix":"",)"
           R"("metrics_port":"","nats_enabled":false,"config_enabled":false,"nats_server":"","fluent_server":""})",
       {},
       "",
       {},
       {},
       R"({"id":")" + idA +
           R"(","redis_master":"redis:6379","log_level":"","tracer_enabled":false,"metrics_enabled":false,)"
           R"("nats_enabled":false,"config_enabled":true})"},
      {"everything set",
       t,
       R"({"redis_master":"10.0.0.1:6379","redis_slave":"[::1]:6380","jeager_server":"jaeger:6831","tracer_enabled":true,)"
       R"("metrics_enabled":true,"metrics_suffix":"x","metrics_port":"9100","nats_enabled":true,)"
       R"("nats_server":"nats://nats:4222","fluent_server":"http://fluent:24224/p","log_level":"info"})",
       kNid,
       "",
       {},
       {},
       R"({"id":")" + kNid.String() +
           R"(","redis_master":"10.0.0.1:6379","redis_slave":"[::1]:6380","jeager_server":"jaeger:6831",)"
           R"("log_level":"info","tracer_enabled":true,"metrics_enabled":true,"metrics_suffix":"x",)"
           R"("metrics_port":"9100","nats_enabled":true,"config_enabled":true,"nats_server":"nats://nats:4222",)"
           R"("fluent_server":"http://fluent:24224/p"})"},
      {"master without port",
       t,
       R"({"redis_master":"redis"})",
       {},
       "Redis Master is not Valid",
       {"IsHostPort. SplitHostPort err:address redis: missing port in address",
        "TalcGlobalTable:Redis Master is not Valid"},
       {}},
      {"replica without port",
       t,
       R"({"redis_master":"r:1","redis_slave":"replica"})",
       {},
       "Redis Slave is not Valid",
       {"IsHostPort. SplitHostPort err:address replica: missing port in address",
        "TalcGlobalTable:Redis Slave is not Valid"},
       {}},
      {"tracer without server",
       t,
       R"({"redis_master":"r:1","tracer_enabled":true})",
       {},
       "Jaeger Server is not Valid",
       {"TalcGlobalTable:Jaeger Server is not Valid"},
       {}},
      {"tracer server without port",
       t,
       R"({"redis_master":"r:1","tracer_enabled":true,"jeager_server":"j"})",
       {},
       "Jaeger Server is not Valid",
       {"IsHostPort. SplitHostPort err:address j: missing port in address",
        "TalcGlobalTable:Jaeger Server is not Valid"},
       {}},
      {"tracer off, server not looked at",
       t,
       R"({"redis_master":"r:1","jeager_server":"j"})",
       {},
       "",
       {},
       {},
       {},
       {R"("jeager_server":"j")"}},
      {"nats on without server",
       t,
       R"({"redis_master":"r:1","nats_enabled":true})",
       {},
       "Nats Server is not Valid",
       {"TalcGlobalTable:Nats Server is not Valid"},
       {}},
      {"nats url refused",
       t,
       R"({"redis_master":"r:1","nats_enabled":true,"nats_server":"nats://a b"})",
       {},
       "Nats Server is not Valid",
       {R"(IsValidURL. url.Parse err:parse "nats://a b": invalid URI at offset 8)",
        "TalcGlobalTable:Nats Server is not Valid"},
       {}},
      {"fluent url refused",
       t,
       R"({"redis_master":"r:1","fluent_server":"http://[x"})",
       {},
       "Fluent Server is not Valid",
       {R"(IsValidURL. url.Parse err:parse "http://[x": invalid URI at offset 8)",
        "TalcGlobalTable:Fluent Server is not Valid"},
       {}},
  };
  for (const auto& c : cases) Run(c);
}

// The stored password's salt and hash, decoded.
struct Stored {
  // The salt and hash stay in their Base64 text here; Unb64 turns them into bytes.
  std::string ln, r, p, salt_b64, hash_b64;
};
// Cuts at each '$'. The leading '$' makes the first part empty, so a good hash gives five parts:
// "", "scrypt", the cost, the salt and the hash. The cost is compared with the default one, so a
// change of ScryptCost's defaults must be made here too.
Stored Split(const std::string& s) {
  // "$scrypt$ln=15,r=8,p=1$<salt>$<hash>"
  Stored out;
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the last character so that the tail after the final '$' is pushed as well.
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '$') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  EXPECT_EQ(parts.size(), 5u) << s;
  // EXPECT_EQ does not stop the function, so this return keeps the indexing below within the
  // parts.
  if (parts.size() != 5) return out;
  EXPECT_EQ(parts[0], "");
  EXPECT_EQ(parts[1], "scrypt");
  EXPECT_EQ(parts[2], "ln=15,r=8,p=1");
  out.salt_b64 = parts[3];
  out.hash_b64 = parts[4];
  return out;
}

// Decodes with OpenSSL directly instead of the base library the tables use, so an error there
// cannot hide itself. EVP_DecodeBlock wants whole groups of four, hence the '=' put back first.
std::string Unb64(std::string t) {
  EXPECT_EQ(t.find('='), std::string::npos) << "no padding";
  while (t.size() % 4) t += '=';
  std::string out(t.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as zero bytes, which must be cut off: 22 characters become 24
  // with "==", decode to 18 bytes and leave 16 for the salt. The hash goes from 43 to 44
  // characters, 33 bytes and then 32.
  size_t pad = 0;
  for (size_t i = t.size(); i > 0 && t[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Hex(const std::string& b) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so each gives exactly two digits.
  for (unsigned char c : b) out += fmt::format("{:02X}", c);
  return out;
}

std::string StoredPassword(const std::string& row) {
  auto j = base::ParseJson(row);
  EXPECT_TRUE(j.has_value());
  // A row without a password gives an empty string, so the caller's own expectations fail instead
  // of the JSON access.
  return j && j->contains("password") ? (*j)["password"].get<std::string>() : "";
}

// Fixture that puts a hand-driven clock into the process, so the creation time a validation writes
// can be predicted to the millisecond. The shared pointer is kept so that a test can move the
// clock on.
class OpsUsers : public testing::TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    // A whole second plus 123 ms, so the milliseconds in the text are neither zero nor padded.
    clock_ = std::make_shared<base::ManualClock>(base::TimePoint(std::chrono::milliseconds(1767225600123)));
    base::SetClock(clock_);
  }
  void TearDown() override {
    // The clock is process-wide and must be taken out again, or later tests would run on a stopped
    // one. The order mirrors SetUp.
    base::SetClock(nullptr);
    TableTest::TearDown();
  }
  std::shared_ptr<base::ManualClock> clock_;
};

// Every case expects the same single name query, also those refused for their access types, which
// pins the order of the checks. Without an id in the row or in the call, the query carries the
// all-zero UUID.
TEST_F(OpsUsers, ChecksAndQueries) {
  const auto* t = &TalOpsUsersTableInstance();
  const std::string created = OpsCreatedAt(clock_->Now());
  // The salt is random, so the first case can only look for fragments of the output, with the
  // password checked up to the salt. In the last case the stored "ann" belongs to another id,
  // which makes the name taken.
  const std::vector<TableCase> cases = {
      {"CFG and SUBPUB pass",
       t,
       R"({"username":"ann","password":"pw","accesstype":["CFG","SUBPUB"]})",
       kNid,
       "",
       {},
       {Q("global.talops_users", kNid, "username", "ann")},
       {},
       {R"("id":")" + kNid.String() + "\"", R"("username":"ann")", R"("password":"$scrypt$ln=15,r=8,p=1$)",
        R"("accesstype":["CFG","SUBPUB"])", R"("createdat":")" + created + "\""}},
      {"PARTNER passes",
       t,
       R"({"username":"ann","password":"pw","accesstype":["PARTNER"]})",
       {},
       "",
       {},
       {Q("global.talops_users", testing::U("00000000-0000-0000-0000-000000000000"), "username", "ann")}},
      {"lower case refused",
       t,
       R"({"username":"ann","accesstype":["CFG","cfg"]})",
       kNid,
       "Invalid access type",
       {"TalOpsUsersTable:Invalid access type"},
       {Q("global.talops_users", kNid, "username", "ann")}},
      {"empty list",
       t,
       R"({"username":"ann","accesstype":[]})",
       kNid,
       "Access type is missing",
       {"TalOpsUsersTable:Access type is missing"},
       {Q("global.talops_users", kNid, "username", "ann")}},
      {"no list",
       t,
       R"({"username":"ann"})",
       kNid,
       "Access type is missing",
       {"TalOpsUsersTable:Access type is missing"},
       {Q("global.talops_users", kNid, "username", "ann")}},
      {"name taken",
       t,
       R"({"username":"ann","accesstype":["CFG"]})",
       kNid,
       "UserName already exists",
       {"TalOpsUsersTable:UserName already exists"},
       {Q("global.talops_users", kNid, "username", "ann")},
       {},
       {},
       {{"global.talops_users", R"({"id":")" + kIdA.String() + R"(","username":"ann"})"}}},
  };
  for (const auto& c : cases) Run(c);
}

// Builds the expected text with strftime from the same local time, so the test holds in any time
// zone and does not lean on OpsCreatedAt's own formatting.
TEST_F(OpsUsers, CreatedAtIsTheClocksLocalTime) {
  std::time_t secs = 1767225600;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(OpsCreatedAt(clock_->Now()), std::string(buf) + ".123");
  // Moves 123 ms to 128 ms within the same second, so buf still holds. The validated row must show
  // the new time and not the "sent" it came with.
  clock_->Advance(base::Millisecond * 5);
  // The users table looks the name up during validation, so a configuration server must be in
  // place; this one is empty and no name is taken. It is declared first so that it outlives the
  // scope that refers to it.
  MemCfgServer server;
  ScopedCfgServer scoped(&server);
  auto v = TalOpsUsersTableInstance().ValidateAndUpdateUUID(
      R"({"username":"a","password":"p","accesstype":["CFG"],"createdat":"sent"})", kNid);
  ASSERT_FALSE(v.err);
  EXPECT_NE(v.data.find(std::string(R"("createdat":")") + buf + ".128\""), std::string::npos) << v.data;
}

// Hashes one row twice and has the openssl command derive the first hash again from its salt.
// After that it checks that a stored row survives a second validation and that verification
// accepts both stored forms.
TEST_F(OpsUsers, PasswordIsAScryptHashTheOpensslCommandReproduces) {
  REQUIRE_PEER(platform::HaveProgram("openssl"), "openssl");
  MemCfgServer server;
  ScopedCfgServer scoped(&server);
  const std::string row = R"({"username":"a","password":"s3cret pass","accesstype":["CFG"]})";
  auto v1 = TalOpsUsersTableInstance().ValidateAndUpdateUUID(row, kNid);
  auto v2 = TalOpsUsersTableInstance().ValidateAndUpdateUUID(row, kNid);
  ASSERT_FALSE(v1.err);
  ASSERT_FALSE(v2.err);
  const std::string p1 = StoredPassword(v1.data), p2 = StoredPassword(v2.data);
  EXPECT_EQ(v1.data.find("s3cret"), std::string::npos) << "the password is not stored in clear";
  // Split also checks the cost text of both hashes, which the fixed numbers given to the command
  // below rely on.
  Stored s1 = Split(p1), s2 = Split(p2);
  const std::string salt = Unb64(s1.salt_b64), hash = Unb64(s1.hash_b64);
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(hash.size(), 32u);
  EXPECT_NE(s1.salt_b64, s2.salt_b64) << "each validation draws a new salt";
  EXPECT_NE(s1.hash_b64, s2.hash_b64);

  // The cost is spelled out as the command wants it: ln=15 is n=32768. The salt is raw bytes, so
  // it goes over as hex.
  auto r = platform::Run(
      "openssl", {"kdf", "-keylen", "32", "-kdfopt", "pass:s3cret pass", "-kdfopt", "hexsalt:" + Hex(salt), "-kdfopt",
                  "n:32768", "-kdfopt", "r:8", "-kdfopt", "p:1", "SCRYPT"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->exit_code, 0) << r->err;
  // Keeps only the hex digits in upper case, so separators and the line end in the command's
  // output do not matter when it is compared with Hex.
  std::string want;
  for (char c : r->out)
    if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::toupper(c));
  EXPECT_EQ(Hex(hash), want);

  // A stored row validated again keeps its hash.
  auto again = TalOpsUsersTableInstance().ValidateAndUpdateUUID(v1.data, std::nullopt);
  // No id is passed this time; the row carries its own. Were the stored text hashed again, a new
  // salt would change it and the password would stop verifying.
  ASSERT_FALSE(again.err);
  EXPECT_EQ(StoredPassword(again.data), p1);

  // Both stored forms verify; a wrong password does not.
  EXPECT_TRUE(VerifyOpsPassword(p1, "s3cret pass"));
  EXPECT_TRUE(VerifyOpsPassword(p2, "s3cret pass"));
  EXPECT_FALSE(VerifyOpsPassword(p1, "s3cret pasS"));
  EXPECT_FALSE(VerifyOpsPassword(p1, ""));
  EXPECT_TRUE(VerifyOpsPassword("czBjvpH7BONcf1M=", "s3cret pass")) << "the earlier Base64 form";
  // One character less still encodes to 16 characters, the length of the stored text, so it is the
  // contents that decide here and not the size check.
  EXPECT_FALSE(VerifyOpsPassword("czBjvpH7BONcf1M=", "s3cret pas"));
  EXPECT_FALSE(VerifyOpsPassword("", "x"));
  EXPECT_TRUE(VerifyOpsPassword("", "")) << "the Base64 of the empty password is empty";
  // No password reaches a log line.
  for (const auto& line : Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(OpsPasswordForm, OnlyWellFormedHashesAreKept) {
  // ln=4 means N=16, which keeps this test fast; any cost within the parser's bounds must
  // round-trip.
  auto h = HashOpsPassword("x", {.ln = 4, .r = 1, .p = 1});
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(IsOpsPasswordHash(*h));
  EXPECT_TRUE(VerifyOpsPassword(*h, "x"));
  EXPECT_FALSE(VerifyOpsPassword(*h, "y"));
  const std::string salt = "AAAAAAAAAAAAAAAAAAAAAA", hash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The entries leave out or spoil a part of the form: a missing or empty salt or hash, padding, a
  // missing p, a cost out of bounds (ln 0 and 40 against 1 to 20, p 99 against at most 16), a
  // sign, a stray character and another scheme's name.
  for (const std::string& bad : std::vector<std::string>{
           "", "$scrypt$", "$scrypt$ln=15,r=8,p=1$" + salt, "$scrypt$ln=15,r=8,p=1$" + salt + "$",
           "$scrypt$ln=15,r=8,p=1$$" + hash, "$scrypt$ln=15,r=8,p=1$" + salt + "$" + hash + "=",
           "$scrypt$ln=15,r=8$" + salt + "$" + hash, "$scrypt$ln=0,r=8,p=1$" + salt + "$" + hash,
           "$scrypt$ln=40,r=8,p=1$" + salt + "$" + hash, "$scrypt$ln=15,r=8,p=99$" + salt + "$" + hash,
           "$scrypt$ln=+5,r=8,p=1$" + salt + "$" + hash, "$scrypt$ln=15,r=8,p=1$" + salt + "$" + hash + "!",
           "$argon2$ln=15,r=8,p=1$" + salt + "$" + hash}) {
    EXPECT_FALSE(IsOpsPasswordHash(bad)) << bad;
    // The empty text and the "$argon2$" one lack the scrypt prefix, so they reach the Base64
    // comparison and fail against "eA==", the encoding of "x".
    EXPECT_FALSE(VerifyOpsPassword(bad, "x")) << bad;
  }
  // The same salt and hash pass under a good cost, so the refusals above come from what was
  // altered.
  EXPECT_TRUE(IsOpsPasswordHash("$scrypt$ln=15,r=8,p=1$" + salt + "$" + hash));
}

// The odd spacing and the unknown key "extra" would be lost if the row were written out again, so
// equality with the input proves that it is returned untouched. The id passed in does not appear
// in it either.
TEST_F(OpsTables, SessionsRowsAreReadAndReturnedAsTheyCame) {
  const auto* t = &TalOpsSessionsTableInstance();
  const std::string row =
      R"({ "sessionid" : "11111111-1111-1111-1111-111111111111", "userid":"22222222-2222-2222-2222-222222222222",)"
      R"( "username":"ann", "extra":1 })";
  // Takes the lines logged so far, so the comparison below sees only those of this validation.
  Lines();
  auto v = t->ValidateAndUpdateUUID(row, kNid);
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.data, row);
  EXPECT_EQ(v.node_name, "");
  EXPECT_EQ(Lines(), std::vector<std::string>{"trace: Entering TalOpsSessionsTable:ValidateAndUpdateUUID"});
  // Three ways to fail: broken JSON, a text that is no UUID, and an array in place of an object.
  // All give the same short error to the caller, while the log names the reason.
  for (const std::string& bad : std::vector<std::string>{"{", R"({"sessionid":"not-a-uuid"})", "[]"}) {
    SCOPED_TRACE(bad);
    auto b = t->ValidateAndUpdateUUID(bad, std::nullopt);
    ASSERT_TRUE(b.err);
    EXPECT_EQ(b.err.Text(), "Bad JSON Request");
    EXPECT_EQ(b.data, "");
    // Read inside the loop, so each bad row must account for exactly one error line.
    auto errs = Messages("error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0].starts_with("TalOpsSessionsTable:Unmarshal failed:")) << errs[0];
  }
  // The sessions' rows are keyed by "sessionid".
  EXPECT_EQ(t->EncodeAsArray({row}),
            R"([{"sessionid":"11111111-1111-1111-1111-111111111111","userid":"22222222-2222-2222-2222-222222222222",)"
            R"("username":"ann"}])");
}

TEST_F(OpsTables, OpsGlobalAndEdgeRows) {
  auto g = TalOpsGlobalTableInstance().ValidateAndUpdateUUID(R"({"log_level":"debug"})", kNid);
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.data, R"({"id":")" + kNid.String() + R"(","log_level":"debug"})");

  // 65535 is the largest 16-bit value and passes; the 70000 further down does not fit, and that
  // row is refused without a node name.
  const std::string health =
      R"({"node_name":"edge-1","talops_http_url":"http://ops","talops_taledge_status_interval":65535})";
  auto h = TaleHealthTableInstance().ValidateAndUpdateUUID(health, kNid);
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.node_name, "edge-1");
  EXPECT_EQ(h.data, R"({"id":")" + kNid.String() +
                        R"(","node_name":"edge-1","log_level":"","talcore_name":"","talops_http_url":"http://ops",)"
                        R"("talops_taledge_status_interval":65535})");
  auto bad = TaleHealthTableInstance().ValidateAndUpdateUUID(
      R"({"node_name":"edge-1","talops_taledge_status_interval":70000})", kNid);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text(), "Bad JSON Request");
  EXPECT_EQ(bad.node_name, "");

  auto tl = TlerTableInstance().ValidateAndUpdateUUID(R"({"node_name":"acc-1","log_level":"info"})", std::nullopt);
  ASSERT_FALSE(tl.err);
  EXPECT_EQ(tl.node_name, "acc-1");

  struct Del {
    const CfgBaseTable* table;
    std::string row, node;
  };
  // A row that cannot be fully decoded does not stop a delete, so no case expects an error. The
  // node name is whatever was read before the bad field: with node_name ahead of the 70000 it is
  // "edge-2", with the keys swapped it is empty. The operations and middleware tables give no name
  // at all.
  for (const auto& d : std::vector<Del>{
           {&TaleHealthTableInstance(), health, "edge-1"},
           {&TaleHealthTableInstance(), R"({"node_name":"edge-2","talops_taledge_status_interval":70000})", "edge-2"},
           {&TaleHealthTableInstance(), R"({"talops_taledge_status_interval":70000,"node_name":"edge-2"})", ""},
           {&TaleHealthTableInstance(), "{", ""},
           {&TlerTableInstance(), R"({"node_name":"acc-1"})", "acc-1"},
           {&TlerTableInstance(), R"({"node_name":"acc-1","log_level":3})", "acc-1"},
           {&TalOpsGlobalTableInstance(), "{", ""},
           {&TalOpsUsersTableInstance(), "{", ""},
           {&TalOpsSessionsTableInstance(), "{", ""},
           {&TalcGlobalTableInstance(), "{", ""},
       }) {
    SCOPED_TRACE(d.row);
    DeleteCheck c = d.table->CheckDependecyForDelete(d.row);
    EXPECT_FALSE(c.err) << c.err.Text();
    EXPECT_EQ(c.node_name, d.node);
  }
}

}  // namespace
}  // namespace cfgtables
