// libFuzzer entry for the Y4M reader: any bytes must give a frame count or a
// refusal, never a crash or an unbounded allocation. The reader reads from
// memory through the tests' source.
#include "y4m_sources.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string error;
    avhost::y4m::scanMemory(data, size, &error);
    return 0;
}
