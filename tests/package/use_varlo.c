/* Uses the installed Varlo_TCP: a device opened, its references set and read
 * back, closed. Prints "varlo ok" and ends 0 when every call did as documented. */
#include <stdio.h>
#include <string.h>

#include <Varlo_TCP.h>

static int failures;

/* Records a failure and goes on, so one run reports every check that fails. */
static void expect(int ok, const char* what) {
    if (!ok) {
        printf("FAIL %s\n", what);
        failures++;
    }
}

int main(void) {
    const uint32_t type = 4, dev = 0, can = 0;
    char ip[] = "127.0.0.1";
    /* Zeroed, so if nothing is written the comparison sees an empty string and fails. */
    char ip_back[32] = {0};
    uint16_t port = 4001;
    uint32_t mode = VCI_WORK_MODE_SERVER, value = 0;
    char info[64];

    expect(VCI_OpenDevice(type, dev, 0) == 1, "VCI_OpenDevice");
    expect(VCI_SetReference(type, dev, can, VCI_REF_DEST_IP, ip) == 1, "set VCI_REF_DEST_IP");
    expect(VCI_GetReference(type, dev, can, VCI_REF_DEST_IP, ip_back) == 1, "get VCI_REF_DEST_IP");
    expect(strcmp(ip_back, ip) == 0, "VCI_REF_DEST_IP read back");
    expect(VCI_SetReference(type, dev, can, VCI_REF_DEST_PORT, &port) == 1, "set VCI_REF_DEST_PORT");
    /* Set from a 16-bit variable but read into a 32-bit one that starts at 0; && looks at value
       only once the call has returned 1. */
    expect(VCI_GetReference(type, dev, can, VCI_REF_DEST_PORT, &value) == 1 && value == 4001,
           "VCI_REF_DEST_PORT read back");
    expect(VCI_SetReference(type, dev, can, VCI_REF_WORK_MODE, &mode) == 1, "set VCI_REF_WORK_MODE");
    /* value still holds 4001 from the port check, so the mode has to be written over it. */
    expect(VCI_GetReference(type, dev, can, VCI_REF_WORK_MODE, &value) == 1 && value == VCI_WORK_MODE_SERVER,
           "VCI_REF_WORK_MODE read back");
    /* Here 0 is the pass: the call is expected to be refused. */
    expect(VCI_ReadBoardInfo(type, dev, info) == 0, "VCI_ReadBoardInfo is not supported");
    expect(VCI_CloseDevice(type, dev) == 1, "VCI_CloseDevice");
    /* The second close must return 0, which shows that the first one really released the device. */
    expect(VCI_CloseDevice(type, dev) == 0, "VCI_CloseDevice of a closed device");
    if (failures == 0) printf("varlo ok\n");
    /* Any number of failures gives 1, as a raw count could wrap to 0 in an exit status. */
    return failures == 0 ? 0 : 1;
}
