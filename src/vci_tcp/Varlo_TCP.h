/* Varlo_TCP: CAN frames over TCP to CAN-to-Ethernet converters.
 *
 * Host header, for C and C++. Every function returns 1 (or a count) on
 * success and 0 on any failure. The first two parameters of every function
 * are the device type and index; a device is named by the low 16 bits of
 * each. The CAN channel index, where there is one, is accepted and ignored.
 */
#ifndef VARLO_TCP_H
#define VARLO_TCP_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VARLO_TCP_BUILD)
#define VARLO_TCP_API __attribute__((dllexport))
#else
#define VARLO_TCP_API /* imported through Varlo_TCP.dll's import library */
#endif
#else
#define VARLO_TCP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One CAN frame, 24 bytes, in the arrays of VCI_Transmit and VCI_Receive. */
typedef struct VciCanFrame {
    uint32_t id;             /* CAN identifier */
    uint32_t timestamp;      /* receive time in 0.1 ms units, wrapping (received frames) */
    uint8_t timestamp_valid; /* 1 on every received frame */
    uint8_t send_type;       /* 0 on received frames; ignored on transmit */
    uint8_t remote;          /* remote frame: bit 0 */
    uint8_t extended;        /* extended identifier: bit 0 */
    uint8_t dlc;             /* data length code: low 4 bits */
    uint8_t data[8];
    uint8_t reserved[3];
} VciCanFrame;

/* A converter connected to a device in server mode (VCI_REF_CLIENT_INFO, VCI_REF_REMOVE_CLIENT). */
typedef struct VciClientInfo {
    int32_t index;        /* in: position in the server's client list */
    uint32_t port;        /* out: the converter's TCP port */
    uint32_t handle;      /* out: the connection's handle; in for VCI_REF_REMOVE_CLIENT */
    uint32_t handle_high; /* written as 0 */
    char ip[32];          /* out: dotted IPv4 text */
} VciClientInfo;

/* Reference types of VCI_GetReference / VCI_SetReference. */
enum {
    VCI_REF_DEST_IP = 0,      /* set/get: zero-terminated text */
    VCI_REF_DEST_PORT = 1,    /* set: 16 bits; get: uint32_t */
    VCI_REF_LOCAL_PORT = 2,   /* set: 16 bits; get: uint32_t */
    VCI_REF_WORK_MODE = 4,    /* set/get: uint32_t, VCI_WORK_MODE_* */
    VCI_REF_CLIENT_COUNT = 5, /* get: uint32_t, converters connected to a running server */
    VCI_REF_CLIENT_INFO = 6,  /* get: VciClientInfo at its index */
    VCI_REF_REMOVE_CLIENT = 7 /* set: VciClientInfo whose handle is dropped */
};

/* Work modes. */
enum { VCI_WORK_MODE_CLIENT = 0, VCI_WORK_MODE_SERVER = 1 };

VARLO_TCP_API uint32_t VCI_OpenDevice(uint32_t device_type, uint32_t device_index, uint32_t reserved);
VARLO_TCP_API uint32_t VCI_CloseDevice(uint32_t device_type, uint32_t device_index);
VARLO_TCP_API uint32_t VCI_InitCAN(uint32_t device_type, uint32_t device_index, uint32_t can_index, void* init_config);
VARLO_TCP_API uint32_t VCI_StartCAN(uint32_t device_type, uint32_t device_index, uint32_t can_index);
VARLO_TCP_API uint32_t VCI_ResetCAN(uint32_t device_type, uint32_t device_index, uint32_t can_index);
VARLO_TCP_API uint32_t VCI_Transmit(uint32_t device_type, uint32_t device_index, uint32_t can_index,
                                    const VciCanFrame* frames, uint32_t count);
VARLO_TCP_API uint32_t VCI_Receive(uint32_t device_type, uint32_t device_index, uint32_t can_index, VciCanFrame* frames,
                                   uint32_t capacity, int32_t wait_ms);
VARLO_TCP_API uint32_t VCI_GetReceiveNum(uint32_t device_type, uint32_t device_index, uint32_t can_index);
VARLO_TCP_API uint32_t VCI_ClearBuffer(uint32_t device_type, uint32_t device_index, uint32_t can_index);
VARLO_TCP_API uint32_t VCI_GetReference(uint32_t device_type, uint32_t device_index, uint32_t can_index,
                                        uint32_t ref_type, void* payload);
VARLO_TCP_API uint32_t VCI_SetReference(uint32_t device_type, uint32_t device_index, uint32_t can_index,
                                        uint32_t ref_type, void* payload);
/* Not supported: always 0, nothing read or written. */
VARLO_TCP_API uint32_t VCI_ReadBoardInfo(uint32_t device_type, uint32_t device_index, void* info);
VARLO_TCP_API uint32_t VCI_ReadCANStatus(uint32_t device_type, uint32_t device_index, uint32_t can_index, void* status);
VARLO_TCP_API uint32_t VCI_ReadErrInfo(uint32_t device_type, uint32_t device_index, uint32_t can_index,
                                       void* error_info);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(VciCanFrame) == 24, "VciCanFrame is 24 bytes");
static_assert(sizeof(VciClientInfo) == 48, "VciClientInfo is 48 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(VciCanFrame) == 24, "VciCanFrame is 24 bytes");
_Static_assert(sizeof(VciClientInfo) == 48, "VciClientInfo is 48 bytes");
#endif

#endif /* VARLO_TCP_H */
