// What the writer's tests share: a temporary folder that goes afterwards, and the card's YUY2
// picture format.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "wmoutput/writer.h"

namespace lx {

// A new folder under /tmp named from prefix; removed with what it holds, made writable first
// (tests take its permissions away).
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const char* prefix) {
        std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
        path = mkdtemp(name.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string folder() const { return path.string() + "/"; }
    std::string file(const std::string& name) const { return (path / name).string(); }
    // The names of what the folder holds, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(path))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t fileCount() const {
        return size_t(std::distance(std::filesystem::directory_iterator(path), {}));
    }
};

// A width x height picture of 16-bit YUY2, as the capture delivers it.
inline FormatBlock Yuy2Format(int width, int height) {
    FormatBlock f{};
    f.header.biSize = sizeof(BITMAPINFOHEADER);
    f.header.biWidth = width;
    f.header.biHeight = height;
    f.header.biPlanes = 1;
    f.header.biBitCount = 16;
    f.header.biCompression = kFourccYUY2;
    f.header.biSizeImage = uint32_t(width * height * 2);
    return f;
}

}  // namespace lx
