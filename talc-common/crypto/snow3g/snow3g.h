// SNOW 3G keystream generator and the two modes built on it: the ciphering
// function f8 of UEA2 (`Encrypt`) and the integrity function f9 of UIA2
// (`CalculateMac`), as the ETSI/SAGE documents of UEA2 and UIA2 define
// them. The generator works on 32-bit words; S1, S2, MULalpha and DIValpha
// are tables computed at compile time from the algorithm's S-boxes and
// field constants.
//
// Every call owns its generator state, so calls may run at once on several
// tasks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base/error.h"

namespace talc::snow3g {

// The generator state of one computation: sixteen LFSR words and the three
// FSM registers. The LFSR is kept as a ring: s_i is lfsrS[(head + i) % 16].
struct State {
  std::array<uint32_t, 16> lfsrS{};
  unsigned head = 0;
  uint32_t fsmR1 = 0;
  uint32_t fsmR2 = 0;
  uint32_t fsmR3 = 0;
};

// Loads the 16-octet key and the four IV words (iv[0] is IV0) and runs the
// 32 initialisation clocks.
void Initialize(State& st, std::span<const uint8_t, 16> key, const std::array<uint32_t, 4>& iv);

// Produces n keystream words z1..zn into out (the first FSM output after
// initialisation is dropped, as the algorithm asks).
void GenerateKeystream(State& st, uint32_t* out, std::size_t n);

// f8: ciphers (or deciphers) the first `length` bits of data in place with the
// keystream for COUNT, BEARER (low five bits) and DIRECTION (low bit). Octets
// at or beyond ceil(length/8) are left alone; when length is not a multiple of
// 8 the unused low bits of the last octet come out zero. Fails when the key is
// not 16 octets or data holds fewer than ceil(length/8) octets.
base::Status Encrypt(std::span<const uint8_t> key, uint32_t count, uint32_t bearer, uint32_t direction,
                     std::span<uint8_t> data, uint32_t length);

// f9: the 32-bit MAC-I, most significant octet first, over the first `length`
// bits of data. Fails when the key is not 16 octets, the length is zero or data
// holds fewer than ceil(length/8) octets.
base::Result<std::array<uint8_t, 4>> CalculateMac(std::span<const uint8_t> key, uint32_t count, uint32_t fresh,
                                                  uint32_t direction, std::span<const uint8_t> data, uint64_t length);

// Building blocks, exposed for their tests.
uint8_t SR(uint8_t x);  // the AES S-box
uint8_t SQ(uint8_t x);  // the S-box from the Dickson polynomial
uint32_t s1(uint32_t w);
uint32_t s2(uint32_t w);
uint32_t mulAlpha(uint8_t c);
uint32_t divAlpha(uint8_t c);
uint64_t mul64(uint64_t v, uint64_t p);

}  // namespace talc::snow3g
