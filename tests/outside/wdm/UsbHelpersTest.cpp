// Contract of the configuration-descriptor helpers: nothing is read past what
// the device sent, and malformed descriptors are refused.
#include <gtest/gtest.h>

#include <vector>

#include "wdm/Kernel.h"

using namespace kwdm;

namespace {

// One configuration: interface 0 with a bulk IN and a bulk OUT endpoint,
// then interface 1 alternate 1 with one interrupt endpoint.
std::vector<UCHAR> goodConfiguration() {
  // Offsets the tests patch: the header is bytes 0-8, interface 0 starts at 9, its endpoints at 18
  // and 25, interface 1 at 32 and its endpoint at 41, 48 bytes in all. Inserting or resizing a
  // descriptor shifts them.
  std::vector<UCHAR> d = {9, 2, 0, 0, 2, 1, 0, 0x80, 50,
                          9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                          7, 5, 0x81, 2, 0x40, 0, 0,
                          7, 5, 0x02, 2, 0x40, 0, 0,
                          9, 4, 1, 1, 1, 0xFF, 0, 0, 0,
                          7, 5, 0x83, 3, 0x08, 0, 10};
  // The total length is little-endian in bytes 2 and 3; 48 fits the low byte, so byte 3 stays 0.
  d[2] = static_cast<UCHAR>(d.size());
  return d;
}

// The result points into d's own storage, so later writes to d show through it, and it dangles
// once d is resized or destroyed.
USB_CONFIGURATION_DESCRIPTOR* asConfig(std::vector<UCHAR>& d) {
  return reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(d.data());
}

TEST(UsbHelpers, ValidationRefusesWhatWouldRunPastTheBytesReceived) {
  struct Case {
    const char* what;
    // Takes both by reference, so a case can damage the bytes or lower the received count. For
    // example, 48 - 3 leaves 45 received against a stated total of 48, and d[41] = 40 makes the
    // last endpoint end at 81.
    void (*mutate)(std::vector<UCHAR>&, ULONG&);
    bool valid;
  } cases[] = {
      {"well formed", [](std::vector<UCHAR>&, ULONG&) {}, true},
      {"bLength 0", [](std::vector<UCHAR>& d, ULONG&) { d[18] = 0; }, false},
      {"bLength 1", [](std::vector<UCHAR>& d, ULONG&) { d[18] = 1; }, false},
      {"descriptor runs past the end", [](std::vector<UCHAR>& d, ULONG&) { d[41] = 40; }, false},
      {"total length above bytes received", [](std::vector<UCHAR>&, ULONG& received) { received -= 3; }, false},
      {"total length shorter than header", [](std::vector<UCHAR>& d, ULONG&) { d[2] = 4; }, false},
      {"fewer endpoints than announced", [](std::vector<UCHAR>& d, ULONG&) { d[36] = 3; }, false},
      {"only part of the header", [](std::vector<UCHAR>&, ULONG& received) { received = 8; }, false},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, so that one mutation doesn't carry into the next.
    std::vector<UCHAR> d = goodConfiguration();
    ULONG received = static_cast<ULONG>(d.size());
    c.mutate(d, received);
    EXPECT_EQ(USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(asConfig(d), received)), c.valid) << c.what;
  }
}

TEST(UsbHelpers, ParseFindsInterfacesByKeyAndStopsAtMalformedDescriptors) {
  std::vector<UCHAR> d = goodConfiguration();
  USB_CONFIGURATION_DESCRIPTOR* config = asConfig(d);
  // -1 matches any value, so the first interface in byte order is returned.
  USB_INTERFACE_DESCRIPTOR* first = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->bInterfaceNumber, 0);
  USB_INTERFACE_DESCRIPTOR* alt = USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1);
  ASSERT_NE(alt, nullptr);
  EXPECT_EQ(alt->bNumEndpoints, 1);
  // Interface 1 exists only as alternate 1; both keys have to match.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1), nullptr);
  // Byte 18 lies between the two interfaces, so the search that succeeded above now has to get
  // past it.
  d[18] = 0;  // a zero length must not loop for ever
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1), nullptr);
}

TEST(UsbHelpers, ConfigurationRequestHoldsOneRecordPerInterfaceFromThePool) {
  size_t base = Pool::outstanding();
  std::vector<UCHAR> d = goodConfiguration();
  USB_CONFIGURATION_DESCRIPTOR* config = asConfig(d);
  // The entry with a null descriptor ends the list.
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1), nullptr}, {nullptr, nullptr}};
  URB* urb = USBD_CreateConfigurationRequestEx(config, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // The entry points into the URB itself, so it is valid only until the URB is freed.
  EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
  EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
  // The structure already has room for one pipe, so two pipes add just one more record.
  EXPECT_EQ(urb->UrbHeader.Length, sizeof(URB_SELECT_CONFIGURATION_) + sizeof(USBD_PIPE_INFORMATION));
  ExFreePool(urb);
  // Set only after the first request was built and freed, so the failure hits the second one.
  Pool::failAllocation(0, 0);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, list), nullptr);
  EXPECT_EQ(Pool::outstanding(), base);
}

}  // namespace
