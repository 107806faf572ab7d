# UEFI boots of bootimage on 64-bit OVMF: the PE entry through QEMU's own
# -kernel loader, the 64-bit handover entry through OVMF's fallback when
# Secure Boot refuses the -kernel image, and Secure Boot proper from an EFI
# system partition. Every row reads the stand-in kernel's report.
set(UEFI_TINY ${CMAKE_BINARY_DIR}/bootimage-tiny)
set(UEFI_FULL ${CMAKE_BINARY_DIR}/bootimage)
set(uefi_fixtures ${CMAKE_CURRENT_BINARY_DIR}/uefi)

function(uefi_boot_test name)
  boot_qemu_test(${name} ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "bootimage_built;uefi_boot_fixtures")
endfunction()

# Fixtures: the QEMU kernel file system's "cmdline" file as a row expects to
# read it (the command line and its NUL), a copy of the tiny image with one
# payload byte inverted, and the tiny image signed with the OVMF package's
# snakeoil test key (enrolled in its Secure Boot variables).
set(CMDLINE_AS_INITRD_TEXT "initrd=cmdline")
set(snakeoil_key /usr/share/ovmf/PkKek-1-snakeoil.key)
set(snakeoil_cert /usr/share/ovmf/PkKek-1-snakeoil.pem)
add_custom_command(OUTPUT ${uefi_fixtures}/cmdline-file.bin ${uefi_fixtures}/corrupt-payload.efi
                          ${uefi_fixtures}/signed-tiny.efi
  COMMAND ${CMAKE_COMMAND} -E make_directory ${uefi_fixtures}
  COMMAND sh -c "printf '%s\\000' \"$1\" >\"$2\"" sh ${CMDLINE_AS_INITRD_TEXT} ${uefi_fixtures}/cmdline-file.bin
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/flip-payload-byte.sh ${UEFI_TINY} ${uefi_fixtures}/corrupt-payload.efi
  COMMAND ${CMAKE_COMMAND} -E env SIGN_KEY_PASSPHRASE=snakeoil
          sh ${CMAKE_CURRENT_SOURCE_DIR}/sign-efi.sh ${snakeoil_key} ${snakeoil_cert}
             ${UEFI_TINY} ${uefi_fixtures}/signed-tiny.efi
  DEPENDS ${UEFI_TINY} ${CMAKE_CURRENT_SOURCE_DIR}/flip-payload-byte.sh ${CMAKE_CURRENT_SOURCE_DIR}/sign-efi.sh
  COMMENT "UEFI boot fixtures"
  VERBATIM)
add_custom_target(uefi_boot_fixture_files DEPENDS ${uefi_fixtures}/cmdline-file.bin
  ${uefi_fixtures}/corrupt-payload.efi ${uefi_fixtures}/signed-tiny.efi)
add_test(NAME uefi_boot_fixtures_build
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target uefi_boot_fixture_files)
set_tests_properties(uefi_boot_fixtures_build PROPERTIES FIXTURES_SETUP uefi_boot_fixtures
  FIXTURES_REQUIRED bootimage_built)

# PE entry with command line and initrd (LoadFile2: size and CRC-32 checked
# against the file), the realistic kernel, 5-level paging on "max",
# interrupts off at the kernel, the memory-map table and the address map
# against the firmware's map. Also on the strict-NX build of a newer
# firmware, whose memory-attribute protocol really makes the kernel buffer
# and the trampoline page read-only.
set(pe_row --timeout 300
  --initrd ${SAMPLE_INITRD}
  --append "console=ttyS0 quoted=\"a b\" last"
  --expect "record.cmdline=\"console=ttyS0 quoted=\\x22a b\\x22 last initrd=initrd\""
  --expect record.loader_id=0x21
  --expect entry.paging_levels=5
  --expect entry.interrupts=off
  --expect kernel.in_usable_memory=yes
  --expect efi.memmap_table_check=ok
  --expect efi.usable_bytes_check=ok
  --expect record.secure_boot_state=2
  ${UEFI_FULL})
uefi_boot_test(boot_uefi_pe --firmware ovmf64 ${pe_row})
uefi_boot_test(boot_uefi_pe_strict_nx ${STRICT_NX_OVMF64} ${pe_row})
# "initrd=" names a file of the image's own device (QEMU's kernel file
# system, whose "cmdline" file holds the command line).
uefi_boot_test(boot_uefi_initrd_option_file --firmware ovmf64 --timeout 240
  --append ${CMDLINE_AS_INITRD_TEXT}
  --expect-initrd ${uefi_fixtures}/cmdline-file.bin
  ${UEFI_TINY})
uefi_boot_test(boot_uefi_no5lvl --firmware ovmf64 --timeout 240
  --append no5lvl --expect entry.paging_levels=4 ${UEFI_TINY})
# 8 GiB: one firmware descriptor of about 5 GiB above 4 GiB.
uefi_boot_test(boot_uefi_8g --firmware ovmf64 --timeout 240 --memory 8G
  --expect efi.usable_bytes_check=ok --expect efi.memmap_table_check=ok ${UEFI_TINY})
# Secure Boot on: OVMF does not verify QEMU's -kernel image and falls back
# to the 64-bit handover entry with a record of its own (loader id 0xb0).
uefi_boot_test(boot_uefi_handover64 --firmware ovmf64-sb --timeout 240
  --initrd ${SAMPLE_INITRD} --append "console=ttyS0"
  --expect record.loader_id=0xb0
  --expect "record.cmdline=\"console=ttyS0\""
  --expect entry.interrupts=off
  --expect efi.memmap_table_check=ok
  ${UEFI_TINY})
# Secure Boot proper from an EFI system partition: the signed image starts,
# the unsigned one is refused.
uefi_boot_test(boot_uefi_secure_boot_signed --firmware ovmf64-sb --timeout 240 --no-image
  --esp-boot ${uefi_fixtures}/signed-tiny.efi
  --expect record.loader_id=0x21
  --expect record.secure_boot_state=3)
uefi_boot_test(boot_uefi_secure_boot_unsigned --firmware ovmf64-sb --timeout 240 --no-image
  --esp-boot ${UEFI_TINY}
  --wait-for "Access Denied")

# Failures return to the firmware, which goes on to its shell, with the
# message on its console. The strict-NX build has no shell: its boot manager
# goes on to its menu, and it stops on a page fault when a page the boot
# made read-only goes back to it unchanged.
set(corrupt_payload_row --timeout 240 ${NO_FIRMWARE_EXCEPTION}
  --wait-for "EFI stub: WARNING: Decompression failed: XZ-compressed data is corrupt"
  --wait-for "EFI stub: ERROR: Failed to decompress kernel"
  --wait-for "EFI stub: ERROR: efi_stub_entry() failed!"
  ${uefi_fixtures}/corrupt-payload.efi)
set(missing_initrd_row --timeout 240 ${NO_FIRMWARE_EXCEPTION}
  --append "initrd=\\no-such-file.img"
  --wait-for "EFI stub: ERROR: Failed to open file: no-such-file.img"
  --wait-for "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e"
  ${UEFI_TINY})
set(back_in_shell --wait-for "UEFI Interactive Shell")
set(back_in_boot_manager --wait-for "BdsDxe: No bootable option or device was found.")
uefi_boot_test(boot_uefi_corrupt_payload --firmware ovmf64 ${corrupt_payload_row} ${back_in_shell})
uefi_boot_test(boot_uefi_missing_initrd_file --firmware ovmf64 ${missing_initrd_row} ${back_in_shell})
uefi_boot_test(boot_uefi_corrupt_payload_strict_nx ${STRICT_NX_OVMF64} ${corrupt_payload_row}
  ${back_in_boot_manager})
uefi_boot_test(boot_uefi_missing_initrd_file_strict_nx ${STRICT_NX_OVMF64} ${missing_initrd_row}
  ${back_in_boot_manager})
