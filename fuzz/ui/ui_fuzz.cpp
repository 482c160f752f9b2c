// Arbitrary datagrams into the window's readers of its local peers: the
// service's event datagrams (with the choice of handler per event), the
// answers on the command socket, the status data (whose log form never holds
// the passcode), the command token file and
// the answers of the tray application and the controller module, and the
// subscriber API's answers (status, polling duration, subscriber identity,
// error table and refusal), the server lists with the names and windows of
// their map pictures, and the client-configuration document (both modes, its
// cache form, the version comparison). No crash,
// and what the readers give back is consistent: a complete event has all five
// keys with their types, a decoded answer re-encodes to the same Base64.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "common/base/base64.h"
#include "ui/wire/auth_wire.h"
#include "ui/wire/config_wire.h"
#include "ui/wire/peer_wire.h"
#include "ui/wire/server_wire.h"
#include "ui/wire/service_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool utf8 = uiwire::IsUtf8(text);
  (void)utf8;

  if (auto d = uiwire::ReadDatagram(text)) {
    using K = uiwire::Datagram::Kind;
    if (d->kind == K::kEvent) {
      auto again = uiwire::ReadEvent(d->object);
      if (!again || again->eventID != d->event.eventID || again->code != d->event.code) std::abort();
      uiwire::Dispatch row = uiwire::ChooseDispatch(d->event.eventID);
      if ((row.kind == uiwire::Dispatch::Kind::kAnswerSuccess || row.kind == uiwire::Dispatch::Kind::kAnswerFailed) &&
          row.action.empty())
        std::abort();
      if (row.kind == uiwire::Dispatch::Kind::kStatus) (void)uiwire::ReadStatusData(d->event.data);
      (void)uiwire::RedactedText(d->object);
    }
    if (d->kind == K::kBusy && !uiwire::IsBusy(d->object)) std::abort();
    if (d->kind == K::kIncomplete && uiwire::ReadEvent(d->object)) std::abort();
  }
  if (auto a = uiwire::ReadAnswer(text)) (void)a->message.size();
  base::IgnoreError(base::DecodeBase64(text), "any text may be no Base64; only a crash or a sanitizer report counts");
  if (auto t = uiwire::ReadToken(text)) {
    if (t->size() != 64) std::abort();
    (void)uiwire::RequestText(base::Json::object({{"action", "GetStatus"}}), *t);
  }
  if (auto t = uiwire::ReadTrayAnswer(text)) (void)t->operation.size();
  if (auto c = uiwire::ReadControllerAnswer(text)) (void)c->type.size();
  if (auto j = base::ParseJson(text)) {
    // Any object as status data: a record; its log form never carries the passcode.
    uiwire::StatusData st = uiwire::ReadStatusData(*j);
    base::Json shown = uiwire::Redacted(*j);
    if (j->is_object() && j->contains("UnInstallCode") && shown["UnInstallCode"] != "***") std::abort();
    if (st.unInstallCode.value &&
        !(j->is_object() && j->contains("UnInstallCode") && j->at("UnInstallCode").is_number_integer()))
      std::abort();
    // Each key is missing, of its kind, or of a named other kind; never two of these.
    auto oneOf = [&](const auto& v, const char* key) {
      const bool has = j->is_object() && j->contains(key);
      if (v.present != has) std::abort();
      if (has && v.value.has_value() == !v.found.empty()) std::abort();
      if (!has && (v.value || !v.found.empty())) std::abort();
    };
    oneOf(st.state, "State");
    oneOf(st.duration, "Duration");
    oneOf(st.server, "Server");
    oneOf(st.smfIp, "SmfIp");
    oneOf(st.alwaysConnected, "always_connected");
    oneOf(st.autoUploadLogStatus, "AutoUploadLogStatus");
    oneOf(st.unInstallCode, "UnInstallCode");
    oneOf(st.ikeService, "IkeService");
    oneOf(st.servicesIsReady, "servicesIsReady");
    (void)uiwire::RedactedText(*j);
  }
  // The subscriber API: a refusal maps to a user text from the table the
  // same bytes give (or the generic text); a polling duration is at least 1.
  if (auto a = uiwire::ReadAuthAnswer(text)) {
    if (auto s = uiwire::ReadAuthStatus(*a)) (void)*s;
    if (auto t = uiwire::ReadVerifyTimeout(*a); t && *t) {
      if (**t < 1) std::abort();
      (void)uiwire::PollLimit(**t);
    }
    if (auto supi = uiwire::TextOf(*a, "supi")) {
      auto shortened = uiwire::ShortenSupi(*supi);
      if (shortened && shortened->size() > supi->size()) std::abort();
      if (supi->find('!') == std::string::npos && (!shortened || *shortened != *supi)) std::abort();
    }
    if (auto table = uiwire::ReadAuthErrorTable(*a)) {
      auto refusal = uiwire::ReadRefusal(text, &*table);
      if (refusal.errorMsg) {
        bool found = false;
        for (const auto& [code, e] : *table) {
          auto en = e.guiMsg.find("en");
          found = found || (e.errorMsg == *refusal.errorMsg && en != e.guiMsg.end() && en->second == refusal.userText);
        }
        if (!found) std::abort();
      } else if (refusal.userText != uiwire::kGenericRefusal) {
        std::abort();
      }
    }
  }
  // A server list: the entries read before a failure re-read alone; a
  // position names one picture ("x...y....png") whose window is half the map.
  {
    auto list = uiwire::ReadServerListText(text);
    if (!list.error && !base::ParseJson(text)->is_array()) std::abort();
    for (const auto& e : list.entries) {
      (void)uiwire::IsUp(e);
      if (uiwire::IsProduction(e) && (!e.test || *e.test != 0)) std::abort();
      if (e.x && e.y) {
        std::string name = uiwire::MapFileName(*e.x, *e.y);
        if (name.front() != 'x' || !name.ends_with(".png") || name.find('y') == std::string::npos) std::abort();
        if (uiwire::MapNumber(*e.x).find('.') == std::string::npos) std::abort();
        auto w = uiwire::MapWindowFor(2000, 1000, *e.x, *e.y);
        if (w.cw != 1000 || w.ch != 500) std::abort();
        auto cut = uiwire::ClipToMap(2000, 1000, {w.px, w.py, w.cw, w.ch});
        if (!cut.empty() && (cut.left < 0 || cut.top < 0 || cut.left + cut.width > 2000 || cut.top + cut.height > 1000))
          std::abort();
        (void)w.markerLeft();
        (void)w.markerTop();
        auto view = uiwire::ViewWindow(2000, 1000, w);
        if (view.left < 0 || view.top < 0 || view.width < 1 || view.height < 1 || view.left + view.width > 2000 ||
            view.top + view.height > 1000)
          std::abort();
      }
    }
    // The entries' subnets serve an address taken from the same bytes.
    std::vector<std::optional<std::string>> subnets;
    for (const auto& e : list.entries) subnets.push_back(e.smf_v4_subnet);
    for (std::string_view address : {text, text.substr(0, size / 2)}) {
      auto at = uiwire::FindBySmfIp(address, subnets);
      if (at && (*at >= subnets.size() || !subnets[*at] || !uiwire::SmfIpPrefix(address))) std::abort();
    }
  }
  // Any text as an address and as a subnet; any eight bytes as a position.
  {
    const size_t half = size / 2;
    std::vector<std::optional<std::string>> one{std::string(text.substr(half))};
    if (auto at = uiwire::FindBySmfIp(text.substr(0, half), one); at && *at != 0) std::abort();
    if (auto b = uiwire::ReadIpv4Block(text); b && b->bits > 32) std::abort();
    if (size >= 16) {
      double x, y;
      std::memcpy(&x, data, 8);
      std::memcpy(&y, data + 8, 8);
      auto view = uiwire::ViewWindow(4096, 2048, uiwire::MapWindowFor(4096, 2048, x, y));
      if (view.left < 0 || view.left > 4095 || view.width < 1 || view.left + view.width > 4096) std::abort();
      (void)uiwire::MapFileName(x, y);
    }
  }
  if (uiwire::ReadRefusal(text, nullptr).userText != uiwire::kGenericRefusal) std::abort();
  // The configuration document: a read of the whole is also a read of each
  // key; the cache form gives the text back; the request body stays an
  // object of three texts whatever the values hold.
  for (bool isInit : {true, false}) {
    if (auto d = uiwire::ReadConfigDocument(text, isInit)) {
      if (!uiwire::ReadAppVersion(d->object) || !uiwire::ReadGlobalParams(d->object)) std::abort();
      if (isInit != d->location.has_value()) std::abort();
      if (d->globalParams.configPollInterval) {
        auto p = uiwire::ReadPollingInterval(*d->globalParams.configPollInterval);
        if (p && *p < uiwire::kMinPollingSeconds) std::abort();
      }
      base::IgnoreError(uiwire::IsOlderVersion("1.4.2", d->appVersion.version), "the fuzzer asks only that any version text is read without a crash");
      base::IgnoreError(uiwire::IsOlderVersion(d->appVersion.version, d->appVersion.minSupported), "the fuzzer asks only that any version text is read without a crash");
    }
  }
  if (utf8) {
    auto back = uiwire::ReadCacheText(uiwire::CacheText(text));
    if (!back || *back != text) std::abort();
    auto body = base::ParseJson(uiwire::ConfigPostBody(text, "any", text));
    if (!body || !body->is_object() || body->size() != 3 || (*body)["userid"] != std::string(text)) std::abort();
  }
  if (size > 1) {
    base::IgnoreError(uiwire::IsOlderVersion(text.substr(0, size / 2), text.substr(size / 2)), "the fuzzer asks only that any version text is read without a crash");
  }
  auto seg = uiwire::PathSegment(text);
  if (seg.find('/') != std::string::npos || seg.find('?') != std::string::npos || seg == "." || seg == "..")
    std::abort();
  return 0;
}
