// The stub's own GHCB page and the pointer that says whether it is in use.
#pragma once

#include "boot/encrypted_guest/ghcb.h"

// 4 KiB, 4 KiB-aligned, in the zero-fill area.
extern ghcb ghcb_page;
// &ghcb_page while the page is shared with the hypervisor, else null.
extern ghcb* active_ghcb;
