/*
 * Finds, loads and remembers the shared objects that hold the code of some transports.
 * transport_module answers from a table and calls load only for a module not yet in it; load takes
 * the first place that has the file, opens it, calls its entry function and registers its streams.
 * transport_module_link fills the same table with code already in the program, so it must come
 * before the first use to replace the file. One mutex guards the table and is held during loading
 * too.
 */
#include "discovery/transport_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

struct Modules {
    std::mutex mu;
    // Pointers only: the operations belong to the module or to the program that linked them in.
    // std::less<> allows a lookup without building a std::string first.
    std::map<std::string, const TransportModule*, std::less<>> known;
};

Modules& modules() {
    static Modules m;
    return m;
}

std::string program_path() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The substitute text serves the error messages; it has no directory part, so module_places
    // gets an empty parent path from it.
    return ec ? std::string("the program") : path.string();
}

// Where the program looks for a module, in order: the directory named by
// QZBPCMD_MODULE_DIR alone when it is set; else beside the program (a build
// tree), then the installed module directory relative to the program's
// (QZBP_MODULE_RELDIR, fixed at configure time, so that a relocated install
// root still finds its modules).
struct Place {
    std::filesystem::path dir;
    std::string where;  // "beside /usr/bin/qzbpcmd", "in DIR (QZBPCMD_MODULE_DIR)"
};

std::vector<Place> module_places() {
    if (const char* env = std::getenv(MODULE_DIR_ENV); env && *env)
        return {{env, fmt::format("in {} ({})", env, MODULE_DIR_ENV)}};
    const std::string program = program_path();
    const std::filesystem::path beside = std::filesystem::path(program).parent_path();
    std::vector<Place> places{{beside, "beside " + program}};
#ifdef QZBP_MODULE_RELDIR
    if (beside.empty()) return places;  // no program path: no installed directory either
    // Tidied as text only, without resolving links: "/usr/bin" joined with "../lib/x" becomes
    // "/usr/lib/x".
    const std::filesystem::path installed = (beside / QZBP_MODULE_RELDIR).lexically_normal();
    places.push_back({installed, "in " + installed.string()});
#endif
    return places;
}

const TransportModule* load(const TransportDesc& desc) {
    const std::string file = transport_module_file(desc.module);
    const std::vector<Place> places = module_places();
    std::filesystem::path path;
    std::string where;
    for (const Place& place : places) {
        std::error_code ec;
        // With the error code, a directory that cannot be examined counts as not having the file
        // instead of throwing. The first hit is final: if that file fails to load, later places
        // are not tried.
        if (std::filesystem::exists(place.dir / file, ec)) {
            path = place.dir / file;
            where = place.where;
            break;
        }
    }
    // Names each place that was searched, joined by "and", so the user sees where the file was
    // expected.
    if (path.empty()) {
        std::string looked;
        for (const Place& place : places) looked += (looked.empty() ? "" : " and ") + place.where;
        throw Error(fmt::format("the {} transport module {} is missing {}", desc.label, file, looked));
    }
    // RTLD_NOW makes unresolved symbols fail here, with a message, rather than at a later call;
    // RTLD_LOCAL keeps the module's symbols out of the lookup for other libraries. The handle is
    // not closed after success, because the returned operations lie inside the module.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw Error(
            fmt::format("the {} transport module {} {} cannot be loaded: {}", desc.label, file, where, dlerror()));
    // For "mqtt" the entry is qzbp_module_mqtt; the module must export it unmangled for dlsym to
    // find it.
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
    // Held across load, so two threads that need a module at once load and register it once. The
    // mutex is not recursive: register_streams must not call back into transport_module or
    // transport_module_link.
    const std::lock_guard lock(m.mu);
    if (const auto it = m.known.find(desc.module); it != m.known.end()) return *it->second;
    // If this throws, nothing is remembered, and the next call searches again.
    const TransportModule* ops = load(desc);
    m.known.emplace(std::string(desc.module), ops);
    return *ops;
}

void transport_module_link(std::string_view module, const TransportModule& ops) {
    Modules& m = modules();
    const std::lock_guard lock(m.mu);
    // The first entry for a name wins, and its streams are registered only then. The address of
    // ops is kept, so the object must outlive all use of the table.
    if (m.known.emplace(std::string(module), &ops).second) ops.register_streams();
}

}  // namespace qzbp
