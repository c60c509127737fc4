#pragma once
// Stateless resets (RFC 9000 section 10.3): the token of each connection ID
// the server hands out, and the reset for a packet to an ID this process
// issued but no longer knows. One secret per process: a later run of the
// tunnel in the same process can then tell a client of an earlier run that
// its connection is gone instead of leaving it to wait for its idle timeout.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace velorift {

// NGTCP2_STATELESS_RESET_TOKENLEN bytes into `token`; false on failure.
bool statelessResetToken(const ngtcp2_cid& cid, uint8_t* token);

// Writes a stateless reset for a packet of `triggerLen` bytes sent to
// `dcid`; returns its length, 0 when none may be sent (the trigger is too
// small to answer safely).
size_t writeStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t triggerLen, uint8_t* out, size_t outLen);

}  // namespace velorift
