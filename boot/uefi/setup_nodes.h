// The boot record's setup-node list as the UEFI stub extends it.
#pragma once

#include "boot/core/boot_record.h"

// Links node (its next set to 0) after the last node of the list, or as the
// head of an empty one; *link (when given) becomes the address of the u64
// that now names it. A list from a loader that does not end within
// SETUP_NODE_WALK_LIMIT nodes is left alone: false.
bool append_setup_node(boot_record* record, setup_node* node, u64* link = nullptr);
