// The boot stub's CPU data and its feature questions (see cpu_features.h).
#include "boot/core/cpu.h"
#include "boot/core/cpu_features.h"

// Filled by the first cpu_feature_present call or an explicit probe. It is kept in initialised
// data so that a probe made before the image copies itself still counts afterwards.
cpu_data stub_cpu_data BOOT_PRESERVED = {};

void probe_cpu_features() { probe_cpu_data(&stub_cpu_data); }

void ensure_cpu_features()
{
    if (stub_cpu_data.cpu_features_probed == 0) {
        probe_cpu_features();
    }
}

void run_cpuid(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx)
{
    const cpuid_regs r = raw_cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

bool cpu_feature_present(u32 feature)
{
    ensure_cpu_features();
    return cpu_data_has_feature(stub_cpu_data, feature);
}
