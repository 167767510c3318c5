#include "Dispatch.hpp"

#include "CatalogSQLite/CatalogDatabaseCache.hpp"
#include "Operations/BatchOperations.hpp"
#include "Operations/Classifier.hpp"
#include "Operations/Export.hpp"
#include "Operations/MetadataWrite.hpp"
#include "Operations/OriginalPath.hpp"
#include "Operations/PanoramaOp.hpp"
#include "Operations/Preview.hpp"
#include "Operations/Router.hpp"
#include "Operations/Swap.hpp"
#include "Operations/Ubiquity.hpp"
#include "Protocol/BatchRecords.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Protocol/FileRecords.hpp"
#include "Protocol/MetadataRecords.hpp"
#include "Protocol/PanoramaRecords.hpp"
#include "Protocol/RequestPaths.hpp"
#include "Protocol/ResponseStream.hpp"

#include "Platform/Image/PictureSource.hpp"

#include <array>
#include <utility>

namespace Dispatch {
namespace {

using Handler = void (*)(const RequestEnvelope&, const JsonDecoder&);

struct Operation {
    std::string_view name;
    Handler handler;
};

// Reads the operation's record; a record that does not read is answered "malformed request" and
// nothing of the operation is carried out. The record is the operation's to keep or let go of as it
// works (an export lets go of a watermark's text it leaves out), and the reader keeps nothing of a
// long line beside it.
template <class Request, class Response, auto answer>
void run(const RequestEnvelope& envelope, const JsonDecoder& decoder) {
    auto request = decoder.read<Request>();
    decoder.letGoOfLongDocument();
    if (!request) {
        Response response{};
        response.id = envelope.id;
        response.error = std::string(malformedRequest);
        respond(response, envelope.id);
        return;
    }
    if (RequestPaths::holdsNul(*request)) {
        Response response{};
        response.id = envelope.id;
        response.error = std::string(RequestPaths::nulInPath);
        respond(response, envelope.id);
        return;
    }
    // What the picture layer used for the answer is let go of once the answer is written.
    PlatformImage::DeferredRelease releasedAfterAnswer;
    respond(answer(std::move(*request)), envelope.id);
}

ReleaseResponse release(const ReleaseRequest& request) {
    // Whether a connection was open makes no difference to the answer.
    CatalogDatabaseCache::shared().release(request.catalogDb);
    ReleaseResponse response;
    response.id = request.id;
    response.released = true;
    return response;
}

// The operations in the order the envelope's "op" is tested against them; letter case counts.
constexpr std::array operations{
    Operation{"classify", run<ClassifyRequest, ClassifyResponse, Classifier::answer>},
    Operation{"print", run<PrintRequest, PrintResponse, BatchOperations::print>},
    Operation{"analyze", run<AnalyzeRequest, AnalyzeResponse, BatchOperations::analyze>},
    Operation{"signature", run<SignatureRequest, SignatureResponse, BatchOperations::signature>},
    Operation{"path", run<PathRequest, PathResponse, OriginalPath::answer>},
    Operation{"export", run<ExportRequest, ExportResponse, Export::answer>},
    Operation{"preview", run<PreviewRequest, PreviewResponse, Preview::answer>},
    Operation{"panorama", run<PanoramaRequest, PanoramaResponse, PanoramaOp::answer>},
    Operation{"release", run<ReleaseRequest, ReleaseResponse, release>},
    Operation{"ubiquity", run<UbiquityRequest, UbiquityResponse, Ubiquity::answer>},
    Operation{"swap", run<SwapRequest, SwapResponse, Swap::answer>},
    Operation{"canSwap", run<CanSwapRequest, CanSwapResponse, Swap::canSwapAnswer>},
    Operation{"writeMetadata", run<WriteMetadataRequest, WriteMetadataResponse, MetadataWrite::answer>},
    Operation{"copyAttributes", run<CopyAttributesRequest, CopyAttributesResponse, MetadataWrite::copyAttributesAnswer>},
    Operation{"decode", run<DecodeRequest, DecodeResponse, Router::handle>},
};

}  // namespace

void dispatch(const RequestEnvelope& envelope, const JsonDecoder& decoder) {
    std::string_view op = envelope.op ? std::string_view(*envelope.op) : std::string_view("decode");
    for (const auto& operation : operations) {
        if (operation.name == op) {
            operation.handler(envelope, decoder);
            return;
        }
    }
    DecodeResponse response;
    response.id = envelope.id;
    response.error = std::string(unknownOp) + std::string(op);
    respond(response, envelope.id);
}

}  // namespace Dispatch
