// The decode road: chooses the branch that answers a "decode" request and fills its response.
#pragma once
#include "Protocol/DecodeRecords.hpp"

namespace Router {

// Answers one decode request; every failure becomes the response's "error". Never throws.
DecodeResponse handle(const DecodeRequest& request);

}  // namespace Router
