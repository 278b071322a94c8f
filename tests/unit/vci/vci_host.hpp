// Loads the real Varlo_TCP shared library the way a host application does and
// resolves its exports by name.
#pragma once

#include "Varlo_TCP.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace vci_test {

// Opens the shared library at run time and turns each export into a typed function pointer, so
// that tests call it as a host would. Construction either resolves every listed name or throws, so
// a finished object has no null entry. The pointers are usable only while the object lives,
// because its destructor closes the library.
struct VciHost {
    void* library = nullptr;
    // The types come from the header through decltype, which does not evaluate its operand, so the
    // test program needs no link to these symbols.
    decltype(&::VCI_OpenDevice) OpenDevice;
    decltype(&::VCI_CloseDevice) CloseDevice;
    decltype(&::VCI_InitCAN) InitCAN;
    decltype(&::VCI_StartCAN) StartCAN;
    decltype(&::VCI_ResetCAN) ResetCAN;
    decltype(&::VCI_Transmit) Transmit;
    decltype(&::VCI_Receive) Receive;
    decltype(&::VCI_GetReceiveNum) GetReceiveNum;
    decltype(&::VCI_ClearBuffer) ClearBuffer;
    decltype(&::VCI_GetReference) GetReference;
    decltype(&::VCI_SetReference) SetReference;
    decltype(&::VCI_ReadBoardInfo) ReadBoardInfo;
    decltype(&::VCI_ReadCANStatus) ReadCANStatus;
    decltype(&::VCI_ReadErrInfo) ReadErrInfo;

    explicit VciHost(const char* path) {
        // RTLD_NOW makes an unresolved function symbol fail here instead of at its first call.
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        Resolve(OpenDevice, "VCI_OpenDevice");
        Resolve(CloseDevice, "VCI_CloseDevice");
        Resolve(InitCAN, "VCI_InitCAN");
        Resolve(StartCAN, "VCI_StartCAN");
        Resolve(ResetCAN, "VCI_ResetCAN");
        Resolve(Transmit, "VCI_Transmit");
        Resolve(Receive, "VCI_Receive");
        Resolve(GetReceiveNum, "VCI_GetReceiveNum");
        Resolve(ClearBuffer, "VCI_ClearBuffer");
        Resolve(GetReference, "VCI_GetReference");
        Resolve(SetReference, "VCI_SetReference");
        Resolve(ReadBoardInfo, "VCI_ReadBoardInfo");
        Resolve(ReadCANStatus, "VCI_ReadCANStatus");
        Resolve(ReadErrInfo, "VCI_ReadErrInfo");
    }
    ~VciHost() {
        if (library != nullptr) dlclose(library);
    }
    // A copy would close the same handle a second time.
    VciHost(const VciHost&) = delete;
    VciHost& operator=(const VciHost&) = delete;

private:
    template <class F>
    void Resolve(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(library, name));
        if (f == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    }
};

}  // namespace vci_test
