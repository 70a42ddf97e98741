#include "base/heap.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace orvane::heap {

namespace {

struct Span {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;  // past the end
};

// Whether the object's code was relocated in place (written at load, then made read-only again):
// its pages are the process's own, not the file's, and letting go of them would undo that.
bool relocates_code(const dl_phdr_info& info) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info.dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) continue;
        for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) return true;
    }
    return false;
}

// Lets go of the whole pages of the object's read-only segments that no writable part shares:
// a segment's first and last pages may hold the edge of a neighbour, and the part made
// read-only after relocation (RELRO) was written.
int let_go_of_object(dl_phdr_info* info, std::size_t, void* total) {
    // The kernel's own code page (the vDSO) has no file behind it.
    if (const auto vdso = ::getauxval(AT_SYSINFO_EHDR); vdso != 0) {
        const auto* ehdr = reinterpret_cast<const ElfW(Ehdr)*>(vdso);
        if (reinterpret_cast<std::uintptr_t>(info->dlpi_phdr) == vdso + ehdr->e_phoff) return 0;
    }
    if (relocates_code(*info)) return 0;
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto down = [page](std::uintptr_t a) { return a & ~(page - 1); };
    auto up = [page](std::uintptr_t a) { return (a + page - 1) & ~(page - 1); };
    // Pages a writable part reaches, whole.
    Span kept[16];
    int n_kept = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const bool writable = (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0) || ph.p_type == PT_GNU_RELRO;
        if (!writable || ph.p_memsz == 0) continue;
        // An object with more writable parts than this is not one a linker makes: left alone.
        if (n_kept == static_cast<int>(std::size(kept))) return 0;
        const std::uintptr_t at = info->dlpi_addr + ph.p_vaddr;
        kept[n_kept++] = {down(at), up(at + ph.p_memsz)};
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
        const std::uintptr_t at = info->dlpi_addr + ph.p_vaddr;
        // Only what the file holds: past it the kernel fills zeros into memory of the process's own.
        Span span{up(at), down(at + ph.p_filesz)};
        for (int k = 0; k < n_kept; ++k) {
            if (kept[k].to <= span.from || kept[k].from >= span.to) continue;
            // A writable part at one end of the segment cuts it there (it cannot sit in the
            // middle of a segment the linker made read-only); elsewhere nothing is let go.
            if (kept[k].from <= span.from) span.from = std::min(span.to, kept[k].to);
            else if (kept[k].to >= span.to) span.to = kept[k].from;
            else span.to = span.from;
        }
        if (span.to <= span.from) continue;
        if (::madvise(reinterpret_cast<void*>(span.from), span.to - span.from, MADV_DONTNEED) == 0)
            *static_cast<std::size_t*>(total) += span.to - span.from;
    }
    return 0;
}

}  // namespace

void limit_arenas() { ::mallopt(M_ARENA_MAX, 2); }

std::size_t let_go_of_loaded_pages() {
    std::size_t total = 0;
    // The loader's lock is held meanwhile: no library is loaded, relocated or unloaded under us.
    ::dl_iterate_phdr(let_go_of_object, &total);
    return total;
}

GiveBack::GiveBack(Memory memory, std::size_t step) : memory_(std::move(memory)), step_(step) {}

GiveBack::GiveBack()
    : GiveBack(Memory{.free_bytes = [] { return static_cast<std::size_t>(::mallinfo2().fordblks); },
                      .trim = [] { ::malloc_trim(0); },
                      .loaded_pages = [] { let_go_of_loaded_pages(); }}) {}

bool GiveBack::operator()() {
    const bool first = !looked_;
    looked_ = true;
    const std::size_t free = memory_.free_bytes();
    // Free memory taken up again counts from its lowest point, so that only fresh growth trims.
    if (free < last_) last_ = free;
    const bool trims = free - last_ >= step_;
    if (trims) {
        memory_.trim();
        last_ = free;
    }
    if ((first || trims) && memory_.loaded_pages) memory_.loaded_pages();
    return trims;
}

}  // namespace orvane::heap
