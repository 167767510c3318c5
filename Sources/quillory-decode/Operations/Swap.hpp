// The operations "swap" (two files exchanged atomically) and "canSwap" (whether the volume of a
// path can do that).
#pragma once
#include "Protocol/FileRecords.hpp"

namespace Swap {

// Exchanges "a" and "b" in one step; the system's text and error number when the volume refuses.
SwapResponse answer(const SwapRequest& request);

// "canSwap" from the volume's file system; the system's text and error number when the path
// cannot be examined. Never fails.
CanSwapResponse canSwapAnswer(const CanSwapRequest& request);

}  // namespace Swap
