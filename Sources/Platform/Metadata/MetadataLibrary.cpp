/*
 * Silences exiv2's log twice over: the level is set to mute, and the handler drops whatever
 * messages still arrive.
 */
#include "Platform/Metadata/MetadataLibrary.hpp"

#include <exiv2/exiv2.hpp>

namespace PlatformMetadata {
namespace {

void dropLog(int, const char*) {}

}  // namespace

void silenceLibrary() {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    // The handler also covers any message logged despite the mute level.
    Exiv2::LogMsg::setHandler(dropLog);
}

}  // namespace PlatformMetadata
