/*
 * Turns JSON answers of two peers into records, keeping the whole object beside the fields picked
 * from it. Text that does not decode, or is no object, fails; a missing or wrongly typed field is
 * only left absent, except the controller's "type", which is required. The parsed object is moved
 * into the record first, so fields must be read from there.
 */
#include "ui/wire/peer_wire.h"

namespace uiwire {

namespace {

std::optional<std::string> Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

base::Result<TrayAnswer> ReadTrayAnswer(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Failf("the answer is not a JSON object");
  TrayAnswer a;
  a.object = std::move(*parsed);
  a.operation = Text(a.object, "operation").value_or("");
  a.status = Text(a.object, "status");
  // Null counts as absent. Other non-text values are kept as compact JSON, with invalid UTF-8
  // replaced because dump would otherwise throw.
  if (auto it = a.object.find("exception"); it != a.object.end() && !it->is_null())
    a.exception = it->is_string() ? it->get<std::string>()
                                  : it->dump(-1, ' ', false, base::Json::error_handler_t::replace);
  return a;
}

base::Result<ControllerAnswer> ReadControllerAnswer(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Failf("the answer is not a JSON object");
  ControllerAnswer a;
  a.object = std::move(*parsed);
  auto type = Text(a.object, "type");
  if (!type) return base::Failf("the answer has no \"type\" text");
  a.type = *type;
  a.rid = Text(a.object, "rid");
  a.status = Text(a.object, "status");
  if (auto d = a.object.find("data"); d != a.object.end() && d->is_object())
    if (auto p = d->find("percent"); p != d->end() && p->is_number()) a.percent = p->get<double>();
  return a;
}

}  // namespace uiwire
