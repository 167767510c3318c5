/*
 * Answers every ubiquity request with its id echoed and ubiquitous false, whatever the file.
 */
#include "Ubiquity.hpp"

namespace Ubiquity {

UbiquityResponse answer(const UbiquityRequest& request) {
    UbiquityResponse response;
    response.id = request.id;
    response.ubiquitous = false;
    return response;
}

}  // namespace Ubiquity
