#include "Router.hpp"

#include "Dispatch.hpp"

namespace Router {

DecodeResponse handle(const DecodeRequest& request) {
    DecodeResponse response;
    response.id = request.id;
    response.error = std::string(Dispatch::notAvailable);
    return response;
}

}  // namespace Router
