// The seed of a test that draws random numbers, so that a failure can be run again as it was.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace lx::test {

// A seed of its own for every run, for a test that wants one.
inline uint32_t FreshSeed() {
    return std::random_device{}();
}

// LX_TEST_SEED from the environment when it is set (a number), otherwise `usual`.
inline uint32_t TakeSeed(uint32_t usual) {
    if (const char* text = std::getenv("LX_TEST_SEED"); text && *text) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 0);
        if (*end == '\0')
            return uint32_t(value);
        ADD_FAILURE() << "LX_TEST_SEED=" << text << " is not a number";
    }
    return usual;
}

inline std::string SeedNote(uint32_t seed) {
    return "seed " + std::to_string(seed) + " (LX_TEST_SEED=" + std::to_string(seed) +
           " runs it again)";
}

}  // namespace lx::test

// Declares `name`, the seed this test draws with (LX_TEST_SEED or `usual`), prints it, and adds
// it to every failure the test reports from this scope on.
#define LX_TEST_SEED(name, usual)                            \
    const uint32_t name = ::lx::test::TakeSeed(usual);       \
    std::printf("%s\n", ::lx::test::SeedNote(name).c_str()); \
    SCOPED_TRACE(::lx::test::SeedNote(name))
