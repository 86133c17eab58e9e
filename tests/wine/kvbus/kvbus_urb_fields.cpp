// kvbus.sys, kernel half: the members of a URB the bus stack keeps for
// itself. The function driver clears a URB before it builds it (the builders
// set the named fields only), so they reach the bus zero; the bus then writes
// into them what the platform's bus stack writes, as the bus stand-in of
// platform/usb does: a URB sent again without being cleared is an error.
#include "kvbus_dev.h"

#include <usbdi.h>

#include "kvbus_log.h"

namespace {

char g_device, g_defaultPipe;  // what the handles point at
const ULONG fStackFlags = 0x1;

// Appends the member's name when it holds anything but zeros.
void checkZero(char (&sz)[96], const char* szName, const void* pv, size_t cb)
{
    const UCHAR* p = static_cast<const UCHAR*>(pv);
    size_t i = 0;
    while (i < cb && !p[i])
        ++i;
    if (i == cb)
        return;
    size_t n = 0;
    while (sz[n])
        ++n;
    if (n + 1 < sizeof sz)
        sz[n++] = ' ';
    for (; *szName && n + 1 < sizeof sz; ++szName)
        sz[n++] = *szName;
    sz[n] = 0;
}

#define KV_CHECK(sz, o, m) checkZero(sz, #m, &(o).m, sizeof((o).m))

void writeHca(struct _URB_HCD_AREA& hca, PVOID pvPipe, PIRP irp, PURB urb)
{
    hca.Reserved8[0] = pvPipe;
    hca.Reserved8[1] = irp;
    hca.Reserved8[2] = urb;
}

}  // namespace

void kvTakeUrb(PIRP irp, PURB urb)
{
    USHORT fn = urb->UrbHeader.Function;
    USHORT cb = urb->UrbHeader.Length;
    char sz[96] = "";
    KV_CHECK(sz, urb->UrbHeader, UsbdDeviceHandle);
    KV_CHECK(sz, urb->UrbHeader, UsbdFlags);
    switch (fn) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        if (cb < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
            return;
        auto& d = urb->UrbControlDescriptorRequest;
        KV_CHECK(sz, d, Reserved);
        KV_CHECK(sz, d, Reserved0);
        KV_CHECK(sz, d, hca);
        KV_CHECK(sz, d, Reserved1);
        KV_CHECK(sz, d, Reserved2);
        d.Reserved = &g_defaultPipe;
        d.Reserved0 = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        writeHca(d.hca, &g_defaultPipe, irp, urb);
        break;
    }
    case URB_FUNCTION_VENDOR_DEVICE: {
        if (cb < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
            return;
        auto& v = urb->UrbControlVendorClassRequest;
        KV_CHECK(sz, v, Reserved);
        KV_CHECK(sz, v, hca);
        KV_CHECK(sz, v, Reserved1);
        v.Reserved = &g_defaultPipe;
        writeHca(v.hca, &g_defaultPipe, irp, urb);
        break;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        if (cb < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))
            return;
        auto& b = urb->UrbBulkOrInterruptTransfer;
        KV_CHECK(sz, b, hca);
        writeHca(b.hca, b.PipeHandle, irp, urb);
        break;
    }
    case URB_FUNCTION_ABORT_PIPE:
        if (cb < sizeof(struct _URB_PIPE_REQUEST))
            return;
        KV_CHECK(sz, urb->UrbPipeRequest, Reserved);
        break;
    case URB_FUNCTION_SELECT_CONFIGURATION:
        if (cb < offsetof(struct _URB_SELECT_CONFIGURATION, Interface))
            return;
        break;
    default:
        return;
    }
    if (sz[0])
        kvbusLog("error: urb function 0x%x: reserved members not zero:%s\n", fn, sz);
    urb->UrbHeader.UsbdDeviceHandle = &g_device;
    urb->UrbHeader.UsbdFlags = fStackFlags;
}

void kvUrbFailed(PURB urb)
{
    USHORT fn = urb->UrbHeader.Function;
    if (fn == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
        urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
    else if (fn == URB_FUNCTION_VENDOR_DEVICE)
        urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
}
