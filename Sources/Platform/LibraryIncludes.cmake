# Fails when a source outside Sources/Platform includes a header of a library that only the
# platform layer calls, or a private JPEG header of the picture layer that hands out libjpeg's
# types. The libraries' headers sit in the system's include path, so linking them privately alone
# would not keep a stray include from building. ROOT: the repository.
cmake_minimum_required(VERSION 3.20)
set(private_headers [[jpeglib\.h|jerror\.h|lcms2\.h|webp/decode\.h|webp/demux\.h|Platform/Image/JpegS[A-Za-z]*\.hpp]])
# Sources outside the platform layer that may still include one of them, as "path:header".
set(allowed "")

file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/Sources/*.cpp ${ROOT}/Sources/*.hpp ${ROOT}/Sources/*.c
     ${ROOT}/Sources/*.h)
set(stray "")
foreach(source ${sources})
    if(source MATCHES "^Sources/Platform/")
        continue()
    endif()
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${private_headers})[>\"]")
    foreach(line ${includes})
        string(REGEX REPLACE "^[^<\"]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
        if(NOT "${source}:${header}" IN_LIST allowed)
            string(APPEND stray "\n  ${source} includes ${header}")
        endif()
    endforeach()
endforeach()
if(stray)
    message(FATAL_ERROR "only Sources/Platform may include these headers; reach the library through Sources/Platform instead:${stray}")
endif()
