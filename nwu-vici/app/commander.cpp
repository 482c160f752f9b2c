/*
 * Runs one VICI command from request to decoded response within a time limit. NewViciCommand pairs
 * a command with the response type that can read its answer; Do then opens a session for this one
 * command, builds the message and gives it to a pooled worker. The worker runs the exchange,
 * streamed or plain, and passes the result back over a channel, while Do waits for that channel or
 * a timer, whichever comes first. The time limit is one value shared by the whole process.
 */
#include "nwu-vici/app/commander.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "common/base/chan.h"
#include "common/base/pooled.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/crash.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/session.h"

namespace vici {

namespace {

// Indexed by the numeric value of ViciCommand, so the order must follow that enum: a name in the
// wrong place would send a different command. If the size is raised without adding a name, the
// last slot is a null pointer, which String must not be given.
constexpr std::array<const char*, 36> kCommandNames = {
    "version",       "stats",       "reload-settings",  "initiate",        "terminate",      "rekey",
    "redirect",      "install",     "uninstall",        "list-sas",        "list-policies",  "list-conns",
    "get-conns",     "list-certs",  "list-authorities", "get-authorities", "load-conn",      "unload-conn",
    "load-cert",     "load-key",    "unload-key",       "get-keys",        "load-token",     "load-shared",
    "unload-shared", "get-shared",  "flush-certs",      "clear-creds",     "load-authority", "unload-authority",
    "load-pool",     "unload-pool", "get-pools",        "get-algorithms",  "get-counters",   "reset-counters",
};

// Indexed by ViciEventType in the same way; these are the event names passed along with streamed
// commands.
constexpr std::array<const char*, 10> kEventNames = {
    "ike-updown",  "child-updown", "ike-rekey",   "child-rekey", "list-conn",
    "control-log", "list-sa",      "list-policy", "list-cert",   "list-authority",
};

// Kept as a plain count in an atomic, so that any thread can read or change the limit without a
// lock.
std::atomic<int64_t> g_timeout_ns{(20 * base::Second).count()};

// What the sending task hands to Do: the answer or why there is none.
struct Outcome {
  // Unset on success; only then does the answer hold anything to decode.
  base::Error err;
  ViciAnswer answer;
};

}  // namespace

// A value past the end of the table gives an empty string instead of reading beyond it.
std::string String(ViciCommand c) { return c < kCommandNames.size() ? kCommandNames[c] : ""; }
std::string String(ViciEventType t) { return t < kEventNames.size() ? kEventNames[t] : ""; }

// Commands whose answer arrives as a series of events, each with the event that carries it:
// "list-sas", for example, is answered through "list-sa". A command not listed here is sent as a
// plain request. The map is built once and never freed, so it stays valid for workers still
// running at exit.
const std::map<ViciCommand, ViciEventType>& StreamedCmds() {
  static const auto* m = new std::map<ViciCommand, ViciEventType>{
      {CmdInitiate, EventControlLog},           {CmdTerminate, EventControlLog}, {CmdListSas, EventListSa},
      {CmdListPolicies, EventListPolicy},       {CmdListConns, EventListConn},   {CmdListCerts, EventListCert},
      {CmdListAuthorities, EventListAuthority},
  };
  return *m;
}

bool isStreamedCmd(ViciCommand c) { return StreamedCmds().contains(c); }

const std::map<uint8_t, std::string>& ProcTypeNames() {
  static const auto* m = new std::map<uint8_t, std::string>{{0, "None"}, {1, "ProcTypeIke"}};
  return *m;
}

const std::map<uint8_t, std::string>& SessionStateNames() {
  static const auto* m = new std::map<uint8_t, std::string>{{0, "INACTIVE"},
                                                            {1, "WAIT_FOR_CREATE_CHILD_STATUS"},
                                                            {2, "WAIT_FOR_DELETE_CHILD_STATUS"},
                                                            {3, "WAIT_FOR_DELETE_IKESA"},
                                                            {4, "CONNECTED"}};
  return *m;
}

// Built by turning SessionStateNames round, so the two cannot drift apart: 4 maps to "CONNECTED"
// there and "CONNECTED" to 4 here. Names must stay unique, or the highest number would win.
const std::map<std::string, uint8_t>& SessionStateValues() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, uint8_t>;
    for (const auto& [k, v] : SessionStateNames()) (*out)[v] = k;
    return out;
  }();
  return *m;
}

base::Duration CommandTimeout() { return base::Duration(g_timeout_ns.load()); }
// Affects only commands started afterwards, because Do reads the limit once at its beginning.
void SetCommandTimeout(base::Duration d) { g_timeout_ns.store(d.count()); }

Commander NewViciCommand(ViciCommand cmd, std::shared_ptr<ViciCommandRequest> request) {
  Commander c;
  c.cmd = cmd;
  c.request = std::move(request);
  // The type made here must be the one the caller later asks for with Response<T>(). Commands
  // without a case, such as CmdVersion, get no response object here, and Do then reports only
  // success or failure.
  switch (cmd) {
    case CmdStats: c.response = std::make_shared<StatsResponse>(); break;
    case CmdInitiate: c.response = std::make_shared<InitiateResponse>(); break;
    case CmdTerminate: c.response = std::make_shared<TerminateResponse>(); break;
    case CmdListSas: c.response = std::make_shared<ListSAsResponse>(); break;
    case CmdListConns: c.response = std::make_shared<ListConnsResponse>(); break;
    case CmdLoadConn: c.response = std::make_shared<LoadConnsResponse>(); break;
    case CmdUnloadConn: c.response = std::make_shared<UnloadConnsResponse>(); break;
    case CmdLoadCert: c.response = std::make_shared<LoadCertResponse>(); break;
    case CmdGetCounters: c.response = std::make_shared<GetCountersResponse>(); break;
    default: break;
  }
  return c;
}

namespace {

// The sending task: runs the exchange and hands its outcome to Do while Do
// still waits. A failure is handed over too, so that the caller learns the
// daemon's refusal at once instead of waiting for the time limit.
void SendCommand(ViciCommand cmd, std::shared_ptr<Session> session, Message msg,
                 std::shared_ptr<base::Chan<Outcome>> handover) {
  const std::string name = String(cmd);
  Outcome out;
  std::string shown;  // %v of the result
  // The map decides the form of the exchange. A streamed command also needs the name of its event,
  // so that the session can gather the parts into one answer.
  if (auto it = StreamedCmds().find(cmd); it != StreamedCmds().end()) {
    auto r = session->StreamedCommandRequest(name, String(it->second), msg);
    if (r) {
      out.answer = std::move(*r);
    } else {
      out.err = base::Errorf("failed to execute streamed Vici Command[{}]...ERROR: {}", name, r.error());
      shown = "[]";
    }
  } else {
    auto r = session->CommandRequest(name, msg);
    if (r) {
      out.answer = std::move(*r);
    } else {
      out.err = base::Errorf("failed to execute Vici Command[{}]...ERROR: {}", name, r.error());
      shown = "<nil>";
    }
  }
  if (out.err) logger::Errorf("Vici Command[{}] resp[{}] ERROR: {}", name, shown, out.err);
  if (handover->Closed()) return;  // the caller stopped waiting: drop the result
  if (!out.err) logger::Debug("Before sending response on respChan");
  // Noted before the move below, after which the contents of `out` can no longer be relied on.
  bool ok = !out.err;
  handover->Send(std::move(out));  // returns false once Do has closed it
  if (ok) logger::Debug("Routine Ended properly");
}

}  // namespace

// Blocks the caller until the answer, a failure or the time limit. The work runs inside a guarded
// lambda, where a return leaves only the lambda, so failures are stored in err and turned into the
// status at the end.
base::Status Commander::Do() {
  base::Error err;
  base::RunGuarded(
      [&] {
        // The time limit covers connecting: a listener that never accepts
        // would otherwise hold the caller for the kernel's connect time-out.
        const base::Duration limit = CommandTimeout();
        const base::TimePoint start = base::Now();
        auto session = Session::New(ViciUri(), limit);
        if (!session) {
          err = base::Errorf("VICI: Could not create VICI Session..ERROR: {}", session.error());
          return;
        }
        // Shared between Do and the worker, because the worker may still hold it after Do has
        // timed out and returned.
        auto handover = std::make_shared<base::Chan<Outcome>>(0);
        // Only what connecting has left over: with a limit of 20 s and 3 s spent connecting, the
        // timer gets 17 s. If connecting used up everything, the wait is zero and not negative.
        auto timer = base::Timer::New(std::max(base::Duration::zero(), limit - (base::Now() - start)));
        // Runs on every way out from here on, including a request that cannot be built. Closing
        // the session ends an exchange in progress, and closing the channel then releases a worker
        // that is still handing over. The members refer to locals declared earlier, which
        // therefore outlive this object.
        struct Cleanup {
          std::shared_ptr<Session>& s;
          std::shared_ptr<base::Chan<Outcome>>& h;
          std::shared_ptr<base::Timer>& t;
          ~Cleanup() {
            base::IgnoreError(s->Close(), "a session on its way out; nothing more is read from it");
            h->Close();
            t->Stop();
          }
        } cleanup{*session, handover, timer};

        Message msg;
        // A command without a request is sent with an empty message. If the request cannot be
        // turned into a message, its error is returned as it is and nothing is sent.
        if (request) {
          auto m = request->getViciMessage();
          if (!m) {
            err = m.error();
            return;
          }
          msg = std::move(*m);
        }

        // On a shared worker: a command's exchange is short, and the session
        // closed at the end of Do ends a stalled one.
        base::GoPooled(
            [cmd = cmd, s = *session, msg = std::move(msg), handover] { SendCommand(cmd, s, msg, handover); },
            HandleCrash(true));

        // Stays empty if the channel closes without a value, which is treated below like a
        // time-out.
        std::optional<Outcome> got;
        bool timedOut = false;
        base::Select({base::Case(*handover, [&](std::optional<Outcome> o) { got = std::move(o); }),
                      base::Case(timer->C(), [&](std::optional<base::TimePoint>) { timedOut = true; })});
        if (timedOut || !got) {
          err = base::Error::New("Vici Command Timeout ");
          return;
        }
        // Already names the command and carries the daemon's text, so it is passed on without
        // another prefix.
        if (got->err) {
          err = got->err;
          return;
        }
        // Decoded here and not in the worker, so an answer that comes after the time limit can
        // never change a response the caller is already using.
        if (response) response->setViciResponse(got->answer);
      },
      HandleCrash(true));
  if (err) return base::Fail(std::move(err));
  return base::Ok();
}

}  // namespace vici
