// The exported VCI_ functions. Every one returns 0 on any failure and lets
// nothing escape to the host.
#define VARLO_TCP_BUILD
#include "Varlo_TCP.h"

#include "device_registry.hpp"
#include "tcp_server.hpp"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

using varlo::Device;
using varlo::DeviceRegistry;

namespace {

// Runs `body` on the device for (type, index); 0 when it is not open or anything fails.
template <class Body>
std::uint32_t WithDevice(std::uint32_t type, std::uint32_t index, Body&& body) noexcept {
    try {
        // The local shared_ptr keeps the device object alive until `body` returns, even if another
        // host thread closes the same device in the meantime.
        const std::shared_ptr<Device> device = DeviceRegistry::Instance().Find(type, index);
        // An unknown device yields the same 0 as an empty result, so a 0 from VCI_Receive or
        // VCI_GetReceiveNum can mean either "no frames" or "not open".
        return device == nullptr ? 0 : body(*device);
    } catch (...) {
        // The function is noexcept, so an exception that got past this handler would end the host
        // process through std::terminate.
        return 0;
    }
}

// The host passes an untyped pointer that may not be aligned for a 32-bit read; memcpy works for
// any alignment, a cast and dereference would not.
std::uint32_t ReadU32(const void* payload) {
    std::uint32_t value;
    std::memcpy(&value, payload, sizeof value);
    return value;
}

// Takes only the first two bytes of the payload. On a little-endian machine a caller may therefore
// pass a 16-bit or a 32-bit variable: port 4001 is 0x0FA1, stored as A1 0F first in both.
std::uint16_t ReadU16(const void* payload) {
    std::uint16_t value;
    std::memcpy(&value, payload, sizeof value);
    return value;
}

// Writes four bytes for every value, ports included, so the caller's buffer must hold four bytes
// even where setting the same value reads only two.
void WriteU32(void* payload, std::uint32_t value) { std::memcpy(payload, &value, sizeof value); }

// The payload is both input and output: the caller fills in `index`, and the other fields are
// written only after the client has been found. On a 0 return the payload is unchanged.
std::uint32_t ClientInfo(Device& device, void* payload) {
    VciClientInfo info;
    // Copies from the very start of the payload, which relies on `index` being the first member of
    // VciClientInfo; the other fields go through offsetof.
    std::memcpy(&info.index, payload, sizeof info.index);
    const std::shared_ptr<varlo::TcpServer> server = device.server();
    varlo::SocketEndpoint client;
    // With two clients, indexes 0 and 1 succeed and 2 returns 0. An index is a position in the
    // accept order, so it shifts down when an earlier client leaves between two calls.
    if (info.index < 0 || server == nullptr || !server->ClientAt(static_cast<std::size_t>(info.index), client))
        return 0;
    auto* out = static_cast<unsigned char*>(payload);
    // RemoveClient turns the same 32 bits back into a socket handle, so both functions have to
    // agree on this width.
    const std::uint32_t handle = static_cast<std::uint32_t>(client.handle);
    const std::uint32_t zero = 0;
    const std::uint32_t port = client.port;
    std::memcpy(out + offsetof(VciClientInfo, port), &port, sizeof port);
    std::memcpy(out + offsetof(VciClientInfo, handle), &handle, sizeof handle);
    std::memcpy(out + offsetof(VciClientInfo, handle_high), &zero, sizeof zero);
    // Copies the whole fixed-size array, including what follows the terminator, so the `ip` field
    // of VciClientInfo must be at least as large as the endpoint's.
    std::memcpy(out + offsetof(VciClientInfo, ip), client.ip, sizeof client.ip);
    return 1;
}

std::uint32_t RemoveClient(Device& device, const void* payload) {
    const std::shared_ptr<varlo::TcpServer> server = device.server();
    // Tests the stored mode as well as the server object. VCI_SetReference can change the mode
    // while a server exists, and removal is then refused although ClientInfo still answers.
    if (device.work_mode != Device::kServerMode || server == nullptr) return 0;
    std::uint32_t handle;
    // Only the handle field is read, so a structure filled in by VCI_REF_CLIENT_INFO can be passed
    // back as it is.
    std::memcpy(&handle, static_cast<const unsigned char*>(payload) + offsetof(VciClientInfo, handle), sizeof handle);
    return server->RemoveClient(static_cast<varlo::os::Handle>(handle)) ? 1 : 0;
}

}  // namespace

extern "C" {

// Goes to the registry directly, since WithDevice works only on a device that is already open.
VARLO_TCP_API uint32_t VCI_OpenDevice(uint32_t type, uint32_t index, uint32_t /*reserved*/) {
    try {
        return DeviceRegistry::Instance().Open(type, index) != nullptr ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// A call still running in another thread holds its own reference from WithDevice, so the device
// object is destroyed only after that call lets go of it.
VARLO_TCP_API uint32_t VCI_CloseDevice(uint32_t type, uint32_t index) {
    try {
        return DeviceRegistry::Instance().Close(type, index) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Ignores the configuration and only reports whether the device is open.
VARLO_TCP_API uint32_t VCI_InitCAN(uint32_t type, uint32_t index, uint32_t, void*) {
    return WithDevice(type, index, [](Device&) { return 1u; });
}

VARLO_TCP_API uint32_t VCI_StartCAN(uint32_t type, uint32_t index, uint32_t) {
    return WithDevice(type, index, [](Device& d) { return d.Start() ? 1u : 0u; });
}

VARLO_TCP_API uint32_t VCI_ResetCAN(uint32_t type, uint32_t index, uint32_t) {
    return WithDevice(type, index, [](Device& d) { return d.Reset() ? 1u : 0u; });
}

VARLO_TCP_API uint32_t VCI_Transmit(uint32_t type, uint32_t index, uint32_t, const VciCanFrame* frames,
                                    uint32_t count) {
    return WithDevice(type, index, [&](Device& d) { return frames == nullptr ? 0u : d.Transmit(frames, count); });
}

VARLO_TCP_API uint32_t VCI_Receive(uint32_t type, uint32_t index, uint32_t, VciCanFrame* frames, uint32_t capacity,
                                   int32_t wait_ms) {
    return WithDevice(type, index,
                      [&](Device& d) { return frames == nullptr ? 0u : d.Receive(frames, capacity, wait_ms); });
}

VARLO_TCP_API uint32_t VCI_GetReceiveNum(uint32_t type, uint32_t index, uint32_t) {
    return WithDevice(type, index, [](Device& d) { return d.ReceiveCount(); });
}

// ClearBuffer gives no result to pass on, so 0 here means the device is not open or the call
// threw.
VARLO_TCP_API uint32_t VCI_ClearBuffer(uint32_t type, uint32_t index, uint32_t) {
    return WithDevice(type, index, [](Device& d) {
        d.ClearBuffer();
        return 1u;
    });
}

// `ref_type` decides what `payload` must point to: a text buffer for the address, four bytes for a
// number, a VciClientInfo for the client query.
VARLO_TCP_API uint32_t VCI_GetReference(uint32_t type, uint32_t index, uint32_t, uint32_t ref_type, void* payload) {
    return WithDevice(type, index, [&](Device& d) -> std::uint32_t {
        if (payload == nullptr) return 0;
        switch (ref_type) {
            // The +1 copies the terminator too: a 12-character address writes 13 bytes. No buffer
            // size is passed in, so the caller has to provide enough room.
            case VCI_REF_DEST_IP: std::memcpy(payload, d.dest_ip.c_str(), d.dest_ip.size() + 1); return 1;
            case VCI_REF_DEST_PORT: WriteU32(payload, d.dest_port); return 1;
            case VCI_REF_LOCAL_PORT: WriteU32(payload, d.local_port); return 1;
            case VCI_REF_WORK_MODE: WriteU32(payload, d.work_mode); return 1;
            case VCI_REF_CLIENT_COUNT: {
                const std::shared_ptr<varlo::TcpServer> server = d.server();
                // Without a server object the query still succeeds and reports 0 clients.
                WriteU32(payload, server == nullptr ? 0u : static_cast<std::uint32_t>(server->ClientCount()));
                return 1;
            }
            case VCI_REF_CLIENT_INFO: return ClientInfo(d, payload);
            default: return 0;
        }
    });
}

// Storing a setting does not touch a service that is already running; only the remove request acts
// on the server at once.
VARLO_TCP_API uint32_t VCI_SetReference(uint32_t type, uint32_t index, uint32_t, uint32_t ref_type, void* payload) {
    return WithDevice(type, index, [&](Device& d) -> std::uint32_t {
        if (payload == nullptr) return 0;
        switch (ref_type) {
            // The text must end in a null character. It is copied into the device, so the host may
            // reuse its buffer afterwards.
            case VCI_REF_DEST_IP: d.dest_ip = static_cast<const char*>(payload); return 1;
            case VCI_REF_DEST_PORT: d.dest_port = ReadU16(payload); return 1;
            case VCI_REF_LOCAL_PORT: d.local_port = ReadU16(payload); return 1;
            case VCI_REF_WORK_MODE: d.work_mode = ReadU32(payload); return 1;
            case VCI_REF_REMOVE_CLIENT: return RemoveClient(d, payload);
            default: return 0;
        }
    });
}

// Reports failure for every device and leaves the caller's buffer unwritten. The handler can stay
// empty because the result is 0 either way.
VARLO_TCP_API uint32_t VCI_ReadBoardInfo(uint32_t, uint32_t, void*) {
    try {
        DeviceRegistry::Instance();
    } catch (...) {}
    return 0;
}

VARLO_TCP_API uint32_t VCI_ReadCANStatus(uint32_t type, uint32_t index, uint32_t, void* status) {
    return VCI_ReadBoardInfo(type, index, status);
}

VARLO_TCP_API uint32_t VCI_ReadErrInfo(uint32_t type, uint32_t index, uint32_t, void* error_info) {
    return VCI_ReadBoardInfo(type, index, error_info);
}

}  // extern "C"

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // DllMain does nothing on thread attach or detach, so those notifications are switched off.
    // Returning FALSE on process attach would make loading the DLL fail.
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
