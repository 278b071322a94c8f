/*
 * Makes byte buffers that repeat for a given seed and moves whole files between disk and memory,
 * so a test can compare what came back byte for byte.
 */
#pragma once
// Files of random content for the end-to-end transfer tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "toolkit/bytes.hpp"

namespace qzbp::e2e {

// Each byte is the low 8 bits of one mt19937 draw.
inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

inline void put(const std::filesystem::path& p, const Bytes& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as empty Bytes, with no error raised.
inline Bytes get(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qzbp::e2e
