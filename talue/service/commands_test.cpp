// The command channel in-process: the action table through handleMessage,
// the token, the busy flag, and events on a listener of the event port.
#include "talue/service/commands.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "common/utils/logger/testing/log_capture.h"
#include "common/utils/logger/logger.h"
#include "platform/fs.h"
#include "talue/common/events.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "talue/service/sessionctl.h"
#include "talue/service/testing/root_parts.h"
#include "tools/testpeers/fulltmpfs.h"
#include "ueapp/app/config.h"
#include "ueapp/app/server.h"
#include "ueapp/common/state.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Most tests here call handleMessage in-process; three run startReceving in a thread on a loopback
// socket. World puts this token in force and Ask adds it to requests, so a test spells out just
// the fields it is about. A reply often says no more than that work has begun, so the outcome is
// then read as an event from EventPort. The token, busy flag, user config and root in force are
// process-wide: a test sets what it relies on before it asks. The value has the form a real token
// has, 64 lower-case hexadecimal characters.
const std::string kToken(64, 'a');

// A UDP listener standing for the UI's event port.
struct EventPort {
  int fd = -1;
  int port = 0;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back and the
  // environment variable announces to the sender. An EventPort must therefore exist before the
  // request whose event a test wants to catch. The variable stays set after the object is gone.
  EventPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Two seconds at most per read: an event that does not come makes Next return nullopt instead
    // of hanging the test. Tests that expect no event wait this time out in full.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("CORVANTA_EVENT_PORT", std::to_string(port).c_str(), 1);
  }
  ~EventPort() { ::close(fd); }
  // One datagram is one event, taken in the order of arrival. A test that leaves an event unread
  // will get that old one from its next call. A timeout, an error and an empty datagram give
  // nullopt alike.
  std::optional<base::Json> Next() {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return base::Json::parse(std::string(buf, static_cast<std::size_t>(n)));
  }
  // The unparsed text, for checks on the exact bytes sent; "" stands for a timeout or an error.
  std::string NextText() {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n <= 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }
};

// The state a test starts from: a scratch folder, a config file path inside it, the known token
// and a cleared busy flag. The destructor removes just the folder; the token and config path stay
// in force until something sets them again.
struct World {
  fs::path root;
  World() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/corvanta-cmd-XXXXXX";
    root = ::mkdtemp(tmpl);
    talue::GetUserConfig()->SetConfFile((root / "talclient.conf").string());
    talue::SetCommandToken(kToken);
    talue::isBusy = false;
  }
  ~World() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Sends a request along the same path as a datagram's text and parses the answer. The token is
// added only when the request has none, so a test can pass a bad one of its own and see it
// refused.
base::Json Ask(base::Json req) {
  if (!req.contains("token")) req["token"] = kToken;
  return base::Json::parse(talue::handleMessage(req.dump()));
}

// Standard Base64 made with OpenSSL, so that the expected text does not come from the code under
// test. The size is four characters for each started group of three bytes: 4 bytes give (4 + 2) /
// 3 = 2 groups, so 8 characters.
std::string B64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator; the
  // count it returns leaves that NUL out.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Commands, DatagramsAndAnswers) {
  World w;
  EventPort ev;
  // Installed before the first request, since the Connect task may fail at any moment after its
  // reply and the last check of this test waits for that line.
  logger::testing::LogCapture logs(logger::InfoLevel);
  // The values that the GetUserId, GetWorkspace and GetServerName rows below read back.
  talue::GetUserConfig()->With([](auto& c) {
    c.UserName = "bob@acme.corvanta.cloud";
    c.Workspace = "acme";
    c.DefaultServer = "edge-1";
  });
  struct Case {
    std::string request;  // the datagram; "{token}" is replaced
    std::string status;
    base::Json message;  // text (compared after Base64), "" or null
  };
  // The rows run in order on one user config. "connect" in lower case gets the same reply as an
  // action that does not exist, because names match exactly. Text that is not JSON is reported as
  // such before a token could be looked at, and a missing, wrong or non-text token gives the same
  // "Unauthorized". A row ending in "" wants an empty string and one ending in nullptr wants a
  // JSON null; the two are different answers.
  const Case cases[] = {
      {R"({"action":"Connect","token":"{token}"})", "OK", "Connection In Progress"},
      {R"({"action":"connect","token":"{token}"})", "FAIL", "Invalid Command"},
      {R"(not json)", "FAIL", "Parsing Error"},
      {R"({"token":"{token}"})", "FAIL", "action not found in request"},
      {R"({"action":5,"token":"{token}"})", "FAIL", "Failed to decode action "},
      {R"({"action":"GetVersion"})", "FAIL", "Unauthorized"},
      {R"({"action":"GetVersion","token":"bad"})", "FAIL", "Unauthorized"},
      {R"({"action":"GetVersion","token":7})", "FAIL", "Unauthorized"},
      {R"({"action":"GetUserId","token":"{token}"})", "OK", "bob@acme.corvanta.cloud"},
      {R"({"action":"GetWorkspace","token":"{token}"})", "OK", "acme"},
      {R"({"action":"GetServerName","token":"{token}"})", "OK", "edge-1"},
      {R"({"action":"GetConnStatus","token":"{token}"})", "OK", "SessionDisconnected"},
      {R"({"action":"LogMsg","msg":"hello","token":"{token}"})", "OK", ""},
      {R"({"action":"LogMsg","token":"{token}"})", "FAIL", "msg not found in request"},
      {R"({"action":"CheckCli","port":5,"token":"{token}"})", "OK", "true"},
      {R"({"action":"CheckCli","token":"{token}"})", "OK", "false"},
      {R"({"action":"EnableTpm","token":"{token}"})", "OK", nullptr},
      {R"({"action":"VerifyUser","token":"{token}"})", "OK", nullptr},
      {R"({"action":"EnableSecondaryDNSPing","enable":true,"token":"{token}"})", "OK", nullptr},
      {R"({"action":"EnableSecondaryDNSPing","token":"{token}"})", "FAIL", "invalid parameter"},
      {R"({"action":"EnableSecondaryDNSPing","enable":"yes","token":"{token}"})", "FAIL", "Failed to decode enable "},
      {R"({"action":"EnableUserCerts","enable":false,"token":"{token}"})", "OK", ""},
      {R"({"action":"EnableAutoLogUpload","enable":true,"token":"{token}"})", "OK", ""},
      {R"({"action":"SplitTunnel","method":"rename","token":"{token}"})", "OK", ""},
      {R"({"action":"Config","username":"nouser","server":"s","supi":"x","token":"{token}"})", "FAIL",
       "Failed to decode username "},
      {R"({"action":"Config","username":"a@b","server":7,"supi":"x","token":"{token}"})", "FAIL",
       "Failed to decode server "},
      {R"({"action":"LogConfig","loglevel":"4","token":"{token}"})", "FAIL", "Failed to decode loglevel "},
      {R"({"action":"EnableIPv6","token":"{token}"})", "FAIL", "Invalid Command"},
      {R"({"action":"GetKvdmVersion","token":"{token}"})", "FAIL", "Invalid Command"},
  };
  for (const auto& c : cases) {
    std::string req = c.request;
    // 7 is the length of "{token}". A row without the placeholder is sent as it stands, which is
    // how the refused-token rows and the broken JSON stay as written.
    if (auto p = req.find("{token}"); p != std::string::npos) req.replace(p, 7, kToken);
    SCOPED_TRACE(req);
    auto a = base::Json::parse(talue::handleMessage(req));
    // The keys are gathered in the order they stand in the answer, so this fixes both their order
    // and that there are no others.
    std::vector<std::string> keys;
    for (auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "message"}));
    EXPECT_EQ(a["status"], c.status);
    // Null comes first because it has no text to encode; the other two branches both need a
    // string.
    if (c.message.is_null())
      EXPECT_TRUE(a["message"].is_null());
    else if (c.message == "")
      EXPECT_EQ(a["message"], "");
    else
      EXPECT_EQ(a["message"], B64(c.message.get<std::string>()));
  }
  // EnableUserCerts with false stores true.
  EXPECT_TRUE(talue::GetUserConfig()->With([](auto& c) { return c.EnableUserCerts; }));
  // The Connect row's task (no IKE daemon here: it fails) ends inside the
  // case, not while the program ends under it.
  EXPECT_TRUE(logs.WaitFor("Connect: ERROR: ", 1, std::chrono::seconds(60)));
}

// While the flag is set a request with a good token is answered OK with a null message, and the
// notice that the system is busy goes out separately as an event. The token check comes before the
// busy check, as the second request shows.
TEST(Commands, BusyFlagHoldsEveryRequest) {
  World w;
  EventPort ev;
  talue::isBusy = true;
  auto a = Ask({{"action", "GetStatus"}});
  EXPECT_EQ(a["status"], "OK");
  EXPECT_TRUE(a["message"].is_null());
  auto e = ev.Next();
  ASSERT_TRUE(e);
  // Besides the usual fields this event carries "id" and "msg", which repeat EventID and UserMsg.
  // The plain reply checked in RepliesOnTheWire has neither.
  const base::Json want = base::Json::parse(
      R"({"method":"event","args":{"event":{"EventID":"Busy","UserMsg":"System is busy processing previous request.","DevMsg":"","Code":400,"Data":{},"id":"Busy","msg":"System is busy processing previous request."}}})");
  EXPECT_EQ(*e, want);
  // A bad token while busy is still refused, and meets no busy notice.
  auto bad = Ask({{"action", "GetStatus"}, {"token", "x"}});
  EXPECT_EQ(bad["message"], B64("Unauthorized"));
  // The flag is process-wide and would hold requests made after this test as well.
  talue::isBusy = false;
}

// Three ways into the event sender: a bare reply, a text with characters that need escaping, and a
// Data value of the wrong kind.
TEST(Commands, RepliesOnTheWire) {
  World w;
  EventPort ev;
  tcommon::sendReply("ConfigUpdated", 200);
  // Compared as text and not as parsed JSON, so key order and spacing are fixed too.
  EXPECT_EQ(
      ev.NextText(),
      R"({"method":"event","args":{"event":{"EventID":"ConfigUpdated","UserMsg":"","DevMsg":"","Code":200,"Data":{}}}})");
  tcommon::prepareJson(tcommon::EventObject("SessionConnectFailed", "O'Brien said \"no\"", "", 412));
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["args"]["event"]["UserMsg"], "O'Brien said \"no\"");
  // Data given as an array arrives as an empty object, so the receiver finds an object in this
  // field here as well.
  tcommon::prepareJson(tcommon::EventObject("X", "", "", 200, base::Json::array()));
  EXPECT_EQ((*ev.Next())["args"]["event"]["Data"], base::Json::object());
}

TEST(Commands, InitSendsStartUpDataInOrder) {
  World w;
  EventPort ev;
  // Values unlike zero and false, so the checks below can tell what was sent from what a field
  // would hold unset.
  talue::GetUserConfig()->With([](auto& c) {
    c.AlwaysOn = true;
    c.UnInstallCode = 4321;
  });
  auto a = Ask({{"action", "Init"}, {"appversion", "1.2.3"}});
  EXPECT_EQ(a["message"], B64("Init in progress"));
  // Read straight after the answer with no wait: the version has to be stored before Init replies.
  // Because this test changes the shared version, others compare with common::Version.Get() and
  // not with a fixed text.
  EXPECT_EQ(common::Version.Get(), "1.2.3");
  auto e = ev.Next();
  ASSERT_TRUE(e);
  auto& data = (*e)["args"]["event"]["Data"];
  // The order of the start-up fields is part of the check, so they are listed as they stand in the
  // event.
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"always_on", "private_cert", "tpm", "enableHROT", "ikeService",
                                            "unInstallCode", "always_connected"}));
  // The config holds 4321, yet the event carries 0: the stored code is not handed out here.
  EXPECT_EQ(data["unInstallCode"], 0);
  EXPECT_EQ(data["always_on"], true);
  EXPECT_EQ((*e)["args"]["event"]["EventID"], "UeInitSuccess");
  auto v = Ask({{"action", "GetVersion"}});
  EXPECT_EQ(v["message"], B64("1.2.3"));
}

// The reply is the same "In Progress" text whatever happens next; the event carries the outcome.
// Here always_connected is asked for but not stored, so the event is the failed one with code 400,
// while AlwaysOn in the same config succeeds.
TEST(Commands, AlwaysConnectedReplySaysWhatWasStored) {
  World w;
  EventPort ev;
  auto a = Ask({{"action", "AlwaysConnected"}, {"always_connected", true}});
  EXPECT_EQ(a["message"], B64("AlwaysConnected In Progress"));
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["args"]["event"]["EventID"], "AlwaysConnectedFailed");  // the rules keep it off
  EXPECT_EQ((*e)["args"]["event"]["Code"], 400);
  Ask({{"action", "AlwaysOn"}, {"always_on", true}});
  EXPECT_EQ((*ev.Next())["args"]["event"]["EventID"], "AlwaysOnSuccess");
}

TEST(Commands, GetUserCertificateFields) {
  World w;
  EventPort ev;
  // Declared before the root and its scope, since the lambda below writes to it by reference and
  // must not outlive it.
  std::vector<base::Json> configs;
  talue::Root root;
  root.config = [&](const std::string& ws, const std::string& supi, const std::string& user,
                            const std::string& server) -> base::Status {
    configs.push_back({{"workspace", ws}, {"supi", supi}, {"username", user}, {"server", server}});
    return base::Ok();
  };
  // The root is filled in first and then put in force for the rest of the test.
  talue::ScopedRoot scoped(root);
  auto a = Ask({{"action", "GetUserCertificate"}, {"supi", "bob!x@acme.corvanta.cloud"}, {"transId", "t1"}});
  EXPECT_EQ(a["status"], "OK");
  EXPECT_EQ(a["message"], "");
  // No wait and no lock: this action calls config before it answers, on the calling thread.
  // Config, which runs as a task, needs both in ConfigWorkspaceOfTheUserName.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]["workspace"], "acme");
  EXPECT_EQ(configs[0]["username"], "bob@acme.corvanta.cloud");
  // The domain does not end in the service's suffix, so the whole of it, "other.org", is the
  // workspace.
  a = Ask({{"action", "GetUserCertificate"}, {"supi", "bob@other.org"}, {"transId", "t1"}});
  EXPECT_EQ(configs.back()["workspace"], "other.org");
  a = Ask({{"action", "GetUserCertificate"}, {"transId", "t1"}});
  EXPECT_EQ(a["status"], "FAIL");
  EXPECT_EQ(a["message"], B64("supi not found in request"));
  // The first event on the port belongs to the failed request, which also shows that the two
  // successful ones sent none.
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["args"]["event"]["EventID"], "GetUserCertificateFailed");
}

// The first staging address is plain http, so the request to switch is passed over and the
// production server stays in force. Once staging has an https address, the same request takes
// effect.
TEST(Commands, ConfigEnvNeverMovesToPlainHttp) {
  World w;
  common::TalClProdServer.Set("https://prod.example");
  common::TalClStagingServer.Set("http://staging.example:8080");
  Ask({{"action", "ConfigEnv"}, {"prod", true}});
  EXPECT_EQ(common::TalClServer.Get(), "https://prod.example");
  Ask({{"action", "ConfigEnv"}, {"prod", false}});
  EXPECT_EQ(common::TalClServer.Get(), "https://prod.example");
  common::TalClStagingServer.Set("https://staging.example");
  Ask({{"action", "ConfigEnv"}, {"prod", false}});
  EXPECT_EQ(common::TalClServer.Get(), "https://staging.example");
}

TEST(Commands, TokenFileIsMadeOnceWithItsMode) {
  World w;
  // The conf folder does not exist yet; making it is part of the call.
  auto t1 = talue::LoadOrCreateToken((w.root / "conf").string());
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->size(), 64u);
  auto t2 = talue::LoadOrCreateToken((w.root / "conf").string());
  EXPECT_EQ(*t1, *t2);
  struct stat st;
  ASSERT_EQ(::stat((w.root / "conf/cmd.token").c_str(), &st), 0);
  // Which of the two modes it is depends on whether the machine has the UI group, so both are
  // accepted here. The two tests below name a group and check one exact mode.
  EXPECT_TRUE((st.st_mode & 0777) == 0600 || (st.st_mode & 0777) == 0640);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. Five characters are no token, and the call makes a new one.
  std::ofstream(w.root / "conf/cmd.token") << "short";
  auto t3 = talue::LoadOrCreateToken((w.root / "conf").string());
  EXPECT_NE(*t3, *t1);
}

// A kept token file is trusted only when nobody but root could have written
// it; whatever is used ends up root-owned, group CORVANTA_UI_GROUP, 0640.
TEST(Commands, KeptTokenIsUsedOnlyWhenRootWroteIt) {
  // Needs to run as root, since the cases hand the file to another owner and expect it to end up
  // owned by root.
  World w;
  ::setenv("CORVANTA_UI_GROUP", "nogroup", 1);
  auto nogroup = platform::GroupId("nogroup");
  ASSERT_TRUE(nogroup);
  const fs::path conf = w.root / "conf", file = conf / "cmd.token";
  // A well-formed token, so in most cases the content is acceptable and just the owner, mode or
  // kind of file can decide.
  const std::string planted(64, 'b');
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool kept;
    std::string reason;  // in the log line when not kept
  };
  // Writes the file, then sets owner and mode explicitly, so the result does not hang on the umask
  // of the test process.
  auto write = [&](const std::string& text, uid_t uid, mode_t mode) {
    std::ofstream(file) << text;
    ASSERT_EQ(::chown(file.c_str(), uid, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  // Kept outside conf, so replacing the token file cannot remove it by accident and its state can
  // be checked afterwards.
  const fs::path victim = w.root / "victim";
  // Reading by others does not disqualify a file, so 0644 is kept. Writing does: 0660 has the
  // group's write bit (020) and 0602 that of others (002), each with root as owner. Upper-case
  // digits count as malformed although they are hexadecimal, and a CRLF line end is accepted.
  const Case cases[] = {
      {"root 0600", [&] { write(planted + "\n", 0, 0600); }, true, ""},
      {"root 0640 with CRLF", [&] { write(planted + "\r\n", 0, 0640); }, true, ""},
      {"root 0644", [&] { write(planted + "\n", 0, 0644); }, true, ""},
      {"nobody 0644", [&] { write(planted + "\n", 65534, 0644); }, false, "owned by uid 65534"},
      {"nobody 0600", [&] { write(planted + "\n", 65534, 0600); }, false, "owned by uid 65534"},
      {"root 0660", [&] { write(planted + "\n", 0, 0660); }, false, "writable by group or others (mode 0660)"},
      {"root 0602", [&] { write(planted + "\n", 0, 0602); }, false, "writable by group or others (mode 0602)"},
      {"upper case", [&] { write(std::string(64, 'B') + "\n", 0, 0600); }, false, "malformed"},
      {"link to a root file",
       [&] {
         // The target has the right text, owner and mode, so being reached through a link is the
         // sole reason left to refuse it.
         std::ofstream(victim) << planted << "\n";
         ::chmod(victim.c_str(), 0600);
         fs::create_symlink(victim, file);
       },
       false, "a symbolic link"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder. remove_all takes away a link itself and not what it
    // points to, which is why the victim is removed separately.
    fs::remove_all(conf);
    fs::remove(victim);
    fs::create_directories(conf);
    c.plant();
    // A capture for each case, so the counts below cover this one call.
    logger::testing::LogCapture log;
    auto tok = talue::LoadOrCreateToken(conf.string());
    ASSERT_TRUE(tok) << tok.error().Text();
    EXPECT_EQ(*tok == planted, c.kept);
    EXPECT_EQ(tok->size(), 64u);
    // Whatever was planted, even a link or a fifo, a regular file must now stand at the path.
    auto info = platform::StatFile(file.string(), false);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->uid, 0u);
    EXPECT_EQ(info->gid, *nogroup);
    // The mask covers the setuid, setgid and sticky bits too, so none of those may be left on the
    // file.
    EXPECT_EQ(info->mode & 07777, 0640u);
    // A kept file is not rewritten: the CRLF one still ends in both bytes, although the token
    // returned has them cut off. In the other cases the file is the token and a line feed.
    EXPECT_EQ(*platform::ReadFile(file.string()),
              c.kept && c.name.find("CRLF") != std::string::npos ? planted + "\r\n" : *tok + "\n");
    // A refused file is reported once with its reason and a kept one not at all; the mode line
    // checked below comes in both cases.
    EXPECT_EQ(log.With("not used").size(), c.kept ? 0u : 1u);
    if (!c.kept) {
      EXPECT_TRUE(log.Contains(c.reason)) << c.reason;
    }
    EXPECT_EQ(log.With("mode 0640, group nogroup").size(), 1u);
    // The token itself must not reach the log, whether it was kept or new.
    EXPECT_FALSE(log.Contains(*tok));
    if (fs::exists(victim)) {  // a link's target is left as it was
      EXPECT_EQ(*platform::ReadFile(victim.string()), planted + "\n");
      EXPECT_EQ(platform::StatFile(victim.string())->mode & 07777, 0600u);
    }
  }
  ::unsetenv("CORVANTA_UI_GROUP");
}

// A token made while the window users' group was missing is root-only; the
// first start that finds the group opens it to the group, value unchanged.
TEST(Commands, TokenFollowsTheGroupAtEveryStart) {
  // A start is one call of LoadOrCreateToken. The first runs with a group that does not exist, the
  // second with one that does, on the same file.
  World w;
  const fs::path conf = w.root / "conf", file = conf / "cmd.token";
  auto nogroup = platform::GroupId("nogroup");
  ASSERT_TRUE(nogroup);
  ::setenv("CORVANTA_UI_GROUP", "corvanta-no-such-group", 1);
  std::string first;
  {
    logger::testing::LogCapture log;
    auto tok = talue::LoadOrCreateToken(conf.string());
    ASSERT_TRUE(tok);
    first = *tok;
    EXPECT_EQ(log.With("mode 0600, group root").size(), 1u);
  }
  auto info = platform::StatFile(file.string());
  EXPECT_EQ(info->mode & 07777, 0600u);
  EXPECT_EQ(info->gid, 0u);
  ::setenv("CORVANTA_UI_GROUP", "nogroup", 1);
  {
    // A new capture, so that the absence of "not used" speaks for the second start alone.
    logger::testing::LogCapture log;
    auto tok = talue::LoadOrCreateToken(conf.string());
    ASSERT_TRUE(tok);
    // The mode and group change but the value does not, so a reader that already holds the token
    // can go on using it.
    EXPECT_EQ(*tok, first);
    EXPECT_EQ(log.With("mode 0640, group nogroup").size(), 1u);
    EXPECT_FALSE(log.Contains("not used"));
  }
  info = platform::StatFile(file.string());
  EXPECT_EQ(info->mode & 07777, 0640u);
  EXPECT_EQ(info->gid, *nogroup);
  EXPECT_EQ(info->uid, 0u);
  ::unsetenv("CORVANTA_UI_GROUP");
}

// A service that could not write its token (full disk) refuses commands only
// until the token can be written: the next request after space is freed makes it.
TEST(Commands, TokenIsMadeOnceTheDiskHasRoom) {
  World w;
  const fs::path data = w.root / "full";
  // Declared after the World, so it is destroyed first, before the World removes the folder it
  // sits in.
  testpeers::FullTmpfs disk(data);
  ASSERT_EQ(disk.Error(), "");
  const fs::path conf = data / "conf";
  // Made while there is still room, so that what fails on the full disk is the token file and not
  // its folder.
  fs::create_directories(conf);
  disk.Fill();
  ASSERT_FALSE(talue::LoadOrCreateToken(conf.string()));
  // The state after a start that got no token: an empty one in force, and the folder given so that
  // requests can try again.
  talue::SetCommandToken("");
  talue::SetCommandTokenDir(conf.string());
  auto ask = [](const std::string& token) {
    return base::Json::parse(talue::handleMessage(R"({"action":"GetVersion","token":")" + token + "\"}"));
  };
  // The request's empty token equals the empty one in force and must still be refused; otherwise a
  // service without a token would be open to a request that leaves it blank.
  EXPECT_EQ(ask("")["message"], B64("Unauthorized"));
  EXPECT_FALSE(fs::exists(conf / "cmd.token"));
  disk.Free();
  EXPECT_EQ(ask("")["message"], B64("Unauthorized"));  // made now, and not the empty text
  // Read from the file, as a client would do it: 64 characters and a line feed make 65 bytes, and
  // the request below sends the first 64.
  auto made = platform::ReadFile((conf / "cmd.token").string());
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 65u);
  EXPECT_EQ(ask(made->substr(0, 64))["status"], "OK");
  // The folder setting is process-wide; left in place it would point later requests at a path that
  // is gone.
  talue::SetCommandTokenDir("");
}

// Runs the real loop on a loopback socket whose port the kernel picks. Two datagrams go out from
// one client, and one answer may come back.
TEST(Commands, LoopAnswersSenderAndDropsLongDatagrams) {
  World w;
  int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread loop([srv] { talue::startReceving(srv); });
  int cli = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Half a second: ample for a local answer, and the time the last read spends showing that no
  // second one comes.
  timeval tv{0, 500000};
  ::setsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Complete and valid apart from its length, which is over 1500 bytes. Its answer would equal
  // that of the short one, so the count of answers and not their text tells whether it was
  // dropped.
  std::string big = R"({"action":"GetVersion","token":")" + kToken + R"(","pad":")" + std::string(1500, 'x') + "\"}";
  ::sendto(cli, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::string small = R"({"action":"GetVersion","token":")" + kToken + "\"}";
  ::sendto(cli, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  char buf[2048];
  ssize_t n = ::recv(cli, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  auto a = base::Json::parse(std::string(buf, static_cast<std::size_t>(n)));
  EXPECT_EQ(a["message"], B64(common::Version.Get()));
  EXPECT_LT(::recv(cli, buf, sizeof buf, 0), 0);  // nothing for the long one
  ::shutdown(srv, SHUT_RDWR);
  // The shutdown above makes the loop's blocking read return, so the thread can end. The
  // descriptor is closed after the join, because a number closed under a running loop could be
  // given to another socket.
  loop.join();
  ::close(srv);
  ::close(cli);
}

// The answer text is exactly what the JSON writer makes of the record, for
// every kind of message (null, empty, each Base64 padding, every byte value).
TEST(Commands, AnswerTextIsTheWritersOwn) {
  // Holds the NUL byte and the bytes above 127 as well, so lengths and signed characters are
  // covered.
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  // "a", "ab" and "abc" end in two, one and no padding characters: "YQ==", "YWI=" and "YWJj". Null
  // and the empty text stand for the two answers without text.
  const std::optional<std::string> messages[] = {
      std::nullopt, "", "a", "ab", "abc", "Connection In Progress", "O'Brien \"q\" /x\\", "Zo\xc3\xab",
      everyByte, std::string(700, 'z'),
  };
  for (bool ok : {true, false}) {
    for (const auto& m : messages) {
      SCOPED_TRACE(m ? m->substr(0, 30) : "null");
      base::Json j = base::Json::object();
      j["status"] = ok ? "OK" : "FAIL";
      // Null stays null and an empty text stays "", so the receiver can tell them apart. The
      // writer's dump is then the reference that EncodeResponse has to match byte for byte.
      j["message"] = m ? base::Json(m->empty() ? "" : B64(*m)) : base::Json(nullptr);
      EXPECT_EQ(talue::EncodeResponse(ok, m), j.dump());
    }
  }
}

// The request's own lines through the loop: at the info level the sender, the
// request (token left out) and the action; at the default error level none of
// them, and the answers are the same.
TEST(Commands, RequestLinesFollowTheLevel) {
  World w;
  int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  // One loop and one client serve the three levels below, so the log level is what changes between
  // the answers.
  std::thread loop([srv] { talue::startReceving(srv); });
  int cli = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  ::setsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in me{};
  socklen_t mlen = sizeof me;
  const std::string req = R"({"action":"GetVersion","token":")" + kToken + "\"}";
  // The debug level includes the info lines, so it expects them as well; the error level in the
  // middle shows that lowering the detail takes effect on a running loop.
  struct Case {
    uint32_t level;
    bool lines;
  } cases[] = {{logger::InfoLevel, true}, {logger::ErrorLevel, false}, {logger::DebugLevel, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    logger::testing::LogCapture logs(c.level);
    ::sendto(cli, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    char buf[2048];
    ssize_t n = ::recv(cli, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // The answer is read before the log is checked. The checks below do not wait, so they also
    // require the lines to be written before the answer is sent.
    EXPECT_EQ(base::Json::parse(std::string(buf, static_cast<std::size_t>(n)))["message"],
              B64(common::Version.Get()));
    ::getsockname(cli, reinterpret_cast<sockaddr*>(&me), &mlen);
    // The client was not bound by hand: the kernel gave it a port at its first send, so its
    // address can be read only after that.
    const std::string client = "UDP client : 127.0.0.1:" + std::to_string(ntohs(me.sin_port));
    EXPECT_EQ(logs.HasLine("info", client), c.lines);
    EXPECT_EQ(logs.HasLine("info", R"(Message Received : [{"action":"GetVersion","token":"***"}])"), c.lines);
    EXPECT_EQ(logs.HasLine("info", "action : GetVersion"), c.lines);
    EXPECT_FALSE(logs.Contains(kToken));
    // At the error level not just these three lines are missing: a good request logs nothing at
    // all.
    if (!c.lines) {
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
  ::shutdown(srv, SHUT_RDWR);
  loop.join();
  ::close(srv);
  ::close(cli);
}

// A local flood of junk on the command port: the real requests among it are
// all answered, and the log gets a counted line a second, not one a datagram.
TEST(Commands, FloodOfJunkLeavesRequestsAnsweredAndTheLogQuiet) {
  World w;
  logger::testing::LogCapture log(logger::InfoLevel);
  int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread loop([srv] { talue::startReceving(srv); });
  // Reads one field of the kernel's memory report for the command socket: the bytes queued, the
  // buffer's limit, or the datagrams dropped. It gives 0 when the call fails.
  auto queued = [srv](std::uint32_t field) {
    std::uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t mlen = sizeof mem;
    return ::getsockopt(srv, SOL_SOCKET, SO_MEMINFO, mem, &mlen) == 0 ? mem[field] : 0u;
  };
  constexpr int kJunk = 50000;
  std::atomic<bool> flooding{true};
  // The flood's socket stays open until the loop has ended: the loop answers
  // every junk datagram, and an answer to a port let go could reach whatever
  // socket (of another program on this machine) takes the port next.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::thread flood([&] {
    // An unclosed brace followed by plain words, so each datagram fails to parse and is counted
    // instead of reaching the token check.
    const std::string junk = "{not json at all";
    // As fast as the loop reads, up to half the socket's buffer ahead of it:
    // a loaded machine can slow the loop below any sender, and a datagram the
    // kernel drops for a full buffer would be one nobody could answer.
    for (int i = 0; i < kJunk; ++i) {
      while (queued(SK_MEMINFO_RMEM_ALLOC) > queued(SK_MEMINFO_RCVBUF) / 2) std::this_thread::sleep_for(1ms);
      ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // Set after the last junk datagram; it ends the loop of real requests below.
    flooding = false;
  });
  // The window's requests, one every 100 ms while the flood lasts; each must
  // get its answer once the junk before it is read (nothing is lost).
  int ui = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::string request = R"({"action":"GetVersion","token":")" + kToken + "\"}";
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  // At least five requests go out even if the flood is over at once. Their answers are not read
  // here but wait in this socket's own buffer until the flood has been joined.
  for (; sent < 5 || flooding; ++sent) {
    ::sendto(ui, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::this_thread::sleep_for(100ms);
  }
  flood.join();
  // A read gives up after a second, so the loop below regularly gets to look at the queue even
  // when no answer arrives.
  timeval tv{1, 0};
  ::setsockopt(ui, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // How long the loop takes to read the whole flood depends on the machine
  // (minutes on a loaded one with the sanitizers), so the wait lasts while
  // the loop still has datagrams queued or answers keep coming; it ends only
  // when neither moved for a while.
  int answered = 0;
  auto moved = std::chrono::steady_clock::now();
  while (answered < sent && std::chrono::steady_clock::now() - moved < 10s) {
    char buf[2048];
    ssize_t n = ::recv(ui, buf, sizeof buf, 0);
    if (n > 0 && base::Json::parse(std::string(buf, static_cast<std::size_t>(n)))["status"] == "OK") ++answered;
    // Junk still in the queue counts as progress, since answers may stand behind it. The ten
    // seconds therefore run only while the queue is empty and nothing comes in.
    if (n > 0 || queued(SK_MEMINFO_RMEM_ALLOC) > 0) moved = std::chrono::steady_clock::now();
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // The flood stayed within the command socket's buffer: the kernel dropped none.
  EXPECT_EQ(queued(SK_MEMINFO_DROPS), 0u);
  EXPECT_EQ(answered, sent);
  // Counted: one line a second at most, with the count.
  auto lines = log.With("UnMarshal err =");
  EXPECT_GE(lines.size(), 1u);
  // The seconds are cut to a whole number, so there is room for the fraction and for both ends. A
  // run of 3.9 s counts as 3 and may log at 0, 1, 2 and 3 s: four lines, within the limit of five.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count() + 2));
  EXPECT_NE(lines[0].find("requests not parsed: "), std::string::npos) << lines[0];
  ::shutdown(srv, SHUT_RDWR);
  loop.join();
  ::close(srv);
  ::close(ui);
  ::close(fd);
}

TEST(Commands, ConfigWorkspaceOfTheUserName) {
  World w;
  EventPort ev;
  std::vector<base::Json> configs;
  // Config runs as a task, so the list is filled on another thread than the one that reads it.
  std::mutex mu;
  talue::Root root;
  root.config = [&](const std::string& ws, const std::string& supi, const std::string& user,
                            const std::string& server) -> base::Status {
    std::lock_guard l(mu);
    configs.push_back({{"workspace", ws}, {"supi", supi}, {"username", user}, {"server", server}});
    return base::Ok();
  };
  talue::ScopedRoot scoped(root);
  struct Case {
    std::string username;
    std::string workspace;  // "" = refused
  };
  const Case cases[] = {
      {"bob@acme.corvanta.cloud", "acme"},
      {"bob@acme", "acme"},
      {"bob@acme@other.org", "acme"},
      {"bob@ac.me@x", "ac"},
      {"@acme.org", "acme"},
      {"bob@", ""},
      {"bob", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    {
      // The lock has its own block so that it is free again before Ask starts the task, which
      // needs it to record its call.
      std::lock_guard l(mu);
      configs.clear();
    }
    auto a = Ask({{"action", "Config"}, {"username", c.username}, {"server", "edge-2"}, {"supi", "s1"}});
    // Refused in the reply itself, so no task starts and there is no event to read.
    if (c.username.find('@') == std::string::npos) {
      EXPECT_EQ(a["status"], "FAIL");
      EXPECT_EQ(a["message"], B64("Failed to decode username "));
      continue;
    }
    EXPECT_EQ(a["message"], B64("Config Update in progress"));
    auto e = ev.Next();  // the task's reply follows its Config
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["args"]["event"]["EventID"], "ConfigUpdated");
    std::lock_guard l(mu);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0]["workspace"], c.workspace);
    EXPECT_EQ(configs[0]["username"], c.username);
    EXPECT_EQ(configs[0]["server"], "edge-2");
    EXPECT_EQ(configs[0]["supi"], "s1");
  }
  // Connected: answered, nothing changes, no event.
  root_testing::SetPart(&talue::Root::connStatus, [] { return std::string("SessionConnected"); });
  // The reply is the usual one even though the request is passed over while connected; the absence
  // of an event is what gives that away.
  auto a = Ask({{"action", "Config"}, {"username", "eve@acme"}, {"server", "edge-3"}, {"supi", "s2"}});
  EXPECT_EQ(a["message"], B64("Config Update in progress"));
  EXPECT_FALSE(ev.Next());
  {
    std::lock_guard l(mu);
    // The list may be empty or still hold an earlier user; what matters is that eve's request did
    // not reach config.
    EXPECT_TRUE(configs.empty() || configs.back()["username"] != "eve@acme");
  }
  root_testing::SetPart(&talue::Root::connStatus, nullptr);
}

// A sign-in that could not be stored (full disk) is reported as a failure
// with the write's error, and goes through once there is room again.
TEST(Commands, ConfigThatCannotBeStoredFails) {
  World w;
  EventPort ev;
  testpeers::FullTmpfs disk(w.root / "full");
  ASSERT_EQ(disk.Error(), "");
  const fs::path conf = w.root / "full/conf/talclient.conf";
  // The folder exists before the disk is filled, so the failure below comes from storing the file.
  fs::create_directories(conf.parent_path());
  // Replaces the path the World has set, so the configuration is written to the small disk.
  talue::GetUserConfig()->SetConfFile(conf.string());
  talue::ScopedRoot scoped(talue::Root::Program());  // the session control's own Config
  // Sends one sign-in and returns its event, or an empty value when none came. The reply is
  // checked in here because it is the same for the failed and the successful attempt.
  auto config = [&](const std::string& user) {
    auto a = Ask({{"action", "Config"}, {"username", user}, {"server", "edge-2"}, {"supi", "s1"}});
    EXPECT_EQ(a["message"], B64("Config Update in progress"));
    auto e = ev.Next();
    return e ? (*e)["args"]["event"] : base::Json();
  };
  disk.Fill();
  auto failed = config("bob@acme");
  EXPECT_EQ(failed["EventID"], "ConfigUpdateFailed");
  EXPECT_EQ(failed["Code"], 400);
  // The system's own error text has to come through to the event, so the cause can be read there
  // and not just the fact of a failure.
  EXPECT_NE(failed["DevMsg"].get<std::string>().find("No space left on device"), std::string::npos) << failed;
  // A failed write must not leave an empty or partial file that a later start would load.
  EXPECT_FALSE(fs::exists(conf));
  disk.Free();
  auto done = config("bob@acme");
  EXPECT_EQ(done["EventID"], "ConfigUpdated");
  EXPECT_EQ(done["Code"], 200);
  // Read from the disk and not from memory, to show that the sign-in was really stored.
  std::ifstream in(conf);
  EXPECT_EQ(base::Json::parse(in)["username"], "bob@acme");
}

// The log-setting actions on the process-wide log manager: what each request
// applies, in order, up to its first failure, and its reply.
TEST(Commands, LogSettingsTable) {
  World w;
  EventPort ev;
  // The log manager is shared by the whole process. It is pointed at the scratch folder with
  // rotation and cleanup off, so nothing is rotated or removed until a case asks for it; Init puts
  // the settings into effect.
  auto lc = logger::GetLoggerConfigInstance();
  lc->WithLogDir(w.root.string()).WithLogRotate(false).WithLogCleanup(false);
  lc->Init();
  struct Snapshot {
    int maxFiles;
    base::Duration olderThan, nextCleanup, rotation;
    int64_t size;
    bool cleanup, rotate;
  };
  // Copies the settings under the manager's lock, so that one snapshot is consistent and later
  // changes do not alter it.
  auto snap = [&] {
    std::lock_guard l(lc->mu);
    auto& r = *lc->LogRotationConfig;
    return Snapshot{r.MaxNumFiles, r.CleanupOlderThan, r.NextCleanupTime, r.Duration,
                    r.Size,        lc->LogCleanup,     lc->LogRotate};
  };
  struct Case {
    std::string request;
    std::string reply;
    std::function<void(const Snapshot& before, const Snapshot& after)> check;
  };
  // Cleanup settings are applied in the order num, age, duration, and rotation settings with size
  // before duration; the first bad value stops the rest, but what came before it stays. A size of
  // 1048576.7 loses its fraction. Rows without a check are about the reply alone.
  const Case cases[] = {
      {R"({"action":"LogCleanupSetting","num":10,"duration":"hourly"})", "Done",
       [](const Snapshot&, const Snapshot& a) {
         EXPECT_EQ(a.maxFiles, 10);
         // The next hh:11:11 on the real clock; inside that second itself the
         // wait is slightly negative (the timer fires at once).
         EXPECT_GT(a.nextCleanup, -base::Second);
         // "hourly" is a point on the clock and not a span, so the wait can be anything up to an
         // hour, depending on when the test runs.
         EXPECT_LE(a.nextCleanup, base::Hour);
       }},
      {R"({"action":"LogCleanupSetting","num":"12"})", "Failed",
       [](const Snapshot& b, const Snapshot& a) { EXPECT_EQ(a.maxFiles, b.maxFiles); }},
      {R"({"action":"LogCleanupSetting","age":5,"enable":true})", "Done",
       [](const Snapshot& b, const Snapshot& a) {
         // An age that is a number and not text is passed over without a failure, and the request
         // goes on to switch the cleanup on.
         EXPECT_EQ(a.olderThan, b.olderThan);
         EXPECT_TRUE(a.cleanup);
       }},
      {R"({"action":"LogCleanupSetting","num":7,"age":"3x","duration":"daily"})", "Failed",
       [](const Snapshot& b, const Snapshot& a) {
         EXPECT_EQ(a.maxFiles, 7);  // applied before the failure
         // The duration comes after the bad age and is no longer reached.
         EXPECT_EQ(a.nextCleanup, b.nextCleanup);
       }},
      {R"({"action":"LogCleanupSetting","age":"2d","duration":"90m"})", "Done",
       [](const Snapshot&, const Snapshot& a) {
         // "2d" is two days, 2 * 24 = 48 hours. A duration given as a span, here "90m", is the
         // wait itself.
         EXPECT_EQ(a.olderThan, 48 * base::Hour);
         EXPECT_EQ(a.nextCleanup, 90 * base::Minute);
       }},
      {R"({"action":"LogCleanupSetting","duration":5})", "Failed", nullptr},
      {R"({"action":"LogCleanupSetting","duration":"soon"})", "Failed", nullptr},
      {R"({"action":"LogCleanupSetting","enable":"yes"})", "Failed", nullptr},
      {R"({"action":"LogCleanupSetting","num":1e300,"enable":false})", "Done",
       [](const Snapshot&, const Snapshot& a) {
         // 1e300 is far beyond an int, and converting it directly would be undefined in C++; it is
         // held to the largest int instead.
         EXPECT_EQ(a.maxFiles, std::numeric_limits<int>::max());  // held to the range
         EXPECT_FALSE(a.cleanup);
       }},
      {R"({"action":"LogRotationSetting","duration":"12h","enable":false})", "Done",
       [](const Snapshot&, const Snapshot& a) {
         EXPECT_EQ(a.rotation, 12 * base::Hour);
         EXPECT_FALSE(a.rotate);
       }},
      {R"({"action":"LogRotationSetting"})", "Done",
       [](const Snapshot& b, const Snapshot& a) {
         // With no field given there is nothing to apply: the request succeeds and leaves the
         // settings as they were.
         EXPECT_EQ(a.rotation, b.rotation);
         EXPECT_EQ(a.size, b.size);
         EXPECT_EQ(a.rotate, b.rotate);
       }},
      {R"({"action":"LogRotationSetting","size":1048576.7})", "Done",
       [](const Snapshot&, const Snapshot& a) { EXPECT_EQ(a.size, 1048576); }},
      {R"({"action":"LogRotationSetting","size":"1","duration":"1h"})", "Failed",
       [](const Snapshot& b, const Snapshot& a) { EXPECT_EQ(a.rotation, b.rotation); }},
      {R"({"action":"LogRotationSetting","duration":"x"})", "Failed", nullptr},
      {R"({"action":"LogRotationSetting","enable":1})", "Failed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The rows build on each other's settings, so each is compared with the state right before it
    // and not with the defaults.
    Snapshot before = snap();
    auto a = Ask(base::Json::parse(c.request));
    EXPECT_EQ(a["status"], "OK");
    EXPECT_EQ(a["message"], "");
    auto e = ev.Next();
    ASSERT_TRUE(e);
    // The event's name tells success from failure. The reply is OK with an empty text in both
    // cases, and the event's code is 200 even for "Failed".
    EXPECT_EQ((*e)["args"]["event"]["EventID"], c.reply);
    EXPECT_EQ((*e)["args"]["event"]["Code"], 200);
    if (c.check) c.check(before, snap());
  }
  // A row above has switched the cleanup on. Both are turned off again before the World removes
  // the folder the manager works in.
  lc->WithLogRotate(false).WithLogCleanup(false);
  lc->Init();
}

// The actions that read or set the UE configuration.
TEST(Commands, UeConfigurationActions) {
  World w;
  auto ue = std::make_shared<app::UEConfig>();
  ue->Supi = "imsi-001010000000042";
  // Making the server is what lets the actions find this configuration; once the server is set to
  // null further down, GetSupi has nothing to read.
  auto srv = app::NewUDPServer(ue, "0", "0");
  EXPECT_EQ(Ask({{"action", "GetSupi"}})["message"], B64("imsi-001010000000042"));
  Ask({{"action", "EnableUserCerts"}, {"enable", false}});
  Ask({{"action", "EnableAutoLogUpload"}, {"enable", false}});
  auto a = Ask({{"action", "EnableSecondaryDNSPing"}, {"enable", false}});
  EXPECT_TRUE(a["message"].is_null());
  {
    // The handlers share this object, so its fields are read under its own lock.
    std::lock_guard l(ue->lock);
    EXPECT_TRUE(ue->EnableUserCerts);  // true whatever the flag
    EXPECT_FALSE(ue->EnableAutoLogUpload);
    EXPECT_FALSE(ue->EnableSecondaryDNS);
  }
  // The log upload flag is kept in the user config as well as in the UE configuration, and both
  // must follow the request.
  EXPECT_FALSE(talue::GetUserConfig()->With([](auto& c) { return c.EnableAutoLogUpload; }));
  // Asked again with the opposite value, to show that the flags follow the request and were not
  // simply false from the start.
  Ask({{"action", "EnableSecondaryDNSPing"}, {"enable", true}});
  Ask({{"action", "EnableAutoLogUpload"}, {"enable", true}});
  {
    std::lock_guard l(ue->lock);
    EXPECT_TRUE(ue->EnableAutoLogUpload);
    EXPECT_TRUE(ue->EnableSecondaryDNS);
  }
  // The server is process-wide; without this, later tests would still find this test's
  // configuration.
  app::server.Set(nullptr);
  // Without the UE application: an empty SUPI.
  EXPECT_EQ(Ask({{"action", "GetSupi"}})["message"], "");
}

// The rows whose work acts on the machine (ends the service, stops daemons,
// reaches the network, the TPM or the speed-test service) reach it through
// the root in force, with the request's values; a root without the part
// acts on nothing and says so. The command-channel fuzz target relies on
// this: its root of stand-ins is all the machine it touches.
TEST(Commands, RowsThatActOnTheMachineGoThroughTheRoot) {
  World w;
  EventPort ev;
  // The user config is shared by the tests, so these flags are put into a known state first.
  talue::GetUserConfig()->With([](auto& c) {
    c.AlwaysConnected = false;
    c.Connected = false;
  });
  std::mutex mu;
  std::vector<std::string> calls;
  // Many of these parts are called from a task's thread, so calls are recorded under the lock.
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    calls.push_back(std::move(what));
  };
  talue::Root root;
  root.cleanup = [&] { note("cleanup"); };
  root.resetService = [&] {
    note("resetService");
    return base::Ok();
  };
  // The value is written into the record, so a row that called the part but lost the request's
  // field would fail the comparison. verifyUser, enableTpm and createCert below do the same.
  root.logout = [&](bool cleanup) { note(fmt::format("logout {}", cleanup)); };
  root.disconnect = [&] {
    note("disconnect");
    return base::Result<std::string>(std::string("PDU Release Sent"));
  };
  root.startIKEEXTSvc = [&] { note("startIKEEXTSvc"); };
  root.startSpeedTest = [&] {
    note("startSpeedTest");
    return std::string("Speed Test Started");
  };
  root.verifyUser = [&](const std::string& ws, const std::string& user) {
    note("verifyUser " + ws + " " + user);
    return base::Ok();
  };
  // This part takes the whole request and not single fields, so it picks out "enable" itself; a
  // missing one would be recorded as "null".
  root.enableTpm = [&](const base::Json& req) {
    note("enableTpm " + req.value("enable", base::Json()).dump());
    return base::Ok();
  };
  root.createCert = [&](const std::string& id, bool prod) { note(fmt::format("createCert {} {}", id, prod)); };
  struct Case {
    base::Json request;
    std::string call;        // what the root's part was asked
    base::Json answer;       // the message with the part in place (text, "" or null)
    std::string without;     // without it: the failure's text, or the log line
    bool failsWithout;       // without it the command fails (else it answers as usual)
  };
  // Where the work runs decides how a missing part shows. StartSpeedtest and VerifyUser answer
  // with the handler's result, so the command fails. The others answer as usual and the failure is
  // found in the log, with "ERROR: " in it for Cleanup and ResetService and without it for the
  // rest.
  const Case cases[] = {
      {{{"action", "Cleanup"}}, "cleanup", "Cleanup in Progress", "Cleanup: ERROR: not available in this build", false},
      {{{"action", "ResetService"}}, "resetService", "ResetService in progress",
       "ResetService: ERROR: not available in this build", false},
      {{{"action", "Logout"}, {"cleanup", true}}, "logout true", "Logout in Progress",
       "Logout: not available in this build", false},
      {{{"action", "Disconnect"}}, "disconnect", "Disconnection In Progress", "Disconnect: not available in this build",
       false},
      {{{"action", "EnableIkeSvc"}, {"enable_ike", true}}, "startIKEEXTSvc", "EnableIkeSvc in Progress",
       "StartIKEEXTSvc: not available in this build", false},
      {{{"action", "StartSpeedtest"}}, "startSpeedTest", "Speed Test Started",
       "StartSpeedtest: not available in this build", true},
      {{{"action", "VerifyUser"}, {"workspace", "acme"}, {"userId", "bob"}}, "verifyUser acme bob", nullptr,
       "VerifyUser: not available in this build", true},
      {{{"action", "EnableTpm"}, {"enable", true}}, "enableTpm true", nullptr, "EnableTpm: not available in this build",
       false},
      {{{"action", "CreateCert"}, {"id", "t-1"}, {"isProd", true}}, "createCert t-1 true", "CreateCert in progress",
       "CreateCert: not available in this build", false},
  };
  // Expected texts are encoded like the channel's messages; null has no text and passes through
  // unchanged.
  auto message = [](const base::Json& m) { return m.is_string() ? base::Json(B64(m.get<std::string>())) : m; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    {
      std::lock_guard l(mu);
      calls.clear();
    }
    {
      talue::ScopedRoot scoped(root);
      auto a = Ask(c.request);
      EXPECT_EQ(a["status"], "OK");
      EXPECT_EQ(a["message"], message(c.answer));
      // A task may start after its reply is back, so the call is waited for. The lock is taken
      // inside the condition and let go between tries, otherwise the part could not record
      // anything.
      EXPECT_TRUE(base::Eventually([&] {
        std::lock_guard l(mu);
        return !calls.empty();
      }));
    }
    {
      std::lock_guard l(mu);
      // Exactly one call with these values: a second call or another part would show here.
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
      calls.clear();
    }
    logger::testing::LogCapture log;
    // A root with no parts set, in force until the end of this round; the recording root went out
    // of force with the block above.
    talue::ScopedRoot empty(talue::Root{});
    auto a = Ask(c.request);
    if (c.failsWithout) {
      EXPECT_EQ(a["status"], "FAIL");
      EXPECT_EQ(a["message"], B64(c.without));
    } else {
      EXPECT_EQ(a["status"], "OK");
      EXPECT_EQ(a["message"], message(c.answer));
      // Waiting for the line also makes sure that the handler has got as far as the missing part
      // before the list of calls is checked.
      EXPECT_TRUE(log.WaitFor(c.without));
    }
    std::lock_guard l(mu);
    EXPECT_TRUE(calls.empty());
  }
}

}  // namespace
