/*
 * Carries out the switch's register accesses through one table of operations, g_switch_ops. The
 * table starts as the MII ioctls on the interface with real sleeps, and switch_SetOps can replace
 * it. The public read and write calls refuse a negative socket with EBADF, send every other access
 * through the table and print the failure line themselves. Callers, including the busy wait and
 * the table code, therefore only ever see 0 or an errno.
 */
#include "switch.h"

#include <errno.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

namespace {

const char *const k_switch_access_failed = "Cannot get driver information";

int switch_mii_access(int sock, unsigned long command, switch_MiiRequest *request)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, SWITCH_INTERFACE, sizeof(ifr.ifr_name) - 1);
    ifr.ifr_data = reinterpret_cast<char *>(request);
    // An ioctl that failed without setting errno still returns a nonzero code, EIO, so a failure
    // can never be taken for success.
    if (ioctl(sock, command, &ifr) < 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

int switch_mii_read(int sock, uint16_t device, uint16_t reg, uint16_t *value)
{
    // Both values start as 0xFFFF, and the result is copied out only when the ioctl succeeded.
    switch_MiiRequest request = {device, reg, 0xFFFF, 0xFFFF};
    int result = switch_mii_access(sock, SIOCGMIIREG, &request);
    if (result == 0)
        *value = request.value_out;
    return result;
}

int switch_mii_write(int sock, uint16_t device, uint16_t reg, uint16_t value)
{
    switch_MiiRequest request = {device, reg, value, 0};
    return switch_mii_access(sock, SIOCSMIIREG, &request);
}

void switch_sleep_ms(unsigned ms)
{
    // 250 ms becomes 0 seconds and 250000000 nanoseconds. A sleep cut short by a signal resumes
    // with the time left, which nanosleep wrote back into left.
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int switch_no_read(int, uint16_t, uint16_t, uint16_t *)
{
    return ENOSYS;
}

int switch_no_write(int, uint16_t, uint16_t, uint16_t)
{
    return ENOSYS;
}

void switch_no_pause(unsigned)
{
}

const switch_Ops k_switch_mii_ops = {switch_mii_read, switch_mii_write, switch_sleep_ms};

switch_Ops g_switch_ops = k_switch_mii_ops;

void switch_report_failure(int error)
{
    // perror's own line, from the access's errno rather than whatever errno
    // holds by now.
    fprintf(stderr, "%s: %s\n", k_switch_access_failed, strerror(error));
}

} // namespace

void switch_SetOps(const switch_Ops *ops)
{
    if (!ops) {
        g_switch_ops = k_switch_mii_ops;
        return;
    }
    // Each member is checked on its own, so a table that replaces only read still fails every
    // write with ENOSYS instead of reaching the ioctls.
    g_switch_ops.read = ops->read ? ops->read : switch_no_read;
    g_switch_ops.write = ops->write ? ops->write : switch_no_write;
    g_switch_ops.pause_ms = ops->pause_ms ? ops->pause_ms : switch_no_pause;
}

int switch_WriteReg(int sock, uint16_t device, uint16_t reg, uint16_t value)
{
    // No control socket: fail as the ioctl on it would, without making one.
    int result = sock < 0 ? EBADF : g_switch_ops.write(sock, device, reg, value);
    if (result != 0)
        switch_report_failure(result);
    return result;
}

int switch_ReadReg(int sock, uint16_t device, uint16_t reg, uint16_t *value)
{
    // The value is read into a local copy, so the caller's variable stays as it was when the
    // access fails.
    uint16_t read_value = 0;
    int result = sock < 0 ? EBADF : g_switch_ops.read(sock, device, reg, &read_value);
    if (result != 0) {
        switch_report_failure(result);
        return result;
    }
    *value = read_value;
    return 0;
}

int switch_WaitReady(int sock, uint16_t reg)
{
    // The operations finish in microseconds; a bit still set after this many
    // reads means a switch that will not finish, and the main loop must not
    // spin on it for ever.
    for (int reads = 0; reads < SWITCH_BUSY_READ_LIMIT; reads++) {
        uint16_t value = 0;
        int result = switch_ReadReg(sock, SWITCH_DEVICE_GLOBAL, reg, &value);
        if (result != 0)
            return result;
        if ((value & SWITCH_OP_BUSY) == 0)
            return 0;
    }
    printf("ERROR: switch register %u still busy after %d reads\n", (unsigned)reg, SWITCH_BUSY_READ_LIMIT);
    return ETIMEDOUT;
}

void switch_PrintReg(int sock, uint16_t device, uint16_t reg)
{
    uint16_t value = 0;
    if (switch_ReadReg(sock, device, reg, &value) == 0)
        printf("printreg %x %x = %x \n", (unsigned)device, (unsigned)reg, (unsigned)value);
}

void switch_PauseMs(unsigned ms)
{
    g_switch_ops.pause_ms(ms);
}
