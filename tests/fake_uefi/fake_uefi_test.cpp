// The fake firmware itself: the services behave as the UEFI specification says for the cases
// the stub's tests rely on.
#include "tests/fake_uefi/fake_uefi.h"

#include <gtest/gtest.h>

namespace {

using fake_uefi::Firmware;

// Three allocation modes share one Firmware, so the final counts add up over the whole test: 16 +
// 1 + 2 pages go out, 16 come back and 3 remain.
TEST(FakeUefi, PagesAreTrackedByTypeAndFreedOnlyWhenAllocated) {
  Firmware fw;
  EFI_BOOT_SERVICES* bs = fw.system_table()->BootServices;
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &a), EFI_SUCCESS);
  EXPECT_EQ(a % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(fw.page_type(a), EfiLoaderData);
  // The last byte of the range, a + 65535, must report the same type as the first, so page_type()
  // has to accept addresses inside a page.
  EXPECT_EQ(fw.page_type(a + 16 * EFI_PAGE_SIZE - 1), EfiLoaderData);
  EXPECT_EQ(fw.allocated_pages(EfiLoaderData), 16u);
  // The pages are backed: the code under test may write them.
  static_cast<uint8_t*>(fake_uefi::host_pointer(a))[16 * EFI_PAGE_SIZE - 1] = 1;

  EFI_PHYSICAL_ADDRESS fixed = fw.ram_base() + 0x200000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &fixed), EFI_SUCCESS);
  // The page taken a line earlier is no longer free. This refusal must not count as a violation,
  // since the total below allows for one only.
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &fixed), EFI_NOT_FOUND);
  // On input this is the highest address the last byte may have, on output the start of the block.
  // Two pages ending at offset 0x3fffff start at 0x3fe000, so the fake has to pick the topmost
  // fit.
  EFI_PHYSICAL_ADDRESS max = fw.ram_base() + 0x400000 - 1;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &max), EFI_SUCCESS);
  EXPECT_EQ(max, fw.ram_base() + 0x400000 - 2 * EFI_PAGE_SIZE);

  EXPECT_EQ(bs->FreePages(a, 16), EFI_SUCCESS);
  EXPECT_EQ(fw.page_type(a), EfiConventionalMemory);
  // The first page went back with the other 15, so this is a double free: it gets an error status
  // and is also recorded as a violation.
  EXPECT_EQ(bs->FreePages(a, 1), EFI_NOT_FOUND);
  EXPECT_EQ(fw.violations.size(), 1u);
  EXPECT_EQ(fw.allocated_pages(), 3u);
}

TEST(FakeUefi, MemoryMapUsesTheReportedStrideAndKey) {
  Firmware fw;
  fw.add_memory(0x1000, 4, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
  EFI_BOOT_SERVICES* bs = fw.system_table()->BootServices;
  UINTN size = 0, key = 0, stride = 0;
  UINT32 version = 0;
  // A size of 0 makes this the size query, which fills in the needed size and the stride. The
  // vector below takes host memory and not firmware pages, so the map stays as it was until the
  // second call.
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &stride, &version), EFI_BUFFER_TOO_SMALL);
  // The stride is larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, so code that indexes the map
  // as a plain array reads the second entry from the wrong place.
  EXPECT_EQ(stride, 48u);
  EXPECT_EQ(size, 2 * stride);
  std::vector<uint8_t> buffer(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                             &stride, &version),
            EFI_SUCCESS);
  auto* first = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
  auto* second = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data() + stride);
  EXPECT_EQ(first->Type, EfiRuntimeServicesData);
  EXPECT_EQ(first->PhysicalStart, 0x1000u);
  EXPECT_EQ(second->Type, EfiConventionalMemory);
  EXPECT_EQ(second->PhysicalStart, fw.ram_base());
  // A wrong key must leave boot services running, or the call with the right key could not succeed
  // afterwards.
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
}

TEST(FakeUefi, FaultInjectionAndCallLog) {
  Firmware fw;
  EFI_BOOT_SERVICES* bs = fw.system_table()->BootServices;
  void* a = nullptr;
  void* b = nullptr;
  // The count runs over AllocatePool calls alone and the failure hits once: the second call fails
  // and the third goes through.
  fw.fail_nth("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 10, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 10, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 12, &b), EFI_SUCCESS);
  EXPECT_EQ(fw.pool_count(EfiLoaderData), 1u);
  // The size of 12 shows that the block came from the third call and not from the failed one,
  // which asked for 10.
  EXPECT_EQ(fw.pool_blocks().at(b).size, 12u);
  // This number counts calls of all services from the start: three AllocatePool and one FreePool
  // come first, so FreePool(b) is the fifth.
  fw.fail_call_number(5, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(b), EFI_DEVICE_ERROR);
  // An injected failure takes effect before the service does its work, so b is still allocated.
  EXPECT_EQ(fw.pool_blocks().size(), 1u);
  ASSERT_EQ(fw.calls().size(), 5u);
  EXPECT_EQ(fw.calls()[1].service, "AllocatePool");
  EXPECT_EQ(fw.calls()[1].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.calls()[4].service, "FreePool");
  EXPECT_EQ(bs->FreePool(reinterpret_cast<void*>(8)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.violations.size(), 1u);
}

TEST(FakeUefi, ConfigurationTablesAndProtocols) {
  Firmware fw;
  EFI_SYSTEM_TABLE* st = fw.system_table();
  EFI_GUID g = EFI_DTB_TABLE_GUID;
  int x = 0, y = 0;
  // A null table means removal, and there is nothing to remove yet.
  EXPECT_EQ(st->BootServices->InstallConfigurationTable(&g, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(st->BootServices->InstallConfigurationTable(&g, &x), EFI_SUCCESS);
  // Installing under a GUID already present replaces the entry, so the count stays at 1.
  EXPECT_EQ(st->BootServices->InstallConfigurationTable(&g, &y), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &y);
  EXPECT_EQ(st->BootServices->InstallConfigurationTable(&g, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);

  EFI_GUID li = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  void* iface = nullptr;
  EXPECT_EQ(st->BootServices->HandleProtocol(fw.image_handle(), &li, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, fw.loaded_image());
  EFI_GUID tcg = EFI_TCG2_PROTOCOL_GUID;
  EXPECT_EQ(st->BootServices->LocateProtocol(&tcg, nullptr, &iface), EFI_NOT_FOUND);
  // The pointer still held the loaded image from the call above, so this shows that a failed
  // lookup clears it.
  EXPECT_EQ(iface, nullptr);
  fw.enable_tcg2();
  EXPECT_EQ(st->BootServices->LocateProtocol(&tcg, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &fw.tcg2()->protocol);
  EFI_GUID gop = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  UINTN size = 0;
  // With no handle to report the answer is EFI_NOT_FOUND, not the EFI_BUFFER_TOO_SMALL that the
  // null buffer would otherwise earn.
  EXPECT_EQ(st->BootServices->LocateHandle(ByProtocol, &gop, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

TEST(FakeUefi, ConsoleKeepsEachPiece) {
  Firmware fw;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = fw.system_table()->ConOut;
  out->OutputString(out, u"ab\r\n");
  out->OutputString(out, u"\u00e9");
  ASSERT_EQ(fw.console_pieces().size(), 2u);
  EXPECT_EQ(fw.console_units(), u"ab\r\n\u00e9");
  // The text is the UTF-8 form of the same units: U+00E9 becomes the two bytes c3 a9.
  EXPECT_EQ(fw.console_text(), "ab\r\n\xc3\xa9");
}

#if __SIZEOF_POINTER__ == 4
// The layout checks of stub/efi.h ran at compile time; a few spot checks at run time show
// this really is the 32-bit build.
TEST(FakeUefi, ThirtyTwoBitLayout) {
  // A 24-byte table header and twelve 4-byte members give 72.
  EXPECT_EQ(sizeof(EFI_SYSTEM_TABLE), 72u);
  // Nine 4-byte members end at 36, and the 64-bit ImageSize moves up to the next multiple of 8.
  EXPECT_EQ(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize), 40u);
  EXPECT_EQ(alignof(EFI_MEMORY_DESCRIPTOR), 8u);
}
#endif

}  // namespace
