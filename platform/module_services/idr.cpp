// Integer-id allocator. The table behind an idr exists only while ids are
// in use, so a module that removes all its ids leaves nothing behind.
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <set>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

using id_table = std::map<int, void*>;
// Guards only the set of tables, not the ids inside one. Calls that use the same idr at the same
// time must be serialised by the caller.
std::mutex tables_mutex;
std::set<id_table*> live_tables;

id_table* new_table() {
    auto* table = new id_table;
    std::lock_guard guard(tables_mutex);
    live_tables.insert(table);
    return table;
}

// The table leaves the set before it is freed, so reset_idr and idr_leaks cannot meet a pointer to
// a freed table.
void delete_table(id_table* table) {
    {
        std::lock_guard guard(tables_mutex);
        live_tables.erase(table);
    }
    delete table;
}

id_table* table_of(const idr* ids) { return static_cast<id_table*>(ids->table); }

}  // namespace

void reset_idr() {
    std::lock_guard guard(tables_mutex);
    for (id_table* table : live_tables) delete table;
    live_tables.clear();
}

std::string idr_leaks() {
    std::lock_guard guard(tables_mutex);
    size_t count = live_tables.size();
    return count ? std::to_string(count) + " id allocator(s) with ids still in use\n" : "";
}

}  // namespace kernel::detail

using namespace kernel;
using namespace kernel::detail;

extern "C" {

// The sleep check comes before the increment, because afterwards this processor counts as atomic
// and the check would object to the preload itself.
void idr_preload(gfp_t flags) {
    if (gfp_may_sleep(flags)) might_sleep("idr_preload");
    // The reserve belongs to this processor until idr_preload_end.
    ++this_cpu().preempt_depth;
}

void idr_preload_end(void) {
    cpu_state& cpu = this_cpu();
    if (cpu.preempt_depth <= 0) {
        report_violation("idr_preload_end without idr_preload");
        return;
    }
    --cpu.preempt_depth;
}

int idr_alloc(idr* ids, void* pointer, int start, int end, gfp_t flags) {
    if (gfp_may_sleep(flags)) might_sleep("idr_alloc");
    if (start < 0) return -EINVAL;
    // The limit is exclusive, and an end of 0 or less means no limit. It is a long because INT_MAX
    // + 1 does not fit in an int.
    long limit = end > 0 ? end : static_cast<long>(INT_MAX) + 1;
    if (start >= limit) return -ENOSPC;
    // Placed after the argument checks, so refused arguments do not count as calls, and before any
    // change, so an injected error leaves the idr as it was.
    if (int error = failure_point(fault_point::idr_alloc)) return error;
    id_table* table = table_of(ids);
    int id = start;
    if (table) {
        // Walks the run of used ids that begins at start and stops at the first gap. With 0, 1 and
        // 3 in use and start 0, id moves to 1, then 2, and 3 does not match, so 2 is given.
        for (auto it = table->lower_bound(start); it != table->end() && it->first == id; ++it) ++id;
    }
    if (id >= limit) return -ENOSPC;
    if (!table) {
        table = new_table();
        ids->table = table;
    }
    (*table)[id] = pointer;
    return id;
}

void* idr_remove(idr* ids, unsigned long id) {
    id_table* table = table_of(ids);
    // The range is checked before the cast to int, so a negative id converted to unsigned long
    // finds nothing.
    if (!table || id > INT_MAX) return nullptr;
    auto found = table->find(static_cast<int>(id));
    if (found == table->end()) return nullptr;
    void* pointer = found->second;
    table->erase(found);
    if (table->empty()) {
        delete_table(table);
        ids->table = nullptr;
    }
    return pointer;
}

// A null result means either an unused id or an id stored with a null pointer.
void* idr_find(const idr* ids, unsigned long id) {
    id_table* table = table_of(ids);
    if (!table || id > INT_MAX) return nullptr;
    auto found = table->find(static_cast<int>(id));
    return found == table->end() ? nullptr : found->second;
}

// Frees the table but not the objects its pointers refer to. With the table pointer null again, a
// later idr_alloc starts afresh.
void idr_destroy(idr* ids) {
    if (!ids->table) return;
    delete_table(table_of(ids));
    ids->table = nullptr;
}

}  // extern "C"
