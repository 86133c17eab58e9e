// The USB bus stand-in with a tiny device model: descriptors, the USBD
// helpers, select and deconfigure, vendor writes, bulk transfers (a bulk IN
// waits until the model has data), injected faults and surprise removal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_usb_device.h"
#include "kv_eventually.h"
#include "kv_joining_thread.h"
#include "kv_usbbus.h"
#include "submit_urb.h"
#include "usbdi.h"
#include "usbdlib.h"

namespace {

using usbstub::UrbKind;

// select keeps the configuration request for the tests to inspect and is freed in TearDown; the
// pipe handles come from configure.
struct UsbBusTest : ::testing::Test {
    kstub::Kernel k;
    FakeUsbDevice dev;  // outlives the bus, which detaches from it last
    usbstub::UsbBus bus{k};
    usbstub::UsbDevice* pd = nullptr;
    std::vector<uint8_t> cfg;
    PURB select = nullptr;
    USBD_PIPE_HANDLE out = nullptr, in = nullptr, in2 = nullptr;

    void SetUp() override { pd = &bus.plug(dev); }
    // Frees the request only when configure allocated one; a test that frees it itself sets it to
    // null.
    void TearDown() override
    {
        if (select)
            ExFreePool(select);
    }

    NTSTATUS send(PURB urb) { return submitUrb(pd->pdo(), urb); }

    // Either a buffer or an MDL is passed, never both; pcb must be given, and receives the length
    // the bus wrote back into the block.
    NTSTATUS getDescriptor(UCHAR type, void* buf, ULONG cb, PMDL mdl, ULONG* pcb)
    {
        URB urb;
        RtlZeroMemory(&urb, sizeof urb);  // the builders set the fields they name only
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0,
                                     mdl ? nullptr : buf, mdl, cb, nullptr);
        NTSTATUS st = send(&urb);
        *pcb = urb.UrbControlDescriptorRequest.TransferBufferLength;
        return st;
    }

    // As getDescriptor, but pcb may be null.
    NTSTATUS bulk(USBD_PIPE_HANDLE h, void* buf, ULONG cb, ULONG flags, ULONG* pcb, PMDL mdl = nullptr)
    {
        URB urb;
        RtlZeroMemory(&urb, sizeof urb);
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), h,
                                               mdl ? nullptr : buf, mdl, cb, flags, nullptr);
        NTSTATUS st = send(&urb);
        if (pcb)
            *pcb = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
        return st;
    }

    // Built by hand; the header length is the pipe request's size, since the bus refuses a block
    // shorter than its request.
    NTSTATUS abortPipe(USBD_PIPE_HANDLE h)
    {
        URB urb;
        std::memset(&urb, 0, sizeof urb);
        urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        urb.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        urb.UrbPipeRequest.PipeHandle = h;
        return send(&urb);
    }

    // The descriptor comes from the model directly, not over the bus. The three pipes of interface
    // 0, alternate setting 1, are stored in endpoint order: out, in, in2.
    void configure()
    {
        cfg = dev.configurationDescriptor(0);
        auto* pc = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cfg.data());
        PUSB_INTERFACE_DESCRIPTOR pid = USBD_ParseConfigurationDescriptorEx(pc, pc, 0, 1, -1, -1, -1);
        ASSERT_NE(pid, nullptr);
        USBD_INTERFACE_LIST_ENTRY list[2] = {{pid, nullptr}, {nullptr, nullptr}};
        select = USBD_CreateConfigurationRequestEx(pc, list);
        ASSERT_NE(select, nullptr);
        ASSERT_EQ(send(select), STATUS_SUCCESS);
        PUSBD_INTERFACE_INFORMATION pii = list[0].Interface;
        ASSERT_EQ(pii->NumberOfPipes, 3u);
        out = pii->Pipes[0].PipeHandle;
        in = pii->Pipes[1].PipeHandle;
        in2 = pii->Pipes[2].PipeHandle;
    }

    // One block of each kind the driver sends, built into a block given, with
    // the reserved members the bus names when the block held a pattern, and
    // those it names when the block it answered is built again uncleared.
    struct BlockKind {
        // A label for SCOPED_TRACE.
        const char* what;
        // Fills the block it is given, touching only the fields it names.
        std::function<void(PURB)> build;
        // The reserved members the bus must name when the block was filled with 0xA5 before it was
        // built.
        const char* szReserved;
        // The reserved members the bus must name when the block is rebuilt over one it has already
        // answered.
        const char* szWritten;
    };
    // The rows capture buf by reference and the bulk and abort rows capture this, so buf must
    // outlive the rows and configure must run first; deconfigure comes last because it invalidates
    // the pipes the earlier rows use.
    std::vector<BlockKind> blockKinds(UCHAR (&buf)[18])
    {
        return {
            {"descriptor",
             [&buf](PURB u) {
                 UsbBuildGetDescriptorRequest(u, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                              USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, nullptr, sizeof buf, nullptr);
             },
             "UsbdDeviceHandle UsbdFlags Reserved Reserved0 hca Reserved1 Reserved2",
             "UsbdDeviceHandle UsbdFlags Reserved Reserved0 hca"},
            {"vendor",
             [&buf](PURB u) {
                 UsbBuildVendorRequest(u, URB_FUNCTION_VENDOR_DEVICE,
                                       sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0xA0, 0x10, 0, buf,
                                       nullptr, 1, nullptr);
             },
             "UsbdDeviceHandle UsbdFlags Reserved hca Reserved1", "UsbdDeviceHandle UsbdFlags Reserved hca"},
            {"bulk",
             [this, &buf](PURB u) {
                 UsbBuildInterruptOrBulkTransferRequest(u, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), out, buf,
                                                        nullptr, 1, 0, nullptr);
             },
             "UsbdDeviceHandle UsbdFlags hca", "UsbdDeviceHandle UsbdFlags hca"},
            {"abort",
             [this](PURB u) {
                 // Only these three fields are set, so the rest of the block keeps whatever it
                 // held.
                 u->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
                 u->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
                 u->UrbPipeRequest.PipeHandle = in;
             },
             "UsbdDeviceHandle UsbdFlags Reserved", "UsbdDeviceHandle UsbdFlags"},
            {"deconfigure",  // last: the pipes go
             [](PURB u) { UsbBuildSelectConfigurationRequest(u, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr); },
             "UsbdDeviceHandle UsbdFlags", "UsbdDeviceHandle UsbdFlags"},
        };
    }
};

// The first device plugged gets "\Device\USBPDO-0"; with no driver loaded it stays Present.
TEST_F(UsbBusTest, PluggingCreatesAPhysicalDeviceWithItsProperties)
{
    EXPECT_EQ(k.findDevice("\\Device\\USBPDO-0"), pd->pdo());
    EXPECT_EQ(k.pnp().state(pd->pdo()), kstub::DevState::Present);  // no driver loaded
    WCHAR key[160];
    ULONG cb = 0;
    EXPECT_EQ(IoGetDeviceProperty(pd->pdo(), DevicePropertyDriverKeyName, sizeof key, key, &cb),
              STATUS_SUCCESS);
    // cb counts bytes, so more than 2 means more than a lone terminator.
    EXPECT_GT(cb, 2u);
    FakeUsbDevice dev2;
    usbstub::DeviceProps props;
    props.cardType = 1;
    // The second device gets a card type and a driver key, which the bus exposes through its
    // registry key.
    props.driverKey = u"{x}\\0007";
    usbstub::UsbDevice& d2 = bus.plug(dev2, props);
    HANDLE h;
    ASSERT_EQ(IoOpenDeviceRegistryKey(d2.pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h), STATUS_SUCCESS);
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, u"CardType");
    UCHAR buf[16];
    // The 16 bytes hold the partial-information header and the value; Data[0] is the card type set
    // above.
    ASSERT_EQ(ZwQueryValueKey(h, &us, KeyValuePartialInformation, buf, sizeof buf, &cb), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf)->Data[0], 1);
    ZwClose(h);
    EXPECT_EQ(bus.devices().size(), 2u);
    EXPECT_EQ(bus.find(d2.pdo()), &d2);
    bus.unplug(d2);  // before its model goes
    EXPECT_EQ(bus.devices().size(), 1u);
}

// The device descriptor is 18 bytes; the configuration's 9-byte header gives a total of 48, then
// the whole is read through an MDL with 64 bytes of room.
TEST_F(UsbBusTest, DescriptorsThroughABufferAndThroughAnMdl)
{
    USB_DEVICE_DESCRIPTOR dd{};
    ULONG cb = 0;
    ASSERT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, &dd, sizeof dd, nullptr, &cb), STATUS_SUCCESS);
    EXPECT_EQ(cb, 18u);
    EXPECT_EQ(dd.idVendor, 0x1234);
    EXPECT_EQ(dd.iSerialNumber, 3);
    USB_CONFIGURATION_DESCRIPTOR head{};
    ASSERT_EQ(getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, 9, nullptr, &cb), STATUS_SUCCESS);
    EXPECT_EQ(cb, 9u);
    ASSERT_EQ(head.wTotalLength, 48);
    UCHAR whole[64] = {};
    // The MDL is locked for writing in kernel mode before the request and unlocked and freed after
    // it.
    PMDL mdl = IoAllocateMdl(whole, sizeof whole, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    ASSERT_EQ(getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, whole, sizeof whole, mdl, &cb), STATUS_SUCCESS);
    EXPECT_EQ(cb, 48u);  // what the device has, not the room
    // Offset 18 is the second interface descriptor (9 bytes of configuration and 9 of the first
    // interface), and byte 3 within it is bAlternateSetting.
    EXPECT_EQ(whole[18 + 3], 1);  // second interface descriptor: alternate setting 1
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    // The model stalls a string descriptor request, so the request fails and its log entry carries
    // the stall.
    ASSERT_EQ(getDescriptor(USB_STRING_DESCRIPTOR_TYPE, whole, sizeof whole, nullptr, &cb), STATUS_UNSUCCESSFUL);
    auto log = pd->urbLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].kind, UrbKind::GetDescriptor);
    EXPECT_TRUE(log[2].fMdl);
    EXPECT_EQ(log[2].cbRequested, 64u);
    EXPECT_EQ(log[2].cbDone, 48u);
    EXPECT_EQ(log[3].usbdStatus, USBD_STATUS_STALL_PID);
}

// The descriptor is 48 bytes: configuration at 0, alternate 0 at 9, alternate 1 at 18, and three
// 7-byte endpoints at 27, 34 and 41.
TEST_F(UsbBusTest, ParsersStopAtBrokenDescriptorsAndTheRequestIsSizedByEndpoints)
{
    std::vector<uint8_t> v = dev.configurationDescriptor(0);
    auto* pc = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(v.data());
    PUSB_INTERFACE_DESCRIPTOR alt1 = USBD_ParseConfigurationDescriptorEx(pc, pc, 0, 1, -1, -1, -1);
    ASSERT_NE(alt1, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(alt1) - v.data(), 18);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(pc, pc, 0, 2, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(pc, pc, -1, -1, 0xFF, 1, 2), alt1);
    auto* e1 = USBD_ParseDescriptors(pc, pc->wTotalLength, alt1, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(e1)->bEndpointAddress, 0x02);
    // e1 plus 14 skips two 7-byte endpoints, so the walk starts on the third, address 0x88; seven
    // bytes past it is the end of the descriptor.
    auto* e3 = USBD_ParseDescriptors(pc, pc->wTotalLength, reinterpret_cast<uint8_t*>(e1) + 14,
                                     USB_ENDPOINT_DESCRIPTOR_TYPE);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(e3)->bEndpointAddress, 0x88);
    EXPECT_EQ(USBD_ParseDescriptors(pc, pc->wTotalLength, reinterpret_cast<uint8_t*>(e3) + 7,
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);
    // A descriptor of length 0 ends the walk instead of looping for ever;
    // so does a total length that cuts a descriptor.
    std::vector<uint8_t> broken = v;
    // Offset 27 is the first endpoint's bLength. Below, a total length of 30 ends inside that same
    // endpoint, which spans 27 to 34.
    broken[27] = 0;  // first endpoint descriptor
    auto* pb = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(broken.data());
    EXPECT_EQ(USBD_ParseDescriptors(pb, pb->wTotalLength, pb, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(pc, 30, pc, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);

    USBD_INTERFACE_LIST_ENTRY list[2] = {{alt1, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(pc, list);
    ASSERT_NE(urb, nullptr);
    // The select request is sized for the three pipes of alternate setting 1.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + GET_USBD_INTERFACE_SIZE(3));
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 3u);
    EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
    // The select request is the only allocation outstanding; after it is freed, failNth(1) fails
    // the next allocation, and the request comes back null with nothing left allocated.
    EXPECT_EQ(k.pool().outstanding(), 1u);
    ExFreePool(urb);
    k.pool().failNth(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(pc, list), nullptr);
    EXPECT_EQ(k.pool().outstanding(), 0u);
}

// What a deconfigure or a new configuration left of a pipe: transfers and
// aborts on it are refused as on a pipe the bus never knew.
void expectPipeRefused(UsbBusTest& t, USBD_PIPE_HANDLE h)
{
    UCHAR b = 0;
    EXPECT_EQ(t.bulk(h, &b, 1, USBD_TRANSFER_DIRECTION_OUT, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t.pd->urbLog().back().usbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_EQ(t.abortPipe(h), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t.pd->urbLog().back().usbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// The model sees configuration 1 and interface 0 with alternate setting 1; the pipe fields mirror
// the endpoint descriptors.
TEST_F(UsbBusTest, SelectFillsThePipesAndDeconfigureInvalidatesThem)
{
    configure();
    EXPECT_EQ(dev.configs, std::vector<uint8_t>{1});
    EXPECT_EQ(dev.interfaces, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 1}}));
    PUSBD_INTERFACE_INFORMATION pii = &select->UrbSelectConfiguration.Interface;
    EXPECT_EQ(pii->Class, 0xFF);
    EXPECT_EQ(pii->SubClass, 1);
    EXPECT_EQ(pii->Protocol, 2);
    EXPECT_EQ(pii->Pipes[0].EndpointAddress, 0x02);
    EXPECT_EQ(pii->Pipes[1].EndpointAddress, 0x86);
    EXPECT_EQ(pii->Pipes[2].MaximumPacketSize, 64);
    EXPECT_EQ(pii->Pipes[2].Interval, 1);
    EXPECT_EQ(pii->Pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_TRUE(out && in && in2 && out != in && in != in2);
    EXPECT_NE(select->UrbSelectConfiguration.ConfigurationHandle, nullptr);

    URB dc;
    RtlZeroMemory(&dc, sizeof dc);
    // A null configuration descriptor deconfigures, and the model sees configuration 0.
    UsbBuildSelectConfigurationRequest(&dc, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_EQ(send(&dc), STATUS_SUCCESS);
    EXPECT_EQ(dev.configs, (std::vector<uint8_t>{1, 0}));
    UCHAR b = 0;
    EXPECT_EQ(bulk(out, &b, 1, USBD_TRANSFER_DIRECTION_OUT, nullptr), STATUS_INVALID_PARAMETER);
    auto log = pd->urbLog();
    EXPECT_EQ(log[0].kind, UrbKind::SelectConfiguration);
    EXPECT_EQ(log[0].configurationValue, 1);
    EXPECT_EQ(log[1].kind, UrbKind::Deconfigure);
    EXPECT_EQ(log[2].usbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    for (USBD_PIPE_HANDLE h : {out, in, in2}) {
        SCOPED_TRACE("after the deconfigure");
        expectPipeRefused(*this, h);
    }
}

// A new configuration replaces the pipes of the one before: those are
// refused, whatever the request, and the new ones serve.
TEST_F(UsbBusTest, ANewConfigurationInvalidatesThePipesOfTheOneBefore)
{
    configure();
    // The old handles are kept; select is freed and nulled so that configure can store the new
    // request and TearDown frees only that one.
    const USBD_PIPE_HANDLE mphBefore[] = {out, in, in2};
    ExFreePool(select);
    select = nullptr;
    configure();
    for (USBD_PIPE_HANDLE h : mphBefore) {
        SCOPED_TRACE("a pipe of the configuration before");
        expectPipeRefused(*this, h);
    }
    UCHAR b = 0;
    EXPECT_EQ(bulk(out, &b, 1, USBD_TRANSFER_DIRECTION_OUT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(abortPipe(in), STATUS_SUCCESS);
}

TEST_F(UsbBusTest, VendorWritesReachTheModelAndTheNthFails)
{
    // The second vendor OUT fails before reaching the model, with the status and USBD status given
    // here.
    pd->failUrb(UrbKind::VendorOut, 2, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    UCHAR hold = 1, data[3] = {0x10, 0x20, 0x30};
    URB urb;
    // One block is reused; each build rewrites the fields it names.
    RtlZeroMemory(&urb, sizeof urb);
    struct W {
        USHORT addr;
        UCHAR* p;
        ULONG cb;
        NTSTATUS st;
    };
    const W ws[] = {{0xE600, &hold, 1, STATUS_SUCCESS},
                    {0x0000, data, 3, STATUS_UNSUCCESSFUL},
                    {0x0010, data, 0, STATUS_SUCCESS}};
    for (const W& w : ws) {
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                              sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0xA0, w.addr, 0,
                              w.p, nullptr, w.cb, nullptr);
        EXPECT_EQ(send(&urb), w.st) << w.addr;
    }
    // The injected failure is still logged: three writes plus the stalled one make the four
    // entries checked below.
    ASSERT_EQ(dev.vendors.size(), 2u);  // the failed one never reached the device
    EXPECT_EQ(dev.vendors[0].value, 0xE600);
    EXPECT_EQ(dev.vendors[0].data, std::vector<uint8_t>{1});
    EXPECT_EQ(dev.vendors[1].value, 0x0010);
    EXPECT_TRUE(dev.vendors[1].data.empty());
    // Now the model itself stalls, and the USBD status comes back in the block's header.
    dev.stallVendor = true;
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          0, 0, 0xA0, 0, 0, data, nullptr, 1, nullptr);
    EXPECT_EQ(send(&urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    auto log = pd->urbLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].request, 0xA0);
    EXPECT_EQ(log[0].value, 0xE600);
    EXPECT_EQ(log[0].data, std::vector<uint8_t>{1});
}

// The same OUT pipe is fed from a buffer, from an MDL locked in user mode for reading, and with
// zero bytes; the model records each with its endpoint, 0x02.
TEST_F(UsbBusTest, BulkOutByBufferMdlAndZeroLength)
{
    configure();
    UCHAR ctrl[5] = {0x08, 1, 0, 0x12, 0x34};
    ULONG cb = 0;
    EXPECT_EQ(bulk(out, ctrl, 5, 0, &cb), STATUS_SUCCESS);
    EXPECT_EQ(cb, 5u);
    UCHAR data[300];
    std::memset(data, 0x5A, sizeof data);
    PMDL mdl = IoAllocateMdl(data, sizeof data, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
    EXPECT_EQ(bulk(out, nullptr, 300, 0, &cb, mdl), STATUS_SUCCESS);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_EQ(bulk(out, nullptr, 0, 0, &cb), STATUS_SUCCESS);  // a zero-length packet
    ASSERT_EQ(dev.outs.size(), 3u);
    EXPECT_EQ(dev.outs[0].second, std::vector<uint8_t>(ctrl, ctrl + 5));
    EXPECT_EQ(dev.outs[1].second.size(), 300u);
    EXPECT_TRUE(dev.outs[2].second.empty());
    EXPECT_EQ(dev.outs[2].first, 0x02);
    // The direction flag must match the pipe.
    EXPECT_EQ(bulk(out, ctrl, 5, USBD_TRANSFER_DIRECTION_IN, &cb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bulk(in, ctrl, 5, 0, &cb), STATUS_INVALID_PARAMETER);
}

// The short-transfer flag lets 3 bytes answer a 512-byte read; the entry is marked as having
// waited.
TEST_F(UsbBusTest, BulkInWaitsUntilTheModelHasData)
{
    configure();
    UCHAR buf[512];
    ULONG cb = 0;
    NTSTATUS st = STATUS_PENDING;
    std::thread t([&] { st = bulk(in, buf, sizeof buf, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &cb); });
    EXPECT_TRUE(kvtest::eventually([&] { return pd->pendingIn() != 0; }));
    EXPECT_EQ(st, STATUS_PENDING);
    // Index 0 feeds the first IN pipe, in; index 1 feeds in2.
    dev.push(0, {1, 2, 3});
    t.join();
    EXPECT_EQ(st, STATUS_SUCCESS);
    EXPECT_EQ(cb, 3u);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(pd->pendingIn(), 0u);
    auto log = pd->urbLog().back();
    EXPECT_TRUE(log.fPended);
    EXPECT_EQ(log.kind, UrbKind::BulkIn);
    EXPECT_EQ(log.cbDone, 3u);
    EXPECT_EQ(log.data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(k.irpsOutstanding(), 0u);
}

TEST_F(UsbBusTest, WaitingInIsAnsweredAfterALaterCallIntoTheModel)
{
    configure();
    // With echo on, the model does not notify the bus, so the waiting IN is served only because
    // the bus looks at the model again after the OUT.
    dev.echo = true;  // what goes out on 0x02 comes back on 0x86, without a notify
    UCHAR buf[512];
    ULONG cb = 0;
    NTSTATUS st = STATUS_PENDING;
    std::thread t([&] { st = bulk(in, buf, sizeof buf, 3, &cb); });
    EXPECT_TRUE(kvtest::eventually([&] { return pd->pendingIn() != 0; }));
    UCHAR msg[2] = {0x0C, 0x00};
    EXPECT_EQ(bulk(out, msg, 2, 0, nullptr), STATUS_SUCCESS);
    t.join();
    EXPECT_EQ(st, STATUS_SUCCESS);
    EXPECT_EQ(cb, 2u);
}

// cb starts at 99 so that the written lengths show: a short read without the short-transfer flag
// fails yet reports 2, and 65 bytes into 64 of room is babble.
TEST_F(UsbBusTest, ShortBabbleAndInjectedBulkFaults)
{
    configure();
    UCHAR buf[64];
    ULONG cb = 99;
    dev.push(0, {7, 7});
    EXPECT_EQ(bulk(in, buf, 64, USBD_TRANSFER_DIRECTION_IN, &cb), STATUS_UNSUCCESSFUL);  // short, not allowed
    EXPECT_EQ(cb, 2u);
    dev.push(1, std::vector<uint8_t>(65, 1));
    EXPECT_EQ(bulk(in2, buf, 64, 3, &cb), STATUS_UNSUCCESSFUL);  // more than the room
    EXPECT_EQ(pd->urbLog().back().usbdStatus, USBD_STATUS_BABBLE_DETECTED);
    dev.push(1, {});
    EXPECT_EQ(bulk(in2, buf, 64, 3, &cb), STATUS_SUCCESS);  // a zero-length packet
    EXPECT_EQ(cb, 0u);
    // The failed OUT never reached the model.
    pd->failUrb(UrbKind::BulkOut, 1, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(bulk(out, buf, 4, 0, &cb), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(dev.outs.size(), 0u);
    // With this injection both INs below fail while the pushed byte stays queued; after
    // clearFaults it arrives, so cb is 1.
    pd->failUrb(UrbKind::BulkIn, 1, STATUS_UNSUCCESSFUL, USBD_STATUS_REQUEST_FAILED, 0);
    dev.push(0, {1});
    EXPECT_EQ(bulk(in, buf, 64, 3, &cb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bulk(in, buf, 64, 3, &cb), STATUS_UNSUCCESSFUL);
    pd->clearFaults();
    EXPECT_EQ(bulk(in, buf, 64, 3, &cb), STATUS_SUCCESS);
    EXPECT_EQ(cb, 1u);
}

// After surprise removal the waiting IN ends with STATUS_DEVICE_NOT_CONNECTED, and so does each
// later request, logged as DEVICE_GONE; unplug then removes the device and its name.
TEST_F(UsbBusTest, SurpriseRemovalFailsTheWaitingInAndEveryLaterRequest)
{
    configure();
    UCHAR buf[64];
    NTSTATUS st = STATUS_PENDING;
    std::thread t([&] { st = bulk(in, buf, 64, 3, nullptr); });
    EXPECT_TRUE(kvtest::eventually([&] { return pd->pendingIn() != 0; }));
    pd->surpriseRemove();
    t.join();
    EXPECT_EQ(st, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(pd->isGone());
    EXPECT_EQ(bulk(out, buf, 4, 0, nullptr), STATUS_DEVICE_NOT_CONNECTED);
    ULONG cb;
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, buf, 18, nullptr, &cb), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(pd->urbLog().back().usbdStatus, USBD_STATUS_DEVICE_GONE);
    bus.unplug(*pd);
    EXPECT_TRUE(bus.devices().empty());
    EXPECT_EQ(k.findDevice("\\Device\\USBPDO-0"), nullptr);
}

// An abort ends the transfers waiting on its pipe, cancelled, and leaves
// those of the other pipe waiting; it is carried out after the device went
// away too, and a pipe the bus does not know is refused.
TEST_F(UsbBusTest, AbortEndsTheWaitingTransfersOfItsPipeOnly)
{
    // Both threads use surprise removal as their cleanup, which ends any IN still waiting if the
    // test ends early.
    configure();
    UCHAR buf[2][64];
    // Atomic because the waiting threads write these while the main thread reads them.
    std::atomic<NTSTATUS> st[2] = {{STATUS_PENDING}, {STATUS_PENDING}};
    USBD_PIPE_HANDLE mph[2] = {in, in2};
    auto waitOn = [&](int i) { st[i] = bulk(mph[i], buf[i], 64, 3, nullptr); };
    kvtest::JoiningThread t0([&] { waitOn(0); }, [&] { pd->surpriseRemove(); });
    kvtest::JoiningThread t1([&] { waitOn(1); }, [&] { pd->surpriseRemove(); });
    ASSERT_TRUE(kvtest::eventually([&] { return pd->pendingIn() == 2; }));
    EXPECT_EQ(abortPipe(in), STATUS_SUCCESS);
    t0.join();
    EXPECT_EQ(st[0].load(), STATUS_CANCELLED);
    EXPECT_EQ(pd->pendingIn(), 1u);
    EXPECT_EQ(st[1].load(), STATUS_PENDING);
    usbstub::UrbRecord rec = pd->urbLog().back();
    EXPECT_EQ(rec.kind, UrbKind::AbortPipe);
    // in is the interface's second pipe, hence index 1.
    EXPECT_EQ(rec.pipeIndex, 1);
    EXPECT_EQ(rec.status, STATUS_SUCCESS);
    // A stack address the bus never gave out is refused as a pipe.
    EXPECT_EQ(abortPipe(buf[0]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pd->urbLog().back().usbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    pd->surpriseRemove();
    t1.join();
    EXPECT_EQ(st[1].load(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(abortPipe(in2), STATUS_SUCCESS) << "carried out after the device went away";
    EXPECT_EQ(k.irpsOutstanding(), 0u);
}

// Three refusals, all logged: a header length of 100 is shorter than a descriptor request, a
// control transfer is not supported and is logged as Other, and 18 bytes with no buffer and no MDL
// have nowhere to go.
TEST_F(UsbBusTest, MalformedRequestsAreRefused)
{
    URB urb;
    UCHAR buf[18];
    RtlZeroMemory(&urb, sizeof urb);
    UsbBuildGetDescriptorRequest(&urb, 100, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, nullptr, 18, nullptr);
    EXPECT_EQ(send(&urb), STATUS_INVALID_PARAMETER);  // shorter than the request
    std::memset(&urb, 0, sizeof urb);
    urb.UrbHeader.Length = sizeof urb;
    urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    EXPECT_EQ(send(&urb), STATUS_NOT_SUPPORTED);
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), 1, 0, 0, nullptr,
                                 nullptr, 18, nullptr);
    EXPECT_EQ(send(&urb), STATUS_INVALID_PARAMETER);  // no memory for 18 bytes
    EXPECT_EQ(pd->urbLog().size(), 3u);
    EXPECT_EQ(pd->urbLog()[1].kind, UrbKind::Other);
}

// The builders set the fields they name only: a block built over a pattern
// keeps it in its reserved members, and the bus names each of them in the
// log; a block cleared first names none. One byte not zero is enough.
TEST_F(UsbBusTest, TheBusNamesTheReservedMembersThatAreNotZero)
{
    // The first send is a cleared bulk block with only the last byte of hca set, so a check that
    // looked only at the area's first bytes would miss it.
    configure();
    UCHAR buf[18];
    const std::vector<BlockKind> rows = blockKinds(buf);
    {
        URB urb;
        RtlZeroMemory(&urb, sizeof urb);
        rows[2].build(&urb);
        reinterpret_cast<UCHAR*>(&urb.UrbBulkOrInterruptTransfer.hca)[sizeof(struct _URB_HCD_AREA) - 1] = 1;
        send(&urb);
        EXPECT_EQ(pd->urbLog().back().reservedSet, "hca") << "the last byte of the host controller's area";
    }
    for (const BlockKind& r : rows) {
        // Each row is built once over 0xA5 and once over zeros; only the filled one may name
        // anything.
        for (int iFill : {0xA5, 0}) {
            SCOPED_TRACE(std::string(r.what) + (iFill ? ", built over a pattern" : ", cleared first"));
            URB urb;
            std::memset(&urb, iFill, sizeof urb);
            r.build(&urb);
            send(&urb);
            EXPECT_EQ(pd->urbLog().back().reservedSet, iFill ? r.szReserved : "");
        }
    }
}

// The bus writes into a block what the platform's stack writes besides its
// answers (the device's handle, its flags, the default pipe of a control
// request, the host controller's area of a transfer): a block built again
// over the one sent, without clearing it, reaches the bus with them, and the
// bus names them. Its status, and a failed control read's length, are the
// stack's answers too.
TEST_F(UsbBusTest, TheBusWritesIntoABlockWhatThePlatformsStackWrites)
{
    // For each row, a cleared block is sent and nothing is named; the bus writes its status into
    // the header, and the block is then rebuilt and sent without being cleared.
    configure();
    UCHAR buf[18];
    const std::vector<BlockKind> rows = blockKinds(buf);
    for (const BlockKind& r : rows) {
        SCOPED_TRACE(r.what);
        URB urb;
        RtlZeroMemory(&urb, sizeof urb);
        r.build(&urb);
        // Preset so the check below shows that the bus overwrote it.
        urb.UrbHeader.Status = USBD_STATUS_PENDING;
        send(&urb);
        EXPECT_EQ(pd->urbLog().back().reservedSet, "");
        EXPECT_EQ(urb.UrbHeader.Status, pd->urbLog().back().usbdStatus);
        r.build(&urb);
        send(&urb);
        EXPECT_EQ(pd->urbLog().back().reservedSet, r.szWritten) << "the block sent again without being cleared";
    }
    // cb starts at 99, so 0 shows that the failed read wrote back its length.
    pd->failUrb(UrbKind::GetDescriptor);
    ULONG cb = 99;
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, buf, sizeof buf, nullptr, &cb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(cb, 0u) << "a failed read moved nothing";
}

// How much the log keeps changes nothing the driver sees: statuses and
// lengths, short and babbling INs, a waiting IN whose entry newer ones
// pushed out of the log.
TEST_F(UsbBusTest, WhatTheLogKeepsChangesNoAnswer)
{
    // Each pass sends seven requests: a short IN, a babbling IN, a 3-byte OUT, a waiting IN and
    // three 1-byte OUTs; the answers must be the same for every log capacity.
    configure();
    for (std::size_t cap : {std::size_t(0), std::size_t(1), std::size_t(2), kstub::kDefaultLogCapacity}) {
        SCOPED_TRACE("log capacity " + std::to_string(cap));
        pd->clearUrbLog();
        pd->setUrbLogCapacity(cap);
        // The count goes up for every request, whatever the log keeps.
        uint64_t cBefore = pd->urbCount();
        UCHAR buf[64];
        ULONG cb = 99;
        dev.push(0, {7, 7});
        EXPECT_EQ(bulk(in, buf, 64, USBD_TRANSFER_DIRECTION_IN, &cb), STATUS_UNSUCCESSFUL);  // short
        EXPECT_EQ(cb, 2u);
        dev.push(1, std::vector<uint8_t>(65, 1));
        EXPECT_EQ(bulk(in2, buf, 64, 3, &cb), STATUS_UNSUCCESSFUL);  // babble
        EXPECT_EQ(cb, 0u);
        UCHAR ctrl[3] = {1, 2, 3};
        EXPECT_EQ(bulk(out, ctrl, 3, 0, &cb), STATUS_SUCCESS);
        EXPECT_EQ(cb, 3u);
        // A waiting IN, then more requests than the log keeps.
        NTSTATUS st = STATUS_PENDING;
        ULONG cbIn = 0;
        std::thread t([&] { st = bulk(in, buf, sizeof buf, 3, &cbIn); });
        EXPECT_TRUE(kvtest::eventually([&] { return pd->pendingIn() != 0; }));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(bulk(out, ctrl, 1, 0, &cb), STATUS_SUCCESS);
        dev.push(0, {4, 5, 6, 7});
        t.join();
        EXPECT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(cbIn, 4u);
        EXPECT_EQ(buf[3], 7);
        EXPECT_EQ(pd->urbCount() - cBefore, 7u) << "every request counted";
        std::vector<usbstub::UrbRecord> log = pd->urbLog();
        ASSERT_EQ(log.size(), std::min<std::size_t>(cap, 7));
        if (!log.empty()) {
            EXPECT_EQ(log.back().kind, UrbKind::BulkOut);
            EXPECT_EQ(log.back().cbDone, 1u);
        }
        // With room for all seven, entry 3 is the waiting IN in the order it was sent, filled in
        // with what it received when it completed.
        if (cap >= 7) {
            EXPECT_EQ(log[3].kind, UrbKind::BulkIn);
            EXPECT_TRUE(log[3].fPended);
            EXPECT_EQ(log[3].cbDone, 4u);
            EXPECT_EQ(log[3].data, (std::vector<uint8_t>{4, 5, 6, 7}));
        }
        dev.outs.clear();
    }
    EXPECT_EQ(k.irpsOutstanding(), 0u);
}

// A capacity set on the bus applies both to the device already plugged and to one plugged after
// it: three requests each leave one entry and a count of 3.
TEST_F(UsbBusTest, TheBusSetsTheLogCapacityOfDevicesPluggedAndToBePlugged)
{
    bus.setUrbLogCapacity(1);
    FakeUsbDevice dev2;
    usbstub::UsbDevice& d2 = bus.plug(dev2);
    for (usbstub::UsbDevice* p : {pd, &d2}) {
        UCHAR buf[18];
        URB urb;
        RtlZeroMemory(&urb, sizeof urb);
        for (int i = 0; i < 3; ++i) {
            UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                         USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buf, nullptr, 18, nullptr);
            EXPECT_EQ(submitUrb(p->pdo(), &urb), STATUS_SUCCESS);
        }
        EXPECT_EQ(p->urbLog().size(), 1u);
        EXPECT_EQ(p->urbCount(), 3u);
    }
    bus.unplug(d2);
}

}  // namespace
