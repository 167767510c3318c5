/*
 * Answers swap and canSwap by passing the request's paths to the platform's atomic swap and volume
 * check, echoing the request id, and reporting a system error as both its number and strerror's
 * text.
 */
#include "Swap.hpp"

#include "Platform/Files/AtomicSwap.hpp"
#include "Platform/Files/Volumes.hpp"

#include <cstring>

namespace Swap {

SwapResponse answer(const SwapRequest& request) {
    SwapResponse response;
    response.id = request.id;
    // Zero means the files were exchanged; any other value is the error number.
    if (int error = AtomicSwap::swap(request.a, request.b)) {
        response.error = std::strerror(error);
        response.errorNumber = error;
    } else {
        response.swapped = true;
    }
    return response;
}

CanSwapResponse canSwapAnswer(const CanSwapRequest& request) {
    CanSwapResponse response;
    response.id = request.id;
    auto canSwap = Volumes::canSwap(request.path);
    if (canSwap) {
        response.canSwap = *canSwap;
    } else {
        response.error = std::strerror(canSwap.error());
        response.errorNumber = canSwap.error();
    }
    return response;
}

}  // namespace Swap
