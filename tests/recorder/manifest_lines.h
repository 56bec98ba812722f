// Reading a recording folder's manifest back in tests: its lines parsed, optionally only those
// of one event kind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/manifest.h"

namespace lx::test {

// Every line of folder's manifest (each one must parse), or only those whose `ev` is ev.
inline std::vector<ManifestLine> linesOf(const std::string& folder, const std::string& ev = {}) {
    std::vector<ManifestLine> out;
    for (const std::string& text : ReadManifest(folder + kManifestName).lines) {
        ManifestLine l;
        EXPECT_TRUE(ParseLine(text, &l)) << text;
        if (ev.empty() || l.get("ev") == ev)
            out.push_back(l);
    }
    return out;
}

// The texts one a line, as a file holds them.
inline std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v)
        s += x + "\n";
    return s;
}

}  // namespace lx::test
