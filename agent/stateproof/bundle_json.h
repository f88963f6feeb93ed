// The node's state-proof bundle as it arrives: the JSON reader of GET "state-proof"'s answer.
//
// The bundle's type is the verifier's input (ton/proof/state_proof.h), which knows no JSON; this
// reader is the only place its JSON form is read. Pure: no I/O, no state.
#pragma once

#include <string>

#include "ton/proof/state_proof.h"

namespace application {

// The node's bundle JSON, parsed strictly: an object; "version" (uint32, default 1),
// "contract_address" (text), the four *_boc members (standard base64 text), "master_block_id" and
// "shard_block_id" (required block-id objects, see parseBlockId), "block_utime" (uint64),
// "last_tx_lt" (decimal text, digits only, within 64 bits; default "0"), "last_tx_hash" (64 hex),
// "config_seqno" (uint32). Unknown members are ignored. Throws std::exception naming the faulty
// member.
infrastructure::ton::boc::StateProofBundle parseStateProofBundle(const std::string& body);

}  // namespace application
