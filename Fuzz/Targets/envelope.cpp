// The request envelope and every request record: one request line as the service reads it.
#include "Protocol/BatchRecords.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Protocol/FileRecords.hpp"
#include "Protocol/JsonDecoder.hpp"
#include "Protocol/JsonRead.hpp"
#include "Protocol/MetadataRecords.hpp"
#include "Protocol/PanoramaRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static JsonDecoder decoder;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    // The service cuts its input at line feeds: a line never holds one.
    if (line.find('\n') != std::string_view::npos) return -1;
    if (!decoder.parse(line)) return 0;
#define QUILLORY_FUZZ_READ(Record) (void)decoder.read<Record>();
    QUILLORY_REQUEST_RECORDS(QUILLORY_FUZZ_READ)
#undef QUILLORY_FUZZ_READ
    return 0;
}
