#pragma once
// AsnPool: the storage of ASN.1 values (Asn nodes) and of their longer
// contents, in fixed-size blocks by size class instead of the general heap.
// Every thread keeps a cache of free blocks per class and takes from and
// gives to it without a lock; a cache that runs dry refills from, and one
// that grows too large hands back to, a shared reserve under a mutex, so a
// block freed on another thread than the one that took it simply moves
// there. A thread's cache goes back to the reserve when the thread ends.
// Blocks are carved from slabs that live as long as the process; sizes above
// kLargest, and every size in a build with AddressSanitizer, go to the
// general heap.

#include <cstddef>

class AsnPool {
public:
    static constexpr std::size_t kLargest = 2048;

    // A block of at least size bytes, aligned for any scalar; throws
    // std::bad_alloc as operator new does.
    static void* Take(std::size_t size);
    // Returns a block taken with the same size; null is ignored.
    static void Give(void* block, std::size_t size);
};
