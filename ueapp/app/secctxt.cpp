/*
 * Derives the UE's 5G keys and moves the NAS message counters. The free functions form a chain in
 * which the output of one is the key of the next: deriveKausf, deriveKseaf, deriveKamf. SecCtxt
 * holds the last of these as hexadecimal text, and deriveAlgKey and deriveAnKey compute the
 * working keys from it. Both read fields that must be set before the call: the algorithm pair for
 * the first, the uplink COUNT for the second.
 */
#include "ueapp/app/secctxt.h"

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "talc-common/kdf/kdf.h"

namespace app {

namespace {

KeyBytes Text(const std::string& s) { return KeyBytes(s.begin(), s.end()); }

// The pieces go in as value, length, value, length; another order gives another key.
KeyBytes Kdf(std::span<const uint8_t> key, uint8_t fc, std::vector<KeyBytes> pieces) {
  return talc::kdf::GetValue(key, fc, pieces);
}

KeyBytes FromHex(const std::string& hex) { return base::Unhex(hex).value_or(KeyBytes{}); }

}  // namespace

void SecCtxt::incrementULCount() {
  if (ULNasCount.SQN == 255) {
    ULNasCount.SQN = 0;
    ++ULNasCount.Overflow;
  } else {
    ++ULNasCount.SQN;
  }
}

NasCount SecCtxt::candidateDLCount(uint8_t sequenceNumber) const {
  NasCount c = DLNasCount;
  // With {0, 4} stored, number 2 gives {1, 2}, COUNT 258; an equal number leaves Overflow alone,
  // so a repeat gives the same COUNT.
  if (sequenceNumber < c.SQN) ++c.Overflow;
  c.SQN = sequenceNumber;
  return c;
}

void SecCtxt::validateAndSetDLCount(uint8_t sequenceNumber) { DLNasCount = candidateDLCount(sequenceNumber); }

void SecCtxt::deriveAlgKey() {
  KeyBytes kamf = FromHex(Kamf);
  logger::Errorf(" EncAlg0 for P1 : {}", SecAlgos.EncAlgo);
  KeyBytes enc = Kdf(kamf, 0x69, {{0x01}, talc::kdf::Length16(1), {SecAlgos.EncAlgo}, talc::kdf::Length16(1)});
  // The leading 0x01 or 0x02 keeps the two keys apart even when both algorithms have the same
  // number.
  KeyBytes integ = Kdf(kamf, 0x69, {{0x02}, talc::kdf::Length16(1), {SecAlgos.IntAlgo}, talc::kdf::Length16(1)});
  // The output has 32 octets; the key is the last 16.
  KnasEnc = base::Hex(enc.data() + 16, 16);
  KnasInt = base::Hex(integ.data() + 16, 16);
}

void SecCtxt::deriveAnKey() {
  KeyBytes kamf = FromHex(Kamf);
  uint32_t v = ULNasCount.Value();
  // Most significant octet first: COUNT 258 becomes 00 00 01 02.
  KeyBytes count = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
  Kn3iwf = base::Hex(Kdf(kamf, 0x6E, {count, talc::kdf::Length16(4), {0x02}, talc::kdf::Length16(1)}));
}

std::string SecCtxt::String() const {
  return fmt::format("{{IntAlgo:{} EncAlgo:{} Created:{} UL:{{{} {}}} DL:{{{} {}}}}}", SecAlgos.IntAlgo,
                     SecAlgos.EncAlgo, base::GoBool(SecCtxtCreated), ULNasCount.Overflow, ULNasCount.SQN,
                     DLNasCount.Overflow, DLNasCount.SQN);
}

KeyBytes deriveKausf(std::span<const uint8_t> autn, std::span<const uint8_t> ck, const std::string& srvNwName,
                     std::span<const uint8_t> ik) {
  KeyBytes key(ck.begin(), ck.end());
  key.insert(key.end(), ik.begin(), ik.end());
  // The bound keeps the copy inside an AUTN of fewer than 6 octets.
  KeyBytes sqnAk(autn.begin(), autn.begin() + std::min<std::size_t>(6, autn.size()));
  KeyBytes snn = Text(srvNwName);
  return Kdf(key, 0x6A, {snn, talc::kdf::Length16(snn.size()), sqnAk, talc::kdf::Length16(6)});
}

KeyBytes deriveResStar(std::span<const uint8_t> ckik, const std::string& srvNwName, std::span<const uint8_t> rand,
                       std::span<const uint8_t> res) {
  KeyBytes snn = Text(srvNwName);
  return Kdf(ckik, 0x6B,
             {snn, talc::kdf::Length16(snn.size()), KeyBytes(rand.begin(), rand.end()),
              talc::kdf::Length16(rand.size()), KeyBytes(res.begin(), res.end()), talc::kdf::Length16(res.size())});
}

KeyBytes deriveKseaf(std::span<const uint8_t> kAusf, const std::string& srvNwName) {
  KeyBytes snn = Text(srvNwName);
  return Kdf(kAusf, 0x6C, {snn, talc::kdf::Length16(snn.size())});
}

std::string SupiValue(const std::string& supi) {
  // The first dash ends the prefix; later ones belong to the value.
  auto dash = supi.find('-');
  return dash == std::string::npos ? supi : supi.substr(dash + 1);
}

KeyBytes deriveKamf(std::span<const uint8_t> kSeaf, const std::string& supi) {
  logger::Errorf("Supi in deriveKamf: {}", supi);
  KeyBytes p0 = Text(SupiValue(supi));
  return Kdf(kSeaf, 0x6D, {p0, talc::kdf::Length16(p0.size()), {0x00, 0x00}, talc::kdf::Length16(2)});
}

}  // namespace app
