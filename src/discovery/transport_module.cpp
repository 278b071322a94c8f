#include "discovery/transport_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

struct Modules {
    std::mutex mu;
    std::map<std::string, const TransportModule*, std::less<>> known;
};

Modules& modules() {
    static Modules m;
    return m;
}

std::string program_path() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("the program") : path.string();
}

const TransportModule* load(const TransportDesc& desc) {
    const std::string file = transport_module_file(desc.module);
    const char* env = std::getenv(MODULE_DIR_ENV);
    const bool override_dir = env && *env;
    const std::string program = program_path();
    const std::filesystem::path dir =
        override_dir ? std::filesystem::path(env) : std::filesystem::path(program).parent_path();
    const std::string where =
        override_dir ? fmt::format("in {} ({})", dir.string(), MODULE_DIR_ENV) : "beside " + program;
    const std::filesystem::path path = dir / file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw Error(fmt::format("the {} transport module {} is missing {}", desc.label, file, where));
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw Error(
            fmt::format("the {} transport module {} {} cannot be loaded: {}", desc.label, file, where, dlerror()));
    const std::string entry = "qzbp_module_" + std::string(desc.module);
    void* sym = dlsym(handle, entry.c_str());
    if (!sym)
        throw Error(fmt::format("the {} transport module {} {} lacks its entry {}", desc.label, file, where, entry));
    const auto ops = reinterpret_cast<const TransportModule* (*)()>(sym)();
    ops->register_streams();
    return ops;
}

}  // namespace

std::string transport_module_file(std::string_view module) { return fmt::format("qzbpcmd-{}.so", module); }

const TransportModule& transport_module(const TransportDesc& desc) {
    Modules& m = modules();
    const std::lock_guard lock(m.mu);
    if (const auto it = m.known.find(desc.module); it != m.known.end()) return *it->second;
    const TransportModule* ops = load(desc);
    m.known.emplace(std::string(desc.module), ops);
    return *ops;
}

void transport_module_link(std::string_view module, const TransportModule& ops) {
    Modules& m = modules();
    const std::lock_guard lock(m.mu);
    if (m.known.emplace(std::string(module), &ops).second) ops.register_streams();
}

}  // namespace qzbp
