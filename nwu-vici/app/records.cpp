/*
 * Translates between typed VICI records and messages, and wraps daemon commands in plain
 * functions. Many records list their keys in a Fields() overload, which RecordWriter walks to
 * build a message and Reader walks to fill the record; counters, statistics and command results
 * are read by hand. A command function fills a request, runs it through a Commander and picks up
 * the typed response. The setViciResponse methods log decoding errors instead of returning them,
 * so callers see just the fields that were filled.
 */
#include "nwu-vici/app/records.h"

#include <charconv>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/utils/logger/log.h"
#include "nwu-vici/app/record_writer.h"
#include "platform/fs.h"

namespace vici {

namespace {

// ---- reading by keys: a field takes its key's value when the message has it ----

// The plain value under `key`: null without the key, and null with `st`
// set when the key holds something else.
const std::string* TextOf(const Message& m, std::string_view key, base::Status& st) {
  const Value* v = m.Get(key);
  if (!v) return nullptr;
  if (!v->IsText()) {
    st = base::Failf("key {:?}: expected a value", key);
    return nullptr;
  }
  // Points at the text held by the message, not at a copy, so it must not be kept longer than the
  // message.
  return &v->Text();
}

// An absent key is a success that leaves `out` as it was, so a default set beforehand survives.
// The other Read functions here keep the same rule.
base::Status ReadText(const Message& m, std::string_view key, std::string& out) {
  base::Status st;
  if (const std::string* t = TextOf(m, key, st)) out = *t;
  return st;
}

base::Status ReadList(const Message& m, std::string_view key, std::vector<std::string>& out) {
  const Value* v = m.Get(key);
  if (!v) return {};
  if (!v->IsList()) return base::Failf("key {:?}: expected a list", key);
  out = v->List();
  return {};
}

// Only the exact text "yes" is true; "no", "YES" and "true" all give false.
base::Status ReadBool(const Message& m, std::string_view key, bool& out) {
  base::Status st;
  if (const std::string* t = TextOf(m, key, st)) out = *t == "yes";
  return st;
}

// The whole text must be a decimal number that fits 64 bits. "42" gives 42, while an empty text,
// "-1", "+5", "4x" and "18446744073709551616" (one above the maximum) are errors that leave `out`
// alone.
base::Status ReadUint(const Message& m, std::string_view key, uint64_t& out) {
  base::Status st;
  const std::string* t = TextOf(m, key, st);
  if (!t) return st;
  const std::string& s = *t;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // from_chars stops at the first character it can't use and still reports success, so for "4x"
  // only the end pointer shows the leftover "x".
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return base::Failf("key {:?}: {:?} is not an unsigned number", key, s);
  }
  out = n;
  return {};
}

// Null has two meanings, told apart by `st`: still a success when the key is absent, an error when
// it holds something other than a section. Callers can return `st` for both.
const Message* SectionOf(const Message& m, std::string_view key, base::Status& st) {
  const Value* v = m.Get(key);
  if (!v) return nullptr;
  if (!v->IsSection()) {
    st = base::Failf("key {:?}: expected a section", key);
    return nullptr;
  }
  return &v->Section();
}

// Reads a section whose entries are themselves sections, one record for each name. A present
// section replaces the whole map rather than merging into it.
template <typename T, typename F>
base::Status ReadMap(const Message& m, std::string_view key, std::map<std::string, T>& out, F readOne) {
  base::Status st;
  const Message* sec = SectionOf(m, key, st);
  if (!sec) return st;
  // Filled on the side and moved over at the end, so an error in the third entry doesn't leave
  // `out` with the first two.
  std::map<std::string, T> fresh;
  for (const auto& [k, v] : sec->Elements()) {
    if (!v.IsSection()) return base::Failf("key {:?}: entry {:?} is not a section", key, k);
    T rec;
    if (auto s = readOne(v.Section(), rec); !s) return s;
    fresh[k] = std::move(rec);
  }
  out = std::move(fresh);
  return {};
}

// Returns the first error from the nearest enclosing function, which inside a lambda is the lambda
// itself. The do/while makes it one statement, so it can be the body of a for without braces. It
// may be nested: in UnmarshalStats a TRY takes a lambda that contains others, each with its own
// _s.
#define TRY(expr)                         \
  do {                                    \
    if (auto _s = (expr); !_s) return _s; \
  } while (0)

}  // namespace

// ---- records: each lists its keys once; the writer and the reader walk that list ----
// (in namespace vici, where the record writer finds them)

template <typename V, RecordOf<ConnectionsOpts> R>
void Fields(V& f, R& o) {
  f("id", o.Id);
  f("auth", o.Auth);
  f("eap-type", o.EapType);
  f("class", o.Class);
  f("groups", o.Groups);
  f("cert_policy", o.CertPolicy);
  f("certs", o.Certs);
  f("cacerts", o.CACerts);
}

template <typename V, RecordOf<ChildrenConn> R>
void Fields(V& f, R& c) {
  f("mode", c.Mode);
  f("rekey_time", c.RekeyTime);
  f("rekey_bytes", c.RekeyBytes);
  f("rekey_packets", c.RekeyPackets);
  f("dpd_action", c.DpdAction);
  f("close_action", c.CloseAction);
  // The traffic selectors have two spellings: list replies use hyphens, load requests underscores.
  // Each has its own field, and the writer leaves out empty ones, so a record that fills only the
  // Load fields sends only the underscore keys.
  f("local-ts", c.ListLocalTS);
  f("remote-ts", c.ListRemoteTS);
  f("local_ts", c.LoadLocalTS);
  f("remote_ts", c.LoadRemoteTS);
  f("esp_proposals", c.ESPProposals);
}

// Name is not listed because it is the key of the connection's section, not a value inside it;
// GetAllIkeConns fills it from the map.
template <typename V, RecordOf<Connections> R>
void Fields(V& f, R& c) {
  f("local_addrs", c.LocalAddrs);
  f("remote_addrs", c.RemoteAddrs);
  f("vips", c.VirtualIP);
  f("version", c.Version);
  f("mobike", c.Mobike);
  f("proposals", c.IkeProposals);
  f("reauth_time", c.ReAuthTime);
  f("rekey_time", c.ReKeyTime);
  f("unique", c.Unique);
  f("dpd_delay", c.DpdDelay);
  f("dpd_timeout", c.DpdTimeout);
  // Each side has a single authentication section. A further round such as "local-2" in a reply is
  // not read, since the reader looks up listed keys only.
  f("local-1", c.Local);
  f("remote-1", c.Remote);
  f("children", c.Children);
  f("encap", c.Encap);
  f("local_port", c.LocalPort);
  f("remote_port", c.RemortPort);
}

template <typename V, RecordOf<InitiateRequest> R>
void Fields(V& f, R& r) {
  f("child", r.Child);
  f("ike", r.Ike);
  f("timeout", r.Timeout);
  f("loglevel", r.LogLevel);
}

template <typename V, RecordOf<TerminateRequest> R>
void Fields(V& f, R& r) {
  f("child-id", r.ChildId);
  f("child", r.Child);
  f("ike", r.Ike);
  f("ike-id", r.IkeId);
  f("timeout", r.Timeout);
  f("loglevel", r.LogLevel);
}

template <typename V, RecordOf<UnloadConnsRequest> R>
void Fields(V& f, R& r) {
  f("name", r.Name);
}

template <typename V, RecordOf<ListConnsRequest> R>
void Fields(V& f, R& r) {
  f("ike", r.Ike);
}

template <typename V, RecordOf<loadCertRequest> R>
void Fields(V& f, R& r) {
  f("type", r.Type);
  f("flag", r.Flag);
  f("data", r.Data);
}

template <typename V, RecordOf<ChildData> R>
void Fields(V& f, R& c) {
  f("name", c.Name);
  f("uniqueid", c.UniqueId);
  f("state", c.State);
  f("local-ts", c.LocalTs);
  f("remote-ts", c.RemoteTs);
}

// As with Connections, the name comes from the section's key; setListSas stores it after reading.
template <typename V, RecordOf<IkeInfo> R>
void Fields(V& f, R& info) {
  f("uniqueid", info.UniqueId);
  f("state", info.State);
  f("local-host", info.LocalHost);
  f("local-port", info.LocalPort);
  f("local-id", info.LocalId);
  f("remote-host", info.RemoteHost);
  f("remote-port", info.RemotePort);
  f("remote-id", info.RemoteId);
  f("initiator-spi", info.InitiatorSpi);
  f("responder-spi", info.ResponderSpi);
  f("remote-vips", info.RemoteVips);
  // A map of child records, so it goes through ReadMap: one malformed child makes reading the
  // whole record fail, and the map stays as it was.
  f("child-sas", info.ChildSAs);
}

namespace {

// Declared ahead because Reader calls it for nested sections and maps, while its body needs Reader
// to be complete.
template <typename T>
base::Status ReadRecord(const Message& m, T& rec);

// Fills fields from the keys the message has; the first error stops it.
struct Reader {
  const Message& m;
  // Starts as a success. After an error the remaining calls from Fields() do nothing, but fields
  // read before it keep their new values.
  base::Status st{};

  void operator()(std::string_view key, std::string& v) {
    if (st) st = ReadText(m, key, v);
  }
  void operator()(std::string_view key, std::vector<std::string>& v) {
    if (st) st = ReadList(m, key, v);
  }
  void operator()(std::string_view key, uint64_t& v) {
    if (st) st = ReadUint(m, key, v);
  }
  void operator()(std::string_view key, ConnectionsOpts& v) {
    if (!st) return;
    const Message* sec = SectionOf(m, key, st);
    // Without a section, `st` already holds the right outcome from SectionOf: success for an
    // absent key, or the error.
    if (sec) st = ReadRecord(*sec, v);
  }
  template <typename T>
  void operator()(std::string_view key, std::map<std::string, T>& v) {
    if (st) st = ReadMap(m, key, v, ReadRecord<T>);
  }
};

template <typename T>
base::Status ReadRecord(const Message& m, T& rec) {
  Reader r{m};
  Fields(r, rec);
  return r.st;
}

// A message with neither key changes nothing, which lets ReadResultList run over messages that
// carry no result.
base::Status ReadResult(const Message& m, ResultResponse& r) {
  TRY(ReadBool(m, "success", r.Success));
  TRY(ReadText(m, "errmsg", r.Error));
  return {};
}

// The answer as a list of messages (a plain reply is a list of one).
std::vector<const Message*> AsList(const ViciAnswer& a) {
  // The pointers refer to messages inside the answer, so the list is usable only while the answer
  // lives.
  std::vector<const Message*> out;
  if (const auto* one = std::get_if<Message>(&a)) {
    out.push_back(one);
  } else {
    for (const auto& m : std::get<std::vector<Message>>(a)) out.push_back(&m);
  }
  return out;
}

// The answer's reply message: the plain reply, or the last of a list.
const Message& AsOne(const ViciAnswer& a) {
  // Static, so that an empty list can still yield a valid reference; reading from it finds no
  // keys.
  static const Message empty;
  if (const auto* one = std::get_if<Message>(&a)) return *one;
  const auto& l = std::get<std::vector<Message>>(a);
  return l.empty() ? empty : l.back();
}

// Folds all messages into one result, a later one overwriting an earlier one. If two log messages
// without "success" are followed by one with "success" set to "no" and an "errmsg", the last
// decides. A malformed message is logged and the rest are still read.
void ReadResultList(const ViciAnswer& a, ResultResponse& r) {
  for (const Message* m : AsList(a)) {
    if (auto s = ReadResult(*m, r); !s) logger::Errorf("Failed to unmarshal ViciMessage ERROR:{}", s.error());
  }
}

// Looks at the final message alone, for commands whose result is a single reply.
void ReadResultOne(const ViciAnswer& a, ResultResponse& r) {
  if (auto s = ReadResult(AsOne(a), r); !s) logger::Errorf("Failed to unmarshal ViciMessage ERROR:{}", s.error());
}

// Sections of `m` under `key` into `out`.
template <typename T, typename F>
base::Status ReadTopSection(const Message& m, const std::string& key, std::map<std::string, T>& out, F readOne) {
  // The key must come from the message's own Keys(), as it does in both callers, because the
  // pointer is used without a null test.
  const Value* v = m.Get(key);
  if (!v->IsSection()) return base::Failf("key {:?}: expected a section", key);
  // A fresh record each time, so a name that appears again replaces its entry instead of mixing
  // old and new fields.
  T rec;
  TRY(readOne(v->Section(), rec));
  out[key] = std::move(rec);
  return {};
}

// Ties a message key to a member of Counters. Reading and summing both loop over the table below,
// so a counter added there takes part in both.
struct CounterField {
  const char* key;
  uint64_t Counters::*field;
};
constexpr CounterField kCounterFields[] = {
    {"ike-rekey-init", &Counters::IkeRekeyInit},
    {"ike-rekey-resp", &Counters::IkeRekeyResp},
    {"child-rekey", &Counters::ChildRekey},
    {"invalid", &Counters::Invalid},
    {"invalid-spi", &Counters::InvalidSPI},
    {"ike-init-in-req", &Counters::IkeInitInReq},
    {"ike-init-in-resp", &Counters::IkeInitInResp},
    {"ike-init-out-req", &Counters::IkeInitOutReq},
    {"ike-init-out-resp", &Counters::IkeInitOutResp},
    {"ike-auth-in-req", &Counters::IkeAuthInReq},
    {"ike-auth-in-resp", &Counters::IkeAuthInResp},
    {"ike-auth-out-req", &Counters::IkeAuthOutReq},
    {"ike-auth-out-resp", &Counters::IkeAuthOutResp},
    {"create-child-in-req", &Counters::CreateChildInReq},
    {"create-child-in-resp", &Counters::CreateChildInResp},
    {"create-child-out-req", &Counters::CreateChildOutReq},
    {"create-child-out-resp", &Counters::CreateChildOutResp},
    {"info-in-req", &Counters::InfoInReq},
    {"info-in-resp", &Counters::InfoInResp},
    {"info-out-req", &Counters::InfoOutReq},
    {"info-out-resp", &Counters::InfoOutResp},
};

// The same four priorities occur under the active workers and under the queues, so both are read
// here.
base::Status ReadPrio(const Message& m, StatsResponse::PrioT& p) {
  TRY(ReadUint(m, "critical", p.Critical));
  TRY(ReadUint(m, "high", p.High));
  TRY(ReadUint(m, "medium", p.Medium));
  TRY(ReadUint(m, "low", p.Low));
  return {};
}

// Reads sub-section `key` with `fn` when the message has it.
template <typename F>
base::Status WithSection(const Message& m, std::string_view key, F fn) {
  base::Status st;
  const Message* sec = SectionOf(m, key, st);
  // An absent section is a success and `fn` is not called, so the fields it would fill stay as
  // they are.
  if (!sec) return st;
  return fn(*sec);
}

// The lines of a command whose reply only says whether it worked: the
// error's start when the exchange failed, the trace line of a success, and
// the error's start, before the daemon's reason, of a refusal.
struct ResultLines {
  // An owned string, unlike the two literals below, because UnloadIkeConns formats the connection
  // name into it.
  std::string failed;
  const char* done;
  const char* refused;
};

// Tells two failures apart: the exchange itself failed, or the daemon answered and refused. The
// command must be one whose response derives from ResultResponse, because that is the type
// requested from the Commander.
base::Status RunResultCommand(ViciCommand cmd, std::shared_ptr<ViciCommandRequest> req, const ResultLines& lines) {
  Commander c = NewViciCommand(cmd, std::move(req));
  if (auto st = c.Do(); !st) return base::Failf("{}{}", lines.failed, st.error());
  const ResultResponse* r = c.Response<ResultResponse>();
  // A reply that could not be decoded was only logged earlier, so it is judged here by whatever
  // Success then holds.
  if (r->Success) {
    logger::Trace(lines.done);
    return {};
  }
  return base::Failf("{}{}", lines.refused, r->Error);
}

}  // namespace

// ---- requests ----

// The requests leave out what is not set (empty or zero).

base::Result<Message> InitiateRequest::getViciMessage() const { return WriteRecord<Zeros::LeftOut>(*this); }

base::Result<Message> TerminateRequest::getViciMessage() const { return WriteRecord<Zeros::LeftOut>(*this); }

// For the trace line only. Unlike the message, it shows unset fields too: zeros appear as 0 and an
// empty text leaves a gap.
std::string TerminateRequest::String() const {
  return fmt::format("{{{} {} {} {} {} {} {}}}", ChildId, Child, Ike, IkeId, Timeout, InitLimits, LogLevel);
}

base::Result<Message> UnloadConnsRequest::getViciMessage() const { return WriteRecord<Zeros::LeftOut>(*this); }

base::Result<Message> ListConnsRequest::getViciMessage() const { return WriteRecord<Zeros::LeftOut>(*this); }

// Sends exactly one selector: the name if there is one, otherwise the id. Built by hand because a
// zero id must still be written, as "0", and the flag as "yes" or "no".
base::Result<Message> ListSAsReqeust::getViciMessage() const {
  Message m;
  if (!IkeName.empty()) {
    m.Set("ike", IkeName);
  } else {
    m.Set("ike-id", std::to_string(IkeID));
  }
  m.Set("noblock", NoBlock ? "yes" : "no");
  return m;
}

// Zero numbers are written here, unlike in the other requests: leaving one out would let the
// daemon apply its own default in place of the zero.
Message MarshalConnection(const Connections& c) { return WriteRecord<Zeros::Written>(c); }

base::Status UnmarshalConnection(const Message& m, Connections& c) { return ReadRecord(m, c); }

base::Result<Message> loadConnsRequest::getViciMessage() const {
  Message m;
  // Each connection becomes a section under its name, so the map's keys are the names the daemon
  // will know.
  for (const auto& [name, conn] : Conns) m.Set(name, Value(MarshalConnection(conn)));
  // Checked before returning, so a message that can't be encoded is logged and reported here and
  // not handed on.
  if (auto s = m.Validate(); !s) {
    logger::Errorf("Failed to marshal LoadConnectionRequest..ERROR:{}", s.error());
    return base::Fail(s.error());
  }
  logger::Infof("msg: {}", m.String());
  return m;
}

base::Result<Message> loadCertRequest::getViciMessage() const {
  Message m = WriteRecord<Zeros::Written>(*this);
  if (auto s = m.Validate(); !s) {
    logger::Errorf("Failed to marshal LoadCertRequest..ERROR:{}", s.error());
    return base::Fail(s.error());
  }
  return m;
}

base::Status UnmarshalIkeInfo(const Message& m, IkeInfo& info) { return ReadRecord(m, info); }

// A counter missing from the message keeps its previous value; the first malformed one ends the
// loop with those before it already stored.
base::Status UnmarshalCounters(const Message& m, Counters& c) {
  for (const auto& f : kCounterFields) TRY(ReadUint(m, f.key, c.*f.field));
  return {};
}

// Reads part by part and stops at the first error, leaving the earlier parts filled. Missing
// sections are accepted, so a reply without "mallinfo" still succeeds.
base::Status UnmarshalStats(const Message& m, StatsResponse& s) {
  // The return type is spelled out because the body returns both an error and {}, from which it
  // can't be deduced.
  TRY(WithSection(m, "uptime", [&](const Message& u) -> base::Status {
    TRY(ReadText(u, "running", s.Uptime.Running));
    TRY(ReadText(u, "since", s.Uptime.Since));
    return {};
  }));
  TRY(WithSection(m, "workers", [&](const Message& w) -> base::Status {
    TRY(ReadUint(w, "total", s.Workers.Total));
    TRY(ReadUint(w, "idle", s.Workers.Idle));
    // "active" lies inside "workers", so it is looked up in that section and not at the top of the
    // message.
    TRY(WithSection(w, "active", [&](const Message& a) { return ReadPrio(a, s.Workers.Active); }));
    return {};
  }));
  TRY(WithSection(m, "queues", [&](const Message& q) { return ReadPrio(q, s.Queues); }));
  TRY(ReadUint(m, "scheduled", s.Scheduled));
  TRY(WithSection(m, "ikesas", [&](const Message& i) -> base::Status {
    TRY(ReadUint(i, "total", s.IkeSAs.Total));
    TRY(ReadUint(i, "half-open", s.IkeSAs.HalfOpen));
    return {};
  }));
  TRY(ReadList(m, "plugins", s.Plugins));
  TRY(WithSection(m, "mallinfo", [&](const Message& mi) -> base::Status {
    TRY(ReadUint(mi, "sbrk", s.MemInfo.SBrk));
    TRY(ReadUint(mi, "mmap", s.MemInfo.Mmap));
    TRY(ReadUint(mi, "used", s.MemInfo.Used));
    TRY(ReadUint(mi, "free", s.MemInfo.Free));
    return {};
  }));
  return {};
}

// ---- replies ----

void InitiateResponse::setViciResponse(const ViciAnswer& a) { ReadResultList(a, *this); }
// Like initiate, terminate can stream log messages before its result, so the whole answer is
// folded; loading and unloading read one reply.
void TerminateResponse::setViciResponse(const ViciAnswer& a) { ReadResultList(a, *this); }
void LoadConnsResponse::setViciResponse(const ViciAnswer& a) { ReadResultOne(a, *this); }
void UnloadConnsResponse::setViciResponse(const ViciAnswer& a) { ReadResultOne(a, *this); }

void LoadCertResponse::setViciResponse(const ViciAnswer& a) {
  if (auto s = ReadResult(AsOne(a), *this); !s) {
    logger::Errorf("Failed to unmarshal LoadCertResponse ViciMessage ERROR:{}", s.error());
  }
  logger::Errorf("LoadCertsResponse: {}", Success);
}

// Clears first, so a reused response holds this answer only. A connection that fails to decode is
// logged and skipped, and the others are kept.
void ListConnsResponse::setViciResponse(const ViciAnswer& a) {
  Conns.clear();
  for (const Message* m : AsList(a)) {
    for (const auto& key : m->Keys()) {
      if (auto s = ReadTopSection(*m, key, Conns, UnmarshalConnection); !s) {
        logger::Errorf("Failed to unmarshal ViciMessage for key[{}] ERROR:{}", key, s.error());
      }
    }
  }
}

// Treats each key as the name of an IKE SA, except "up". The message is changed along the way, so
// the caller passes a copy.
void ListSAsResponse::setListSas(Message& msg) {
  for (const auto& key : msg.Keys()) {
    // "up" is a flag and not a section, so it has to be caught before ReadTopSection would reject
    // it.
    if (key == "up") {
      Up = true;
      msg.Delete(key);
      continue;
    }
    auto read = [](const Message& sec, IkeInfo& info) { return UnmarshalIkeInfo(sec, info); };
    if (auto s = ReadTopSection(msg, key, IkeName, read); !s) {
      logger::Errorf("Failed to unmarshal ViciMessage for key[{}] ERROR:{}", key, s.error());
      // Skips the assignment below, where operator[] would otherwise create an empty entry for an
      // SA that failed to decode.
      continue;
    }
    IkeName[key].Name = key;
  }
}

void ListSAsResponse::setViciResponse(const ViciAnswer& a) {
  for (const Message* m : AsList(a)) {
    // The answer is const, while setListSas removes "up" from the message it is given.
    Message copy = *m;
    setListSas(copy);
  }
}

// After an error the statistics read up to that point remain in the response, and only the log
// tells that they are incomplete.
void StatsResponse::setViciResponse(const ViciAnswer& a) {
  if (auto s = UnmarshalStats(AsOne(a), *this); !s) {
    logger::Errorf("Failed to unmarshal ViciMessage...ERROR:{}", s.error());
  }
}

void GetCountersResponse::setViciResponse(const ViciAnswer& a) {
  const Message& m = AsOne(a);
  // Tested before "counters", so the daemon's own reason is logged rather than a complaint about
  // the missing section.
  if (std::string e = m.Text("errmsg"); !e.empty()) {
    logger::Errorf("Vici Error Response received: {}", e);
    return;
  }
  const Value* v = m.Get("counters");
  if (v && v->IsSection()) {
    // ReadMap leaves its target alone on an error, so without this a failed read would keep the
    // counters of an earlier answer.
    counters.clear();
    if (auto s = ReadMap(m, "counters", counters, UnmarshalCounters); !s) {
      logger::Errorf("Failed to unmarshal ViciMessage for key[{}] ERROR:{}", "counters", s.error());
    }
    return;
  }
  logger::Errorf("failed to find counters ERROR:{}", v ? "key \"counters\" is not a section" : "no key \"counters\"");
}

// An unknown name returns a default Counters, so only the log line tells it from a connection with
// no activity.
Counters GetCountersResponse::GetCountersForConn(const std::string& name) const {
  auto it = counters.find(name);
  if (it == counters.end()) {
    logger::Errorf("No counters found for connection[{}]", name);
    return {};
  }
  return it->second;
}

// Adds up the table's counters over all connections: "invalid" at 2 and 3 gives 5. Without
// connections nothing is added.
Counters GetCountersResponse::GetCombinedCounters() const {
  Counters sum;
  for (const auto& [name, c] : counters) {
    for (const auto& f : kCounterFields) sum.*f.field += c.*f.field;
  }
  return sum;
}

// ---- command functions ----

base::Status InitiateIke(const std::string& ikeConn, const std::string& childConn, uint64_t loglevel, int64_t timeout) {
  // Unset arguments are not sent: an empty child name or a zero timeout or log level is left out
  // of the message.
  auto req = std::make_shared<InitiateRequest>();
  req->Ike = ikeConn;
  req->Child = childConn;
  req->LogLevel = loglevel;
  req->Timeout = timeout;
  return RunResultCommand(
      CmdInitiate, req,
      {"failed to initiate IKE..ERROR: ", "IKE initiate successful", "error while initiating IKE..ERROR: "});
}

base::Status TerminateConn(const TerminateRequest& request) {
  logger::Tracef("Terminate Request: [{}]", request.String());
  // The request is copied because the command takes it as a shared pointer, while the caller keeps
  // its own.
  return RunResultCommand(
      CmdTerminate, std::make_shared<TerminateRequest>(request),
      {"failed to terminate IKE..ERROR: ", "IKE terminate successful", "error while terminating IKE..ERROR: "});
}

// The whole map travels in one message, so there is one success or refusal for all connections
// together.
base::Status LoadIkeConnections(const std::map<std::string, Connections>& conns) {
  auto req = std::make_shared<loadConnsRequest>();
  req->Conns = conns;
  return RunResultCommand(
      CmdLoadConn, req,
      {"failed to Load Vici conn..ERROR:", "connection loaded successfully", "error while Loading Vici conn..ERROR:"});
}

base::Status UnloadIkeConns(const std::string& name) {
  auto req = std::make_shared<UnloadConnsRequest>();
  req->Name = name;
  return RunResultCommand(CmdUnloadConn, req,
                          {fmt::format("failed to Unload Vici conn[{}]..ERROR:", name),
                           "connection unloaded successfully", "error while Unloading Vici conn..ERROR:"});
}

// Converts the first PEM block in the file to DER. The block's label is not compared with the
// requested type, and later blocks, such as the rest of a chain, are not read.
base::Result<loadCertRequest> NewLoadCertRequest(const std::string& certType, const std::string& flag,
                                                 const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return base::Fail(data.error());
  // The BIO reads the file's bytes in place without copying them, so `data` has to outlive it;
  // being declared first, it is destroyed last.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    // The failed search queues an OpenSSL error on this thread; a later TLS
    // call here would take it for its own.
    ERR_clear_error();
    return base::Failf("no PEM block found in {}", path);
  }
  loadCertRequest r;
  r.Type = certType;
  r.Flag = flag;
  // The length is given explicitly because DER is binary and may contain zero bytes, at which a
  // plain C string would end.
  r.Data.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  // PEM_read_bio allocated these three buffers for the caller. They are freed only after the copy
  // above, and with OpenSSL's own function.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return r;
}

base::Status LoadIkeCert(std::string certType, const std::string& flag, const std::string& path) {
  if (path.empty()) return base::Failf("error while Loading Vici certs..ERROR: Path is empty <>");
  // An empty type means an X.509 certificate; the parameter is taken by value so that it can be
  // filled in here.
  if (certType.empty()) certType = "X509";
  auto req = NewLoadCertRequest(certType, flag, path);
  if (!req) return base::Fail(req.error());
  return RunResultCommand(
      CmdLoadCert, std::make_shared<loadCertRequest>(std::move(*req)),
      {"failed to Load Vici Certs..ERROR:", "Cert loaded successfully", "error while Loading Vici cert..ERROR:"});
}

base::Result<std::vector<Connections>> GetAllIkeConns() {
  // The request has no name, so "ike" is left out and the listing is not limited to one
  // connection.
  Commander c = NewViciCommand(CmdListConns, std::make_shared<ListConnsRequest>());
  if (auto st = c.Do(); !st) return base::Failf("failed to run cmd[{}]..ERROR: {}", String(CmdListConns), st.error());
  std::vector<Connections> out;
  for (auto& [name, conn] : c.Response<ListConnsResponse>()->Conns) {
    out.push_back(conn);
    // Connections does not read its own name, so it is taken from the map key. The map also makes
    // the result sorted by name.
    out.back().Name = name;
  }
  return out;
}

// Returns the SAs in name order; a reply that lists none gives an empty vector and not an error.
base::Result<std::vector<IkeInfo>> GetAllIkeSa() {
  Commander c = NewViciCommand(CmdListSas, std::make_shared<ListSAsReqeust>());
  if (auto st = c.Do(); !st) return base::Failf("failed to do list-sa .. ERROR: {}", st.error());
  std::vector<IkeInfo> out;
  for (auto& [name, info] : c.Response<ListSAsResponse>()->IkeName) {
    out.push_back(info);
    out.back().Name = name;
  }
  return out;
}

}  // namespace vici
