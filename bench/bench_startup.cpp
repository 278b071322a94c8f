// Start-up cost of qzbpcmd: wall time and peak resident memory of whole runs
// of the real program ("--version", and no arguments at all). The program is
// found beside this benchmark in the build tree (../src/qzbpcmd), or through
// QZBPCMD. Look at the "median" rows; peak_rss_kb is the largest child's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string program_path() {
    if (const char* env = std::getenv("QZBPCMD")) return env;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "qzbpcmd").string();
}

// Runs the program once in an empty working directory; returns its peak RSS in KiB.
long run_once(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

void run_program(benchmark::State& state, const std::vector<std::string>& args) {
    const std::string program = program_path();
    if (!fs::exists(program)) {
        state.SkipWithError(("no program at " + program + " (set QZBPCMD)").c_str());
        return;
    }
    const fs::path cwd = fs::temp_directory_path() / ("qzbp_bench_startup_" + std::to_string(getpid()));
    fs::create_directories(cwd);
    long peak = 0;
    for (auto _ : state) peak = std::max(peak, run_once(program, args, cwd));
    state.counters["peak_rss_kb"] = static_cast<double>(peak);
    fs::remove_all(cwd);
}

void BM_Startup_Version(benchmark::State& state) { run_program(state, {"--version"}); }
void BM_Startup_NoArguments(benchmark::State& state) { run_program(state, {}); }

BENCHMARK(BM_Startup_Version)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->Iterations(20);
BENCHMARK(BM_Startup_NoArguments)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->Iterations(10);

}  // namespace
