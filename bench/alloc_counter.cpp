/*
 * Replaces the global operator new and delete so that heap use can be measured between two calls.
 * Throwing forms reach allocate through allocate_or_throw, nothrow forms call it directly, and the
 * delete forms end in release. While g_counting is set, allocate and release update shared atomic
 * totals, which start_counting clears and stop_counting reads, so the two are called as a pair
 * around the measured work.
 */
#include "alloc_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quorvane::bench {
namespace {

std::atomic<bool> g_counting{false};
// Signed, because freeing a block made before counting began can take it below zero.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_allocations{0};

void note_alloc(void* p) noexcept {
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size, std::size_t align) noexcept {
    // operator new must return a non-null pointer even for size 0, whereas malloc(0) may return
    // null and look like a failure.
    if (size == 0) size = 1;
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else if (posix_memalign(&p, align, size) != 0) {
        p = nullptr;
    }
    if (p != nullptr && g_counting.load(std::memory_order_relaxed)) note_alloc(p);
    return p;
}

// Tries again after each call of the new-handler, which may have freed memory; the handler can
// also leave the loop by throwing. With no handler set, failure becomes bad_alloc.
void* allocate_or_throw(std::size_t size, std::size_t align) {
    for (;;) {
        if (void* p = allocate(size, align)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    if (g_counting.load(std::memory_order_relaxed)) {
        // The size has to be read before free, after which p may no longer be queried.
        const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
        g_live.fetch_sub(bytes, std::memory_order_relaxed);
    }
    std::free(p);
}

}  // namespace

void start_counting() noexcept {
    g_live.store(0, std::memory_order_relaxed);
    g_peak.store(0, std::memory_order_relaxed);
    g_allocations.store(0, std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_seq_cst);
}

AllocStats stop_counting() noexcept {
    g_counting.store(false, std::memory_order_seq_cst);
    return AllocStats{g_peak.load(std::memory_order_relaxed),
                      g_allocations.load(std::memory_order_relaxed)};
}

}  // namespace quorvane::bench

using quorvane::bench::allocate;
using quorvane::bench::allocate_or_throw;
using quorvane::bench::release;

// Alignment 0 is below alignof(std::max_align_t), which selects malloc in allocate.
void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) {
    return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(align));
}

// The delete forms ignore their size and alignment arguments: release asks the allocator for the
// size, and free takes blocks from both malloc and posix_memalign.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
