// Fuzzes the recording name parsing of the folder scan with arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const bool matches = lx::MatchesRecordingPattern(name);
    const int32_t number = lx::FileNumberFromName(name);
    // Five characters hold at most a sign and four digits, or five digits.
    if (number < -9999 || number > 99999)
        std::abort();
    if (matches && (size < 24 || size > 96))
        std::abort();
    lx::NormaliseFolder(name);
    return 0;
}
