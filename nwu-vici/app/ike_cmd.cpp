/*
 * Runs commands against the IKE daemon over VICI and turns the answers into a status or log lines.
 * A command connects through OpenWithin, hands the session and the time left to CmdSession, sends
 * one request and lets the destructors close up. Connections to load start as an IKEConn, which
 * the Fields templates map to message keys, and LoadChildConns sends the result. Commands that
 * control SAs also pass their answer to Judge, because a request can go through and still be
 * refused. Stop flags and alarms do not use a session.
 */
#include "nwu-vici/app/ike_cmd.h"

#include <optional>

#include "common/base/clock.h"
#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/crash.h"
#include "nwu-vici/app/record_writer.h"
#include "talmw/logevt/logevt.h"

namespace vici {

// ---- connection records: each lists its keys once ----
// (in namespace vici, where the record writer finds them)

template <typename V, typename R>
requires RecordOf<R, LocalsOpts> || RecordOf<R, RemoteOpts>
void Fields(V& f, R& o) {
  // Local and remote rounds have the same three members, so one key list serves both.
  f("auth", o.Auth);
  f("certs", o.Certs);
  f("id", o.ID);
}

template <typename V, RecordOf<ChildSA> R>
void Fields(V& f, R& c) {
  f("local_ts", c.LocalTrafficSelectors);
  f("remote_ts", c.RemoteTrafficSelectors);
  f("mode", c.Mode);
  f("updown", c.UpdownScript);
  f("esp_proposals", c.ESPProposals);
  f("dpd_action", c.DpdAction);
}

template <typename V, RecordOf<IKEConn> R>
void Fields(V& f, R& c) {
  // A member without a line here never reaches the daemon. Name has none because LoadChildConns
  // uses it as the key of the whole section.
  f("local_addrs", c.LocalAddrs);
  f("remote_addrs", c.RemoteAddrs);
  f("local", c.Local);
  f("remote", c.Remote);
  f("children", c.Children);
  f("version", c.IKEVersion);
  f("mobike", c.Mobike);
  f("proposals", c.IKEProposals);
  f("dpd_delay", c.DpdDelay);
  f("dpd_timeout", c.DpdTimeout);
  f("vips", c.VirtualIP);
}

namespace {

// %v of a message value.
std::string GoValue(const Value& v) {
  switch (v.kind()) {
    case Value::kText: return v.Text();
    case Value::kList: return base::GoList(v.List());
    case Value::kSection: return v.Section().String();
  }
  // Reached only for a kind outside the three above; it keeps the function from ending without a
  // value.
  return "";
}

// The start and end lines of a command.
struct CmdTrace {
  const char* name;
  // The commands declare this before their session, so "Done" is logged on each return path and
  // after the session has been closed. Only the pointer is kept, so the name has to outlive the
  // object, as a string literal does.
  explicit CmdTrace(const char* n) : name(n) { logger::Tracef("Execution: {}: Start", name); }
  ~CmdTrace() { logger::Tracef("Execution: {}: Done", name); }
};

// A command's session: when the command time limit (counted from the start
// of connecting) passes, the session is closed, which fails a blocked read at
// once; it is closed in any case when the command ends.
class CmdSession {
 public:
  CmdSession(std::shared_ptr<Session> s, base::Duration left) : s_(std::move(s)) {
    // The timer must not keep the session alive. If it fires late, lock() yields null and nothing
    // happens; if it fires in time, the locked pointer holds the session until Close returns.
    std::weak_ptr<Session> weak = s_;
    timer_ = base::Timer::AfterFunc(left, [weak] {
      if (auto s = weak.lock()) base::IgnoreError(s->Close(), "a session on its way out; nothing more is read from it");
    });
  }
  ~CmdSession() {
    // The timer is stopped before the final close. If it has already fired, the session is closed
    // a second time here, and that result is dropped as well.
    timer_->Stop();
    base::IgnoreError(s_->Close(), "a session on its way out; nothing more is read from it");
  }
  Session* operator->() { return s_.get(); }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<base::Timer> timer_;
};

struct Opened {
  std::shared_ptr<Session> session;
  base::Duration left;
};

base::Result<Opened> OpenWithin(const std::string& uri) {
  const base::Duration limit = CommandTimeout();
  const base::TimePoint start = base::Now();
  auto s = Session::New(uri, limit);
  if (!s) return base::Fail(s.error());
  // The time limit covers connecting too: with a limit of 10 s and 3 s spent connecting, 7 s are
  // left for the command. If connecting took 12 s the difference would be negative, so it is
  // raised to zero.
  return Opened{*s, std::max(base::Duration::zero(), limit - (base::Now() - start))};
}

// The daemon's reason when a message of the answer reports a failure.
std::optional<std::string> MessageError(const std::vector<Message>& answer) {
  for (const auto& m : answer) {
    // A message without "success" is not a failure. One where it is anything but the text "yes", a
    // list or section included, is, and the first such message supplies the reason.
    const Value* s = m.Get("success");
    if (s && !(s->IsText() && s->Text() == "yes")) return m.Text("errmsg");
  }
  return std::nullopt;
}

// The child name of a connection: the name up to its first '-', '-', the id.
std::string ChildName(const std::string& connName, uint32_t id) {
  // "taledge-0" with id 5 gives "taledge-5". A name without '-' is kept whole, since find() then
  // returns npos: "taledge" with id 5 gives the same result.
  return fmt::format("{}-{}", connName.substr(0, connName.find('-')), id);
}

// The answer of a streamed command that the daemon refused or not.
base::Status Judge(const std::vector<Message>& answer) {
  // An answer with no messages, or none that carries "success", counts as accepted.
  if (auto why = MessageError(answer)) return base::Failf("VICI: Message Error: {}", *why);
  return base::Ok();
}

// A listed section as the commands read it: a section whose "remote-eap-id",
// when present, is a value.
base::Status ReadListed(const std::string& key, const Value& v) {
  if (!v.IsSection()) return base::Failf("key {:?}: expected a section", key);
  const Value* eap = v.Section().Get("remote-eap-id");
  // A missing "remote-eap-id" passes. Callers log a failure from here and go on with the next
  // entry, so one malformed section does not end a listing.
  if (eap && !eap->IsText()) return base::Failf("key {:?}: \"remote-eap-id\": expected a value", key);
  return base::Ok();
}

// %v of an alarm record.
std::string AlarmText(const logevt::CommonAlarm& a) {
  std::string info = "map[";
  bool first = true;
  // Entries are separated by single blanks, as in map[a:1 b:2]; an empty map gives map[].
  for (const auto& [k, v] : a.AddlInfo) {
    if (!first) info += ' ';
    first = false;
    info += k + ":" + v;
  }
  info += "]";
  // The doubled braces print as one literal pair around the ten values.
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", a.Type, a.Tenant, a.AlarmCat, a.AlarmType, a.Severity,
                     a.Reason, a.TalcoreName, a.TaledgeName, a.UUID, info);
}

}  // namespace

// Unset (empty or zero) fields are left out.
Message IKEConnMessage(const IKEConn& c) { return WriteRecord<Zeros::LeftOut>(c); }

IKEConn NewIKEConfigMsg(const std::string& IKEServer, const std::string& userId, const std::string& remoteId) {
  IKEConn c;
  c.Name = "taledge";
  // Lets the daemon use any local address.
  c.LocalAddrs = {"%any"};
  c.RemoteAddrs = {IKEServer};
  // The two ends authenticate differently: this side with EAP under the user's id, the peer with a
  // public key under remoteId.
  c.Local.Auth = "eap-expanded";
  c.Local.ID = userId;
  c.Remote.Auth = "pubkey";
  c.Remote.ID = remoteId;
  ChildSA main;
  main.RemoteTrafficSelectors = {"192.168.124.0/24"};
  main.Mode = "tunnel";
  main.DpdAction = "start";
  ChildSA dns;
  dns.RemoteTrafficSelectors = {"192.168.125.100"};
  dns.Mode = "tunnel";
  dns.DpdAction = "start";
  // These keys are names other commands depend on. SetupIKEConn initiates the child named like the
  // connection, "taledge", and SetupChildSA with id 0 builds "taledge-0" through ChildName.
  // Renaming one here without the other makes the daemon look for a child it was not given.
  c.Children["taledge"] = main;
  c.Children["taledge-0"] = dns;
  c.IKEVersion = 2;
  c.Mobike = "no";
  c.DpdDelay = 200;
  c.DpdTimeout = 30;
  // The all-zero address asks the peer to assign a virtual IPv4 address.
  c.VirtualIP = {"0.0.0.0"};
  return c;
}

base::Status VICIIKECmd::SetupChildSA(const std::string& connName, const std::string& operation,
                                      uint32_t ikeChildSAID) {
  CmdTrace trace("SetupChildSA");
  logger::Tracef("Execution: SetupChildSA: IKESA-ID {}", ikeChildSAID);
  auto opened = OpenWithin(ViciUri);
  if (!opened) {
    // The cause goes to the log only; the caller gets a fixed text, and so cannot tell a refused
    // connection from a timeout.
    logger::Info(opened.error().Text());
    return base::Fail(base::Error::New("VICI: Could not create ViCi session"));
  }
  CmdSession session(opened->session, opened->left);

  std::string child = ChildName(connName, ikeChildSAID);
  logger::Infof("Executing....(swanctl --{} --ike {} --child {})", operation, connName, child);
  Message msg;
  msg.Set("child", child);
  msg.Set("ike", connName);
  msg.Set("timeout", "-1");
  msg.Set("loglevel", "3");
  // The id always shapes the child name but is sent as a filter just for terminate: id 5 gives
  // child "taledge-5" in both cases, with child-id "5" added when terminating. Zero means no
  // particular SA, so it is not sent.
  if (ikeChildSAID != 0 && operation == "terminate") msg.Set("child-id", std::to_string(ikeChildSAID));

  logger::Tracef("SetupChildSA: {}", msg.String());
  auto answer = session->StreamedCommandRequest(operation, String(EventControlLog), msg);
  if (!answer) {
    logger::Info("Entering: SetupChildSA 3");
    logger::Infof("SetupChildSA: {}", answer.error());
    return base::Fail(base::Error::New("VICI: Command Request Failed"));
  }
  // Getting here means the exchange itself worked; this separates a refusal by the daemon, which
  // carries its reason, from the failed request above.
  if (auto s = Judge(*answer); !s) return s;
  logger::Info("VICI: SetupChildSA: Session Successful");
  return base::Ok();
}

base::Status VICIIKECmd::SetupIKEConn(const std::string& connName, const std::string& operation, uint32_t ikeChildSAID,
                                      uint64_t ikeID) {
  CmdTrace trace("SetupIKEConn");
  const bool terminate = operation == "terminate";
  // An IKE SA is terminated by its unique id alone: the daemon ends every
  // IKE SA of a connection name, and the UEs share one connection.
  const bool ikeSA = terminate && ikeChildSAID == 0;
  // Checked before connecting. It also catches callers that pass child id 0 and leave ikeID at its
  // default of 0.
  if (ikeSA && ikeID == 0) return base::Fail(base::Error::New("VICI: no IKE-SA ID to terminate"));
  auto opened = OpenWithin(ViciUri);
  if (!opened) {
    logger::Info(opened.error().Text());
    return base::Fail(base::Error::New("VICI: Could not create ViCi session"));
  }
  CmdSession session(opened->session, opened->left);

  // Besides the timeout and log level, the message takes one of three forms. Terminate with child
  // id 0 and IKE id 7 sends ike-id "7" and no connection name. Terminate with child id 5 sends the
  // connection name and child-id "5". Other operations send the connection name as both ike and
  // child, and ignore the ids.
  Message msg;
  std::string childArg;
  if (ikeSA) {
    msg.Set("ike-id", std::to_string(ikeID));
    childArg = fmt::format("--ike-id {}", ikeID);
  } else {
    msg.Set("ike", connName);
  }
  msg.Set("timeout", "-1");
  msg.Set("loglevel", "3");
  if (!terminate) {
    msg.Set("child", connName);
    childArg = "--child " + connName;
  } else if (ikeChildSAID != 0) {
    msg.Set("child-id", std::to_string(ikeChildSAID));
    childArg = fmt::format("--child-id {}", ikeChildSAID);
  }
  // Written like a swanctl call for the reader; the "Msg" line after it shows what is really sent.
  logger::Infof("Executing....(swanctl --{} --ike {} {})", operation, connName, childArg);
  logger::Infof("Msg {}", msg.String());

  auto answer = session->StreamedCommandRequest(operation, String(EventControlLog), msg);
  if (!answer) {
    logger::Info("Entering: SetupIKEConn 3");
    logger::Infof("SetupIKEConn: {}", answer.error());
    return base::Fail(base::Error::New("VICI: Command Request Failed"));
  }
  if (auto s = Judge(*answer); !s) return s;
  logger::Info("VICI: SetupIKEConn: Session Successful");
  return base::Ok();
}

base::Status VICIIKECmd::GetIKESAName(uint64_t ikeID, std::string& name) {
  CmdTrace trace("GetIKESAName");
  logger::Infof("Executing...(swanctl --list-sas --ike-id {})", ikeID);
  auto opened = OpenWithin(ViciUri);
  if (!opened) {
    logger::Info(opened.error().Text());
    return base::Fail(base::Error::New("VICI: Could not create VICI Session"));
  }
  CmdSession session(opened->session, opened->left);

  Message msg;
  // Id 0 adds no filter, so the daemon is asked for its SAs in general and the comparison below
  // decides.
  if (ikeID != 0) msg.Set("ike-id", std::to_string(ikeID));
  auto answer = session->StreamedCommandRequest(String(CmdListSas), String(EventListSa), msg);
  if (!answer) {
    logger::Errorf("got error starting message stream: {}", answer.error());
    return base::Fail(answer.error());
  }
  // The daemon reports the id as text, so the comparison is made on text as well.
  const std::string want = std::to_string(ikeID);
  for (const auto& m : *answer) {
    for (const auto& [key, v] : m.Elements()) {
      if (auto s = ReadListed(key, v); !s) {
        logger::Errorf("got error: {}", s.error());
        continue;
      }
      // The id is checked even though the request was filtered by it, so the name returned surely
      // belongs to this SA. The section's key is that name.
      if (v.Section().Text("uniqueid") == want) {
        name = key;
        logger::Infof("ikeID: {} Key: {}", ikeID, key);
        return base::Ok();
      }
      logger::Infof("key (IKE name): {}", key);
    }
  }
  // No SA of that id: naming another would act on another UE's SA.
  return base::Failf("IKE-SA with ID {} not found", ikeID);
}

base::Status VICIIKECmd::LoadChildConns(const IKEConn& conn) {
  CmdTrace trace("LoadChildConns");
  logger::Info("Executing...(swanctl --load-conns)");
  auto opened = OpenWithin(ViciUri);
  if (!opened) {
    logger::Info(opened.error().Text());
    return base::Fail(opened.error());
  }
  CmdSession session(opened->session, opened->left);
  Message msg;
  // The connection becomes one section under its name, so the daemon receives the name as a key
  // and the settings inside it.
  msg.Set(conn.Name, Value(IKEConnMessage(conn)));
  // A message that cannot be encoded is turned down here, before anything is sent.
  if (auto s = msg.Validate(); !s) {
    logger::Info(s.error().Text());
    return s;
  }
  auto answer = session->CommandRequest(String(CmdLoadConn), msg);
  if (!answer) {
    logger::Errorf("got error starting message stream: {}", answer.error());
    return base::Fail(answer.error());
  }
  logger::Infof("Msg :: {}", answer->String());
  return base::Ok();
}

base::Status VICIIKECmd::ListIKEConns(const std::string& connName, IKEConn& /*conn*/) {
  CmdTrace trace("ListIKEConns");
  logger::Infof("Executing...(swanctl --list-conns {})", connName);
  auto opened = OpenWithin(ViciUri);
  if (!opened) {
    logger::Error(opened.error().Text());
    return base::Fail(opened.error());
  }
  CmdSession session(opened->session, opened->left);
  Message msg;
  msg.Set("ike", connName);
  auto answer = session->StreamedCommandRequest(String(CmdListConns), String(EventListConn), msg);
  if (!answer) {
    logger::Errorf("got error starting message stream: {}", answer.error());
    return base::Fail(answer.error());
  }
  for (const auto& m : *answer) {
    for (const auto& [name, v] : m.Elements()) {
      if (auto s = ReadListed(name, v); !s) {
        logger::Errorf("got error: {}", s.error());
        continue;
      }
      const Message& conn = v.Section();
      logger::Infof("Msg Child 1: {}", conn.String());
      for (const auto& [key, val] : conn.Elements()) {
        // The members of these sections are logged one per line and indented. Sections nested
        // deeper are not walked; GoValue prints them as one text.
        if (key == "local-1" || key == "remote-1" || key == "children") {
          logger::Infof("{}", key);
          if (val.IsSection()) {
            for (const auto& [k, x] : val.Section().Elements()) logger::Infof("   {} {}", k, GoValue(x));
          }
        } else if (key == "local_addrs" || key == "version" || key == "local") {
          continue;
        } else {
          logger::Infof("{} {}", key, GoValue(val));
        }
      }
    }
  }
  return base::Ok();
}

void VICIIKECmd::GetIKEVersion(const std::string& /*ikeID*/) {
  CmdTrace trace("GetIKEVersion");
  auto opened = OpenWithin(ViciUri);
  if (!opened) {
    logger::Info(opened.error().Text());
    return;
  }
  CmdSession session(opened->session, opened->left);
  // The version command takes no arguments, so the message is empty. Failures end in the log, as
  // the method returns nothing.
  auto answer = session->CommandRequest(String(CmdVersion), Message{});
  if (!answer) {
    logger::Info(answer.error().Text());
    return;
  }
  for (const auto& [k, v] : answer->Elements()) logger::Infof("{}: {}", k, GoValue(v));
}

base::Status VICIIKECmd::VerfiyChildSACreated(const std::string& /*name*/) { return base::Ok(); }

void VICIIKECmd::StopVICICmd() {
  logger::Info("Entering: StopVICICmd");
  // The task holds its own reference to the channel, so the channel stays valid even if this
  // object is destroyed first. TrySend does not wait when the slot is taken. The method returns
  // without waiting for either task, so a flag may be posted after it has returned.
  base::Go(
      [q = ChildGoQuit] {
        logger::Info("Sending: Quit event to CHILD SA Event Handler");
        (void)q->TrySend(true);
      },
      HandleCrash(true));
  base::Go(
      [q = IkeGoQuit] {
        logger::Info("Sending: Quit event to IKE SA Event Handler");
        (void)q->TrySend(true);
      },
      HandleCrash(true));
}

void VICIIKECmd::RaiseClearAlarm(const std::string& severity, const base::Error& err, bool raise) {
  // Without a server callback the owner is empty: the names are blank and the poster pointer is
  // null. The local copy also keeps the poster alive until the call below is done.
  AlarmOwner owner = ViciServer ? ViciServer() : AlarmOwner{};
  logevt::CommonAlarm a;
  a.AlarmCat = "INTERNALCOMM";
  a.AlarmType = "ViciComm";
  a.Severity = severity;
  a.Reason = "Vici Socket Down";
  a.TalcoreName = owner.TalCoreName;
  a.TaledgeName = owner.TalEdgeName;
  // The service and the daemon as alarm records name them.
  a.AddlInfo = {{"srcsvcname", "n3iwf-ike"},
                {"srcsvcid", ":5059"},
                {"dstsvcname", "charon"},
                {"dstsvcid", "/var/run/charon.vici"},
                {"error", err.Text()}};
  // Raising and clearing send the same record, apart from the severity and error text that the
  // caller passes. Both are logged at error level.
  if (raise) {
    logevt::TalLogEvt::RaiseAlarm(owner.LogEvt.get(), "INT.COMM", a);
    logger::Errorf("Alarm Raised: {}", AlarmText(a));
  } else {
    logevt::TalLogEvt::ClearAlarm(owner.LogEvt.get(), "INT.COMM", a);
    logger::Errorf("Alarm Cleared: {}", AlarmText(a));
  }
}

}  // namespace vici
