// Chooses the operation of a request by its envelope's "op", reads the request record it needs and
// writes its one response.
#pragma once
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/JsonDecoder.hpp"

#include <string_view>

namespace Dispatch {

inline constexpr std::string_view malformedRequest = "malformed request";
inline constexpr std::string_view unknownOp = "unknown op ";

// Carries out one request whose envelope has been read from the document the decoder holds, and
// writes exactly one response. Never fails.
void dispatch(const RequestEnvelope& envelope, const JsonDecoder& decoder);

}  // namespace Dispatch
