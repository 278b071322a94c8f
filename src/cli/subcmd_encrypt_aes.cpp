/*
 * Encrypts a firmware file with AES under a key read from a file, in one pass or two. The prepare
 * step decides whether a device is involved at all; the operation then checks the key length, runs
 * the pass or passes, and judges success by the size of the output file. In the two-pass case the
 * device's serial number yields the inner key, and an owner-only temporary file carries the inner
 * layer to the second pass.
 */
#include "cli/subcmd_encrypt_aes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/devices_file.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"
#include "protocol/shared_constants.hpp"
#include "toolkit/data_reader.hpp"
#include "toolkit/data_writer.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/private_file.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BLOCK = 4096;

// Builds its message from errno, so it must be called directly after the failed system call,
// before anything else can change that value.
[[noreturn]] void fail(const fs::path& path, const std::string& what) {
    throw FileError(what + " " + path.string() + ": " + std::strerror(errno));
}

// The command is registered with flags 0 so that the plain case needs no device; the login flags
// are therefore set here at run time, before the client is fetched.
void twice_aes(Subcmd& s, DataObject& args, const Bytes& key) {
    // The inner key comes from the device: log in like the other device subcommands.
    if (const auto sf = subfunc_of(args)) sf->flags = CMD_FLAGS_LOGIN;
    QzbpClientApp& app = s.client_get().app();
    const std::optional<std::string> sn = app.req_get_sn();
    if (!sn) throw ClientError(app.last_failure(), "the inner key needs the serial number");
    const std::string inner = sn_aes_key(*sn);
    const bool b64 = args.get_int("use_base64", 0) != 0;
    // Must come before the first pass, because it removes whatever lies at the path and creates an
    // empty file there.
    private_temp_file_create(ENCRYPT_AES_TEMP_FILE);
    aes_file_encrypt(args.get_str("file"), ENCRYPT_AES_TEMP_FILE, to_bytes(inner), b64);
    // The outer pass reads the inner pass's output and uses the same base64 choice. Decryption has
    // to go the other way round: first the key file's key, then the serial number's key.
    aes_file_encrypt(ENCRYPT_AES_TEMP_FILE, args.get_str("new_file"), key, b64);
}

// Only the second layer needs a device: without --twice_aes neither the
// devices file nor the device is looked at, so --devices may be left out or
// name a file that does not exist.
void encrypt_aes_prepare(DataObject& args) {
    if (args.get_int("twice_aes", 0) != 1) return;
    const Value& devices = args.attr("devices");
    if (!devices.is_str() || devices.as_str().empty()) throw ValueError("--devices is required with --twice_aes 1");
    try {
        // The type check is applied by hand because registration takes it off the option; its
        // result replaces the text typed by the user before the common prepare step reads it.
        args.set_item("devices", DevicesType()(devices.as_str()));
    } catch (const ValueError& e) {
        throw ValueError(std::string("--devices: ") + e.what());
    }
    args_devices_prepare(args);
}

}  // namespace

void aes_file_encrypt(const fs::path& src, const fs::path& dst, ByteView key, bool use_base64) {
    DataReaderFile reader(src);
    DataWriterAes writer(dst, key, use_base64);
    writer.write_from(reader, COPY_BLOCK);
    // Closed explicitly so that an error while finishing the output can reach the caller, which a
    // destructor could not well report.
    writer.close();
}

void private_temp_file_create(const fs::path& path) {
    // A bare file name has no parent, so the working directory is the one checked.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Creates one level only. EEXIST is accepted whatever the existing thing is, which is why the
    // ownership check has to follow.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(dir, "cannot create directory");
    require_owner_only(dir, OwnedKind::directory);
    // Unlinking removes a link itself and not its target; a path that is already free is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path, "cannot remove");
    // O_EXCL makes this fail if something appears at the path again after the unlink, instead of
    // opening it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(path, "cannot create");
    ::close(fd);
}

void _subcmd_encrypt_aes(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"encrypt_aes",
                                    [&s](DataObject& args) -> CmdResult {
                                        const Bytes key = input_bytes_read(args.get_str("key_file"));
                                        // a bad key fails before the device is asked or a file is written
                                        if (key.size() != 16 && key.size() != 24 && key.size() != 32)
                                            throw ValueError("len(key)=" + std::to_string(key.size()));
                                        const std::string new_file = args.get_str("new_file");
                                        if (args.get_int("twice_aes", 0) == 1) twice_aes(s, args, key);
                                        else
                                            aes_file_encrypt(args.get_str("file"), new_file, key,
                                                             args.get_int("use_base64", 0) != 0);
                                        std::error_code ec;
                                        // The error code form turns a missing output file into a
                                        // false result rather than an exception; an empty file
                                        // also counts as failure.
                                        const auto size = fs::file_size(new_file, ec);
                                        return !ec && size > 0;
                                    }},
                                   {"encrypt_aes_prepare", encrypt_aes_prepare}, 0, "加密固件（AES 加密）");
    // checked by encrypt_aes_prepare, and only with --twice_aes 1
    p.find_option("--devices")->required(false).type({});
    p.add_text("--file", std::nullopt, "固件路径").required().type(FilePathType());
    p.add_text("--new_file", std::nullopt, "加密后的固件路径").required();
    p.add_text("--key_file", std::nullopt, "密钥文件路径").required().type(FilePathType());
    p.add_int("--twice_aes", 0, "对固件进行二次加密，此时必须连接有设备").choices({0, 1});
    p.add_int("--use_base64", 0, "是否使用 base64 编码").choices({0, 1});
}

}  // namespace qzbp
