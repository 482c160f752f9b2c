// 5GSM messages as a network sends them, shared by the codec tests and the
// Wireshark checks.
#pragma once

#include <cstdint>
#include <vector>

namespace nas::smvectors {

// An accept and a modification command carrying the RQ timer value (56 21:
// one minute), which the bodies do not read, in front of the elements the UE
// needs: PDU address 10.1.2.3 (accept), S-NSSAI SST 1 (accept), DNS servers
// 8.8.8.8 and 2001:4860:4860::8888, DNN "internet" (accept).
inline const std::vector<uint8_t> kAcceptWithRqTimer = {
    0x2E, 0x01, 0x00, 0xC2, 0x11, 0x00, 0x00,                                      // header, type/SSC, no rules
    0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32,                                      // session AMBR
    0x29, 0x05, 0x01, 0x0A, 0x01, 0x02, 0x03,                                      // PDU address
    0x56, 0x21,                                                                    // RQ timer value
    0x22, 0x01, 0x01,                                                              // S-NSSAI
    0x79, 0x00, 0x06, 0x01, 0x20, 0x41, 0x01, 0x01, 0x09,                          // QoS flow descriptions
    0x7B, 0x00, 0x1B, 0x80, 0x00, 0x0D, 0x04, 0x08, 0x08, 0x08, 0x08,              // ePCO: DNS IPv4
    0x00, 0x03, 0x10, 0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0,    0,    0, 0, 0, 0,  //       DNS IPv6
    0,    0,    0x88, 0x88,                                                        //
    0x25, 0x09, 0x08, 'i',  'n',  't',  'e',  'r',  'n',  'e',  't',               // DNN
};

inline const std::vector<uint8_t> kModCmdWithRqTimer = {
    0x2E, 0x01, 0x00, 0xCB, 0x59, 0x24,                                            // header, cause 36
    0x2A, 0x06, 0x01, 0x00, 0x64, 0x01, 0x00, 0x32,                                // session AMBR
    0x56, 0x21,                                                                    // RQ timer value
    0x81,                                                                          // always-on
    0x7A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x40,                                      // delete QoS rule 2
    0x79, 0x00, 0x03, 0x02, 0x40, 0x00,                                            // delete flow 2
    0x7B, 0x00, 0x1B, 0x80, 0x00, 0x0D, 0x04, 0x08, 0x08, 0x08, 0x08,              // ePCO: DNS IPv4
    0x00, 0x03, 0x10, 0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0,    0,    0, 0, 0, 0,  //       DNS IPv6
    0,    0,    0x88, 0x88,                                                        //
};

}  // namespace nas::smvectors
