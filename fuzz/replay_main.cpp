// Replays a fuzz target's seed corpus plus a fixed batch of pseudo-random
// inputs, so that every ctest run exercises each decoder of outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 0;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (!std::filesystem::exists(p)) continue;
        std::vector<std::filesystem::path> paths;
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) paths.push_back(e.path());
        } else {
            paths.push_back(p);
        }
        for (const auto& f : paths) {
            std::ifstream in(f, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            run(seeds.back());
            ++files;
        }
    }
    // Random inputs, and random mutations of the seeds.
    std::mt19937 rng(12345);
    std::size_t generated = 0;
    for (int i = 0; i < 4000; ++i) {
        std::vector<std::uint8_t> input;
        if (!seeds.empty() && i % 2 == 0) {
            input = seeds[rng() % seeds.size()];
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips && !input.empty(); ++f)
                input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
            if (rng() % 4 == 0 && !input.empty()) input.resize(rng() % input.size());
        } else {
            input.resize(rng() % 512);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        }
        run(input);
        ++generated;
    }
    std::printf("replayed %zu corpus files and %zu generated inputs\n", files, generated);
    return 0;
}
