# UEFI hand-over data on 64-bit OVMF, each row against the real device that
# provides it: a TPM (swtpm) whose PCR 9 the stand-in reads itself, a virtio
# RNG fed from a file, the standard VGA's graphics output with its modes and
# a screen dump, a PCIe root port with bus mastering on or off, and an
# option ROM behind a network card. (The Secure Boot state of both OVMF
# builds is checked by the UEFI rows.)
set(HANDOVER_ROW ${CMAKE_CURRENT_SOURCE_DIR}/handover-row.sh)
set(handover_fixtures ${CMAKE_CURRENT_BINARY_DIR}/handover)

# Fixtures: RNG bytes and a 64 KiB option ROM for the network card (vendor
# and device of QEMU's e1000, the card it is given to).
add_custom_command(OUTPUT ${handover_fixtures}/rng.bin ${handover_fixtures}/e1000-rom.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${handover_fixtures}
  COMMAND standin_filler_generator random 4096 ${handover_fixtures}/rng.bin
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/check_handover.py make-rom ${handover_fixtures}/e1000-rom.bin
          0x8086 0x100e 65536
  DEPENDS standin_filler_generator ${CMAKE_CURRENT_SOURCE_DIR}/check_handover.py
  COMMENT "UEFI hand-over fixtures")
add_custom_target(handover_fixture_files ALL DEPENDS ${handover_fixtures}/rng.bin ${handover_fixtures}/e1000-rom.bin)

# handover_row(NAME CHECK check-args... -- qemu-boot args...)
function(handover_row name)
  add_test(NAME ${name} COMMAND sh ${HANDOVER_ROW} ${QEMU_BOOT} ${CMAKE_CURRENT_BINARY_DIR}/${name}.log ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS boot TIMEOUT 300
    FIXTURES_REQUIRED "bootimage_built;uefi_boot_fixtures")
endfunction()

# Measurements: PCR 9, read by the stand-in through the TPM's registers,
# equals the replay of the handed-over event log and the SHA-256 extends of
# the load options and the initrd computed here.
handover_row(boot_uefi_tpm_pcr9 pcr9 ${SAMPLE_INITRD} -- --firmware ovmf64 --timeout 300 --tpm
  --initrd ${SAMPLE_INITRD} --append "console=ttyS0"
  --expect efi.event_log.version=2 --expect efi.event_log.final_events_size=0
  --expect efi.event_log.pcr9_events=2
  --expect "efi.event_log.pcr9.0.data=\"\\xed\\x22\;\\x8f\\x1a\\x00\\x00\\x00LOADED_IMAGE::LoadOptions\\x00\""
  --expect "efi.event_log.pcr9.1.data=\"\\xec\\x22\;\\x8f\\x0d\\x00\\x00\\x00Tesqa initrd\\x00\""
  ${UEFI_TINY})

# Random seed: the RNG protocol hands out the file's bytes from its start.
handover_row(boot_uefi_rng_seed seed ${handover_fixtures}/rng.bin 32 -- --firmware ovmf64 --timeout 240
  --rng-file ${handover_fixtures}/rng.bin
  --expect efi.seed_table.size=32 --expect tpm=none
  ${UEFI_TINY})

# Graphics output: the firmware's current mode, a mode by number, by
# resolution, the largest, and the list; the stand-in draws its bars in the
# described layout and the screen dump shows them.
handover_row(boot_uefi_gop_default screen ${handover_fixtures}/default.ppm 1280 800 --
  --firmware ovmf64 --timeout 240 --append "console=ttyS0 standin.wait_key"
  --screendump ${handover_fixtures}/default.ppm
  --expect record.screen.fb_geometry=1280x800x32 --expect record.screen.fb_line_bytes=5120
  --expect record.screen.fb_channels=r8@16,g8@8,b8@0,x8@24 --expect record.screen.fb_size=0x3e8000
  ${UEFI_TINY})
handover_row(boot_uefi_gop_mode7 screen ${handover_fixtures}/mode7.ppm 1024 768 --
  --firmware ovmf64 --timeout 240 --append "console=ttyS0 video=efifb:mode=7 standin.wait_key"
  --screendump ${handover_fixtures}/mode7.ppm
  --expect record.screen.fb_geometry=1024x768x32 --expect record.screen.fb_line_bytes=4096
  ${UEFI_TINY})
# 1024x768 is mode 7 of the list below; 2048x2048 has the largest area.
uefi_boot_test(boot_uefi_gop_resolution --firmware ovmf64 --timeout 240
  --append "console=ttyS0 video=efifb:1024x768" --expect record.screen.fb_geometry=1024x768x32 ${UEFI_TINY})
uefi_boot_test(boot_uefi_gop_auto --firmware ovmf64 --timeout 240
  --append "console=ttyS0 video=efifb:auto" --expect record.screen.fb_geometry=2048x2048x32 ${UEFI_TINY})
uefi_boot_test(boot_uefi_gop_list --firmware ovmf64 --timeout 240
  --append "console=ttyS0 video=efifb:list"
  --monitor-after "Press any key to continue" "sendkey ret"
  --expect-text "Available graphics modes are 0-29"
  --expect-text "Mode   0 * : Resolution 1280x800-bgr"
  --expect-text "Mode   7   : Resolution 1024x768-bgr"
  --expect-text "Mode  29   : Resolution 2560x1600-bgr"
  --expect record.screen.fb_geometry=1280x800x32
  ${UEFI_TINY})
# A mode number beyond 32 bits names no mode (cut to 32 bits it would be 7).
uefi_boot_test(boot_uefi_gop_mode_beyond_32_bits --firmware ovmf64 --timeout 240
  --append "console=ttyS0 video=efifb:mode=0x100000007"
  --expect-text "EFI stub: ERROR: Requested mode is invalid"
  --expect record.screen.fb_geometry=1280x800x32 ${UEFI_TINY})

# PCI: the root port keeps bus mastering unless efi=disable_early_pci_dma
# asks for it to stop; the network card's 64 KiB ROM arrives as a setup node
# byte for byte.
set(root_port_and_card --device pcie-root-port,id=handover_rp,chassis=1,addr=0x3
  --device e1000,bus=handover_rp,romfile=${handover_fixtures}/e1000-rom.bin)
handover_row(boot_uefi_pci_rom rom ${handover_fixtures}/e1000-rom.bin -- --firmware ovmf64 --timeout 240
  ${root_port_and_card} --append "console=ttyS0"
  --expect pci.bridge.00:03.0.bus_master=on ${UEFI_TINY})
uefi_boot_test(boot_uefi_pci_dma_quiesced --firmware ovmf64 --timeout 240
  ${root_port_and_card} --append "console=ttyS0 efi=disable_early_pci_dma"
  --expect pci.bridge.00:03.0.bus_master=off ${UEFI_TINY})
