#include "ui/wire/auth_wire.h"

#include <cmath>

namespace uiwire {

base::Result<base::Json> ReadAuthAnswer(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Failf("the answer is not a JSON object");
  return std::move(*j);
}

base::Result<int64_t> ReadAuthStatus(const base::Json& answer) {
  auto it = answer.find("status");
  if (it == answer.end()) return base::Failf("the answer has no \"status\"");
  if (!it->is_number_integer()) return base::Failf("the answer's \"status\" is not a whole number");
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
    return base::Failf("the answer's \"status\" is out of range");
  return it->get<int64_t>();
}

base::Result<std::optional<int64_t>> ReadVerifyTimeout(const base::Json& answer) {
  auto it = answer.find("verifytimeout");
  if (it == answer.end()) return std::optional<int64_t>();
  if (!it->is_number_integer()) return base::Failf("the answer's \"verifytimeout\" is not a whole number");
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
    return base::Failf("the answer's \"verifytimeout\" is out of range");
  int64_t v = it->get<int64_t>();
  return std::optional<int64_t>(v < 1 ? kDefaultPollingDuration : v);
}

int64_t PollLimit(int64_t pollingDuration) {
  // Halves away from zero; the magnitude is kept below INT64_MAX - 5.
  uint64_t m = pollingDuration < 0 ? uint64_t(0) - uint64_t(pollingDuration) : uint64_t(pollingDuration);
  int64_t r = int64_t(m / 10 + (m % 10 >= 5 ? 1 : 0));
  return pollingDuration < 0 ? -r : r;
}

std::optional<std::string> TextOf(const base::Json& answer, std::string_view key) {
  auto it = answer.find(std::string(key));
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::Result<std::string> ShortenSupi(std::string_view supi) {
  std::size_t bang = supi.find('!');
  if (bang == std::string_view::npos) return std::string(supi);
  std::size_t at = supi.find('@', bang);
  if (at == std::string_view::npos) return base::Failf("the subscriber identity holds \"!\" but no \"@\" after it");
  return std::string(supi.substr(0, bang)) + std::string(supi.substr(at));
}

base::Result<AuthErrorEntry> ReadAuthErrorEntry(const base::Json& entry) {
  if (!entry.is_object()) return base::Failf("an error table entry is not an object");
  AuthErrorEntry e;
  auto msg = entry.find("error_msg");
  if (msg == entry.end() || !msg->is_string()) return base::Failf("an error table entry's \"error_msg\" is not text");
  e.errorMsg = msg->get<std::string>();
  if (auto gui = entry.find("gui_msg"); gui != entry.end() && gui->is_object())
    for (const auto& [lang, text] : gui->items())
      if (text.is_string()) e.guiMsg[lang] = text.get<std::string>();
  return e;
}

base::Result<AuthErrorTable> ReadAuthErrorTable(const base::Json& msgCodes) {
  if (!msgCodes.is_object()) return base::Failf("the message codes are not an object");
  auto codes = msgCodes.find("auth_error_codes");
  if (codes == msgCodes.end()) return base::Failf("the message codes have no \"auth_error_codes\"");
  if (!codes->is_object()) return base::Failf("\"auth_error_codes\" is not an object");
  AuthErrorTable table;
  for (const auto& [code, value] : codes->items()) {
    auto e = ReadAuthErrorEntry(value);
    if (!e) return base::Fail(e.error());
    table[code] = std::move(*e);
  }
  return table;
}

Refusal ReadRefusal(std::string_view body, const AuthErrorTable* table) {
  Refusal generic{kGenericRefusal, std::nullopt};
  if (!table) return generic;
  auto j = ReadAuthAnswer(body);
  if (!j) return generic;
  auto code = j->find("errcode");
  if (code == j->end() || !code->is_number_integer()) return generic;
  std::string key = code->is_number_unsigned() ? std::to_string(code->get<uint64_t>())
                                               : std::to_string(code->get<int64_t>());
  auto entry = table->find(key);
  if (entry == table->end()) return generic;
  auto en = entry->second.guiMsg.find("en");
  if (en == entry->second.guiMsg.end()) return generic;
  return Refusal{en->second, entry->second.errorMsg};
}

std::string PathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots = value == "." || value == "..";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '~' || (c == '.' && !dots);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace uiwire
