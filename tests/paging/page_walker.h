// An independent reader of x86-64 page-table trees, written from the
// processor manual's description of 4-level and 5-level paging: a PML5 (5-level
// only), PML4, PDPT and PD hierarchy, with PS = 1 in a PDPT entry for a 1 GiB
// page and in a PD entry for a 2 MiB page, and PTs below PD entries with PS = 0.
// Table pages are host memory: the address in an entry is a host pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace walker {

constexpr uint64_t kPresent = 1ull << 0;
constexpr uint64_t kPageSize = 1ull << 7;
constexpr uint64_t kAddressBits = 0x000ffffffffff000ull;  // bits 51:12

struct leaf {
    uint64_t virt;       // canonical virtual address of the page
    uint64_t size;       // 4 KiB, 2 MiB or 1 GiB
    uint64_t entry;      // the leaf entry as written
    uint64_t phys() const { return entry & kAddressBits & ~(size - 1); }
};

// One table entry passed through on the way to a leaf.
struct step {
    int level;  // 5, 4, 3 or 2 (the level of the table holding the entry)
    uint64_t entry;
};

struct translation {
    leaf page;
    std::vector<step> path;
    uint64_t phys;  // the translated address
};

struct tree {
    uint64_t top;      // host address of the top-level table
    int levels;        // 4 or 5
    uint64_t address_bits = kAddressBits;  // entry bits naming the next table

    const uint64_t* table(uint64_t entry) const {
        return reinterpret_cast<const uint64_t*>(entry & address_bits);
    }

    uint64_t canonical(uint64_t va) const {
        int top_bit = levels == 5 ? 56 : 47;
        if (va & (1ull << top_bit)) va |= ~0ull << top_bit;
        return va;
    }

    std::optional<translation> translate(uint64_t va) const {
        translation t{};
        const uint64_t* table_ptr = reinterpret_cast<const uint64_t*>(top);
        for (int level = levels; level >= 1; --level) {
            int shift = 12 + 9 * (level - 1);
            uint64_t entry = table_ptr[(va >> shift) & 511];
            if (!(entry & kPresent)) return std::nullopt;
            bool is_leaf = level == 1 || ((level == 2 || level == 3) && (entry & kPageSize));
            if (is_leaf) {
                uint64_t size = 1ull << shift;
                t.page = leaf{canonical(va & ~(size - 1)), size, entry};
                t.phys = t.page.phys() | (va & (size - 1));
                return t;
            }
            t.path.push_back({level, entry});
            table_ptr = table(entry);
        }
        return std::nullopt;
    }

    // Every present leaf of the tree, in address order.
    std::vector<leaf> leaves() const {
        std::vector<leaf> out;
        collect(reinterpret_cast<const uint64_t*>(top), levels, 0, out);
        return out;
    }

    // Every table page below the top (each counted once per entry naming it).
    std::vector<uint64_t> table_pages() const {
        std::vector<uint64_t> out;
        collect_tables(reinterpret_cast<const uint64_t*>(top), levels, out);
        return out;
    }

private:
    void collect(const uint64_t* table_ptr, int level, uint64_t base, std::vector<leaf>& out) const {
        int shift = 12 + 9 * (level - 1);
        for (uint64_t i = 0; i < 512; ++i) {
            uint64_t entry = table_ptr[i];
            if (!(entry & kPresent)) continue;
            uint64_t va = base | (i << shift);
            if (level == 1 || ((level == 2 || level == 3) && (entry & kPageSize))) {
                out.push_back(leaf{canonical(va), 1ull << shift, entry});
            } else {
                collect(table(entry), level - 1, va, out);
            }
        }
    }

    void collect_tables(const uint64_t* table_ptr, int level, std::vector<uint64_t>& out) const {
        if (level == 1) return;
        for (int i = 0; i < 512; ++i) {
            uint64_t entry = table_ptr[i];
            if (!(entry & kPresent)) continue;
            if ((level == 2 || level == 3) && (entry & kPageSize)) continue;
            out.push_back(entry & address_bits);
            collect_tables(table(entry), level - 1, out);
        }
    }
};

}  // namespace walker
