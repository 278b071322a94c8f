// A Windows host application: loads Varlo_TCP.dll with LoadLibrary, resolves
// the VCI_ exports by name and checks the registry, the references, client
// transmit and receive against a converter on 127.0.0.1, and server accept.
// Prints one line per failed check; the exit status is the number of failures.
#include "Varlo_TCP.h"
#include "converter.hpp"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

int failures = 0;

// A failed check is counted and the run goes on. The do-while makes the macro a single statement,
// so it can be the body of a for loop without braces, as in Server.
#define CHECK(cond)                                               \
    do {                                                          \
        if (!(cond)) {                                            \
            std::printf("FAILED line %d: %s\n", __LINE__, #cond); \
            ++failures;                                           \
        }                                                         \
    } while (0)

// Polls up to 5000 times with 2 ms between, so it gives up after 10 s or somewhat more, and looks
// once more after the last sleep.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        Sleep(2);
    }
    return done();
}

// Holds the module and a pointer for each export the checks call. The pointer types come from the
// header's declarations; decltype does not evaluate its operand, so nothing is linked against the
// library. The struct does not free the module: main does, after the last call.
struct Dll {
    HMODULE module = nullptr;
    decltype(&::VCI_OpenDevice) OpenDevice{};
    decltype(&::VCI_CloseDevice) CloseDevice{};
    decltype(&::VCI_StartCAN) StartCAN{};
    decltype(&::VCI_ResetCAN) ResetCAN{};
    decltype(&::VCI_Transmit) Transmit{};
    decltype(&::VCI_Receive) Receive{};
    decltype(&::VCI_GetReceiveNum) GetReceiveNum{};
    decltype(&::VCI_GetReference) GetReference{};
    decltype(&::VCI_SetReference) SetReference{};
    decltype(&::VCI_ReadBoardInfo) ReadBoardInfo{};

    // GetProcAddress returns a generic pointer, so it is cast to the type of f. A missing export
    // is counted but does not stop the loading, so one run names all that are missing.
    template <class F>
    void Resolve(F& f, const char* name) {
        f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (f == nullptr) {
            std::printf("FAILED: export %s missing\n", name);
            ++failures;
        }
    }
    bool Load() {
        module = LoadLibraryA("Varlo_TCP.dll");
        if (module == nullptr) return false;
        Resolve(OpenDevice, "VCI_OpenDevice");
        Resolve(CloseDevice, "VCI_CloseDevice");
        Resolve(StartCAN, "VCI_StartCAN");
        Resolve(ResetCAN, "VCI_ResetCAN");
        Resolve(Transmit, "VCI_Transmit");
        Resolve(Receive, "VCI_Receive");
        Resolve(GetReceiveNum, "VCI_GetReceiveNum");
        Resolve(GetReference, "VCI_GetReference");
        Resolve(SetReference, "VCI_SetReference");
        Resolve(ReadBoardInfo, "VCI_ReadBoardInfo");
        // This works as the result because Load runs before the first CHECK, when Resolve alone
        // can have raised the count.
        return failures == 0;
    }
};

void Registry(Dll& vci) {
    CHECK(vci.OpenDevice(4, 0, 0) == 1);
    // 65540 is 65536 + 4, so its low 16 bits are 4 again.
    CHECK(vci.OpenDevice(65540, 0, 0) == 1);  // the same device
    // Only the low 16 bits are kept as the port: 0x12345678 gives 0x5678, which is 22136. The
    // variable is cleared before reading back, so the number has to come from the library.
    std::uint32_t value = 0x12345678;
    CHECK(vci.SetReference(4, 0, 0, VCI_REF_DEST_PORT, &value) == 1);
    value = 0;
    CHECK(vci.GetReference(65540, 0, 0, VCI_REF_DEST_PORT, &value) == 1);
    CHECK(value == 22136);
    char ip[32] = "127.0.0.1";
    CHECK(vci.SetReference(4, 0, 0, VCI_REF_DEST_IP, ip) == 1);
    char back[32] = {};
    CHECK(vci.GetReference(4, 0, 0, VCI_REF_DEST_IP, back) == 1);
    CHECK(std::strcmp(back, "127.0.0.1") == 0);
    CHECK(vci.GetReference(4, 0, 0, VCI_REF_CLIENT_COUNT, &value) == 1 && value == 0);
    CHECK(vci.GetReference(4, 0, 0, 3, &value) == 0);
    CHECK(vci.ReadBoardInfo(4, 0, back) == 0);
    CHECK(vci.CloseDevice(4, 0) == 1);
    CHECK(vci.CloseDevice(4, 0) == 0);
    CHECK(vci.GetReceiveNum(4, 0, 0) == 0);
}

void Client(Dll& vci) {
    varlo::sim::Converter converter;
    CHECK(converter.Listen("127.0.0.1", 0));
    CHECK(vci.OpenDevice(4, 1, 0) == 1);
    char ip[32] = "127.0.0.1";
    std::uint32_t port = converter.port(), mode = VCI_WORK_MODE_CLIENT;
    vci.SetReference(4, 1, 0, VCI_REF_DEST_IP, ip);
    vci.SetReference(4, 1, 0, VCI_REF_DEST_PORT, &port);
    vci.SetReference(4, 1, 0, VCI_REF_WORK_MODE, &mode);
    CHECK(vci.StartCAN(4, 1, 0) == 1);
    CHECK(converter.WaitPeers(1, 10000));

    VciCanFrame frames[250] = {};
    for (std::uint32_t i = 0; i < 250; ++i) {
        frames[i].id = 0x18FF1234 + i;
        frames[i].extended = 1;
        frames[i].dlc = 8;
    }
    CHECK(vci.Transmit(4, 1, 0, frames, 250) == 250);
    CHECK(converter.WaitReceived(250 * 13, 10000));
    const auto got = converter.Received();
    // The first identifier, 0x18FF1234, goes out high byte first: 0x88 for extended with 8 data
    // bytes, then 18 FF 12 34.
    CHECK(got.size() == 250 * 13 && got[0] == 0x88 && got[1] == 0x18 && got[4] == 0x34);

    std::uint8_t wire[26];
    varlo::sim::MakeWireFrame(291, wire);
    varlo::sim::MakeWireFrame(292, wire + 13);
    // 0xC8 is 0x88 with bit 0x40 added, which has to come back as remote = 1.
    wire[0] = 0xC8;
    // The 26 bytes of two frames go out as 5 and 21, with a pause so that the library can read the
    // first piece alone and must keep it until the rest arrives.
    CHECK(converter.Send(0, {wire, 5}));
    Sleep(50);
    CHECK(converter.Send(0, {wire + 5, 21}));
    CHECK(WaitUntil([&] { return vci.GetReceiveNum(4, 1, 0) == 2; }));
    VciCanFrame out[4];
    // Four entries are offered for two frames. Against the 0xAB fill, the zeros expected in out[2]
    // and out[3] show that the library clears entries it does not use.
    std::memset(out, 0xAB, sizeof out);
    CHECK(vci.Receive(4, 1, 0, out, 4, 50) == 2);
    CHECK(out[0].id == 291 && out[0].remote == 1 && out[0].extended == 1 && out[0].timestamp_valid == 1);
    CHECK(out[1].id == 292 && out[2].id == 0 && out[3].dlc == 0);

    // The converter goes away and comes back: the client reconnects by itself.
    converter.Drop(0);
    // Drop has already taken the old connection off the list, so the one waited for here must be
    // new.
    CHECK(converter.WaitPeers(1, 10000));
    CHECK(converter.Send(0, {wire, 13}));
    CHECK(WaitUntil([&] { return vci.GetReceiveNum(4, 1, 0) == 1; }));
    CHECK(vci.ResetCAN(4, 1, 0) == 1);
    CHECK(vci.ResetCAN(4, 1, 0) == 0);
    // A frame received before ResetCAN stays in the queue.
    CHECK(vci.GetReceiveNum(4, 1, 0) == 1);
    CHECK(vci.CloseDevice(4, 1) == 1);
}

void Server(Dll& vci) {
    std::uint16_t port;
    {
        // The probe listens just to have the system pick a free port; its destructor closes the
        // listener at the end of the block, so that the library can bind that port.
        varlo::sim::Converter probe;
        probe.Listen("127.0.0.1", 0);
        port = probe.port();
    }
    CHECK(vci.OpenDevice(4, 2, 0) == 1);
    std::uint32_t value = port, mode = VCI_WORK_MODE_SERVER;
    vci.SetReference(4, 2, 0, VCI_REF_LOCAL_PORT, &value);
    vci.SetReference(4, 2, 0, VCI_REF_WORK_MODE, &mode);
    CHECK(vci.StartCAN(4, 2, 0) == 1);
    varlo::sim::Converter a, b;
    CHECK(a.Connect("127.0.0.1", port));
    CHECK(b.Connect("127.0.0.1", port));
    CHECK(WaitUntil([&] {
        std::uint32_t n = 0;
        return vci.GetReference(4, 2, 0, VCI_REF_CLIENT_COUNT, &n) == 1 && n == 2;
    }));
    VciClientInfo info{};
    info.index = 1;
    // Index 1 is b, the second to connect. The same struct later names the client to remove, so it
    // must keep its contents until then.
    CHECK(vci.GetReference(4, 2, 0, VCI_REF_CLIENT_INFO, &info) == 1);
    CHECK(info.port == b.PeerLocalPort(0) && std::strcmp(info.ip, "127.0.0.1") == 0);
    std::uint8_t wire[13];
    varlo::sim::MakeWireFrame(7, wire);
    CHECK(a.Send(0, {wire, 13}));
    CHECK(b.Send(0, {wire, 13}));
    CHECK(WaitUntil([&] { return vci.GetReceiveNum(4, 2, 0) == 2; }));
    VciCanFrame f{};
    f.id = 9;
    CHECK(vci.Transmit(4, 2, 0, &f, 1) == 1);
    CHECK(a.WaitReceived(13, 10000) && b.WaitReceived(13, 10000));
    CHECK(vci.SetReference(4, 2, 0, VCI_REF_REMOVE_CLIENT, &info) == 1);
    CHECK(WaitUntil([&] { return b.Peers() == 0; }));

    // More converters than one select() takes: every one is read.
    varlo::sim::Converter many;
    constexpr std::uint32_t kMany = 70;
    for (std::uint32_t i = 0; i < kMany; ++i) CHECK(many.Connect("127.0.0.1", port));
    CHECK(WaitUntil([&] {
        std::uint32_t n = 0;
        // b has been removed, so a and the 70 new connections make 71.
        return vci.GetReference(4, 2, 0, VCI_REF_CLIENT_COUNT, &n) == 1 && n == kMany + 1;
    }));
    // The two earlier frames were not taken out, so the target is 2 + 70 = 72.
    std::uint32_t queued = vci.GetReceiveNum(4, 2, 0);
    for (std::uint32_t i = 0; i < kMany; ++i) {
        varlo::sim::MakeWireFrame(1000 + i, wire);
        CHECK(many.Send(i, {wire, 13}));
    }
    CHECK(WaitUntil([&] { return vci.GetReceiveNum(4, 2, 0) == queued + kMany; }));
    CHECK(vci.CloseDevice(4, 2) == 1);
}

// A converter that stops reading is dropped within the send bound; the other
// one keeps getting every frame.
void StalledConverter(Dll& vci) {
    std::uint16_t port;
    {
        varlo::sim::Converter probe;
        probe.Listen("127.0.0.1", 0);
        port = probe.port();
    }
    CHECK(vci.OpenDevice(4, 3, 0) == 1);
    std::uint32_t value = port, mode = VCI_WORK_MODE_SERVER;
    vci.SetReference(4, 3, 0, VCI_REF_LOCAL_PORT, &value);
    vci.SetReference(4, 3, 0, VCI_REF_WORK_MODE, &mode);
    CHECK(vci.StartCAN(4, 3, 0) == 1);
    varlo::sim::ConverterOptions not_reading;
    not_reading.read = false;
    varlo::sim::Converter stalled(not_reading), b;
    CHECK(stalled.Connect("127.0.0.1", port));
    CHECK(b.Connect("127.0.0.1", port));
    const auto clients = [&] {
        // Starting at 0 makes a refused query count as no clients, which also ends the sending
        // loop.
        std::uint32_t n = 0;
        vci.GetReference(4, 3, 0, VCI_REF_CLIENT_COUNT, &n);
        return n;
    };
    CHECK(WaitUntil([&] { return clients() == 2; }));
    VciCanFrame frames[100] = {};
    std::uint64_t handed = 0;
    // Sends until a client disappears; 20000 calls, 2 million frames, is the limit if none does.
    for (int calls = 0; calls < 20000 && clients() == 2; ++calls) handed += vci.Transmit(4, 3, 0, frames, 100);
    CHECK(clients() == 1);
    CHECK(handed % 100 == 0);
    CHECK(b.WaitReceived(handed * 13, 30000));
    // WaitReceived is content with more bytes than asked for, so the exact count is checked as
    // well.
    CHECK(b.ReceivedCount() == handed * 13);
    CHECK(vci.CloseDevice(4, 3) == 1);
}

}  // namespace

// The four steps use device indexes 0 to 3, one each, and close them again before the library is
// unloaded. A failed load ends the run at once with status 1.
int main() {
    Dll vci;
    if (!vci.Load()) {
        std::printf("FAILED: cannot load Varlo_TCP.dll (error %lu)\n", GetLastError());
        return 1;
    }
    Registry(vci);
    Client(vci);
    Server(vci);
    StalledConverter(vci);
    FreeLibrary(vci.module);
    std::printf("%s: %d failed checks\n", failures == 0 ? "PASSED" : "FAILED", failures);
    std::fflush(stdout);
    return failures;
}
