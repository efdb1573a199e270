/*
 * Defines the shared protocol error code constants. Codes compare by their text, so changing one
 * here stops it matching the same code from a peer that keeps the old text. The constants may be
 * initialized at run time, so static initializers in other source files must not read them: the
 * order between files is not fixed.
 */
#include "dravin/core/error_code.hpp"

namespace dravin {

const ErrorCode ErrorCode::Unauthorized{"dravin_unauthorized"};
const ErrorCode ErrorCode::Forbidden{"dravin_forbidden"};
const ErrorCode ErrorCode::Unsupported{"dravin_unsupported"};
const ErrorCode ErrorCode::ProtocolViolation{"dravin_protocol_violation"};
const ErrorCode ErrorCode::InvalidParams{"dravin_invalid_params"};
const ErrorCode ErrorCode::NotFound{"dravin_not_found"};
const ErrorCode ErrorCode::Internal{"dravin_internal"};
const ErrorCode ErrorCode::Timeout{"dravin_timeout"};
const ErrorCode ErrorCode::NodeOffline{"dravin_node_offline"};
const ErrorCode ErrorCode::NodePending{"dravin_node_pending"};
const ErrorCode ErrorCode::NodeDisabled{"dravin_node_disabled"};
const ErrorCode ErrorCode::NameConflict{"dravin_name_conflict"};
const ErrorCode ErrorCode::JoinTokenInvalid{"dravin_join_token_invalid"};
const ErrorCode ErrorCode::JoinTokenExpired{"dravin_join_token_expired"};
const ErrorCode ErrorCode::ProofInvalid{"dravin_proof_invalid"};
const ErrorCode ErrorCode::FrameTooLarge{"dravin_frame_too_large"};
const ErrorCode ErrorCode::BinaryMismatch{"dravin_binary_mismatch"};

}  // namespace dravin
