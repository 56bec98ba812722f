// A Y4M file of flat 4:2:0 pictures (neutral chroma) that FFmpeg reads: the test signal's
// source files are made from it.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace lx::test {

// Writes `frames` pictures of w x h at `rate` ("25:1", "30000:1001") to path, picture i flat at
// luma lumaOf(i). False when the file cannot be written.
template <typename LumaOf>
bool WriteFlatY4m(const std::string& path, int w, int h, const char* rate, int frames,
                  LumaOf lumaOf) {
    std::ofstream f(path, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F" << rate << " Ip A1:1 C420jpeg\n";
    std::vector<char> y(size_t(w) * h), c(size_t(w / 2) * (h / 2), char(128));
    for (int i = 0; i < frames; ++i) {
        std::fill(y.begin(), y.end(), char(lumaOf(i)));
        f << "FRAME\n";
        f.write(y.data(), std::streamsize(y.size()));
        f.write(c.data(), std::streamsize(c.size()));
        f.write(c.data(), std::streamsize(c.size()));
    }
    return bool(f.flush());
}

}  // namespace lx::test
