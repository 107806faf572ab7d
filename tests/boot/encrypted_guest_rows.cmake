# Encrypted-guest rows through the test loader. QEMU under TCG offers no SEV,
# so every processor model it has must be detected as "not encrypted" at
# both entries and boot normally; among them the EPYC models and "max" answer
# leaf 0x8000001F (beyond their highest extended leaf) with a basic leaf whose
# bit 1 is set, which only the range check keeps from reading as SEV. A
# confidential-computing blob handed in by the loader, as the record's
# cc_blob_pointer or as a type-7 setup node, means nothing in such a guest:
# the field reaches the kernel cleared.
foreach(model qemu64 EPYC EPYC-Milan max)
  string(TOLOWER ${model} id)
  string(REPLACE "-" "_" id ${id})
  boot_loader_test(boot_not_encrypted_${id}_entry32 --entry 32 --cpu ${model} --timeout 90
    --loader-arg cc_blob=0x9000 --append "console=ttyS0"
    --expect record.cc_blob_pointer=0x0 ${BOOTIMAGE_TINY})
  boot_loader_test(boot_not_encrypted_${id}_entry64 --entry 64 --cpu ${model} --timeout 90
    --loader-arg cc_blob=0x9000 --loader-arg cc_blob_node=0x9000 --append "console=ttyS0"
    --expect record.cc_blob_pointer=0x0 ${BOOTIMAGE_TINY})
endforeach()

# An unaccepted-memory table left by the firmware: version 1 with every bit
# clear boots; pending units over the kernel's destination must be accepted,
# which only an SEV-SNP guest can do; a table of another version or with a
# unit of 0 is refused. Each refusal is its message and a halted processor,
# never a reset.
boot_loader_test(boot_unaccepted_table_clear --entry 64 --timeout 90
  --loader-arg unaccepted=1,0x200000,0x1000000,8,0 --append "earlyprintk=serial"
  --expect record.firmware.signature=\"EL64\" ${BOOTIMAGE_TINY})
boot_loader_failure_test(boot_unaccepted_table_pending "Cannot accept memory: unknown platform"
  --entry 64 --loader-arg unaccepted=1,0x200000,0x1000000,8,0xff --append "earlyprintk=serial"
  ${BOOTIMAGE_TINY})
boot_loader_failure_test(boot_unaccepted_table_version2 "Unknown version of unaccepted memory table"
  --entry 32 --loader-arg unaccepted=2,0x200000,0x1000000,8,0 --append "earlyprintk=serial"
  ${BOOTIMAGE_TINY})
boot_loader_failure_test(boot_unaccepted_table_unit0 "Invalid unit size in unaccepted memory table"
  --entry 64 --loader-arg unaccepted=1,0,0x1000000,8,0xff --append "earlyprintk=serial"
  ${BOOTIMAGE_TINY})
