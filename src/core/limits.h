// Every bound the tool puts on untrusted input, in one place, each with its reason.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipaprobe::limits {

// Largest declared uncompressed size, and largest content, accepted for an entry the tool reads.
// Real manifests are a few kilobytes; 4 MiB leaves room for any honest one.
inline constexpr std::uint64_t kEntryCap = 4 * 1024 * 1024;

// The end-of-central-directory record is 22 bytes and its comment at most 65,535 bytes, so it
// begins within this many bytes of the end of the file.
inline constexpr std::uint64_t kEndRecordSearch = 22 + 65535;

// The central directory is read through one buffer, reused record after record, so that a
// directory of any length costs the same memory; each read fills it. Its size is the caller's
// choice within these bounds. A process that makes many calls reuses the same memory every time
// and gains from few, large reads: each is a callback call, and for a file a system call. A
// process that makes one call pays a costly fault for each page it touches first (on a virtual
// machine, more than a read costs), so it takes a small buffer whose pages serve again for the
// entries read after it. A record longer than the buffer (46 bytes and up to three fields of
// 65,535 bytes) makes it grow once, to the long size.
inline constexpr std::size_t kDirectoryBufferBytes = 1024 * 1024;  // unless the caller says
// The same for a file or bytes in memory that the library reads itself, where a read costs
// no request: a buffer that stays in the processor's cache as the records are walked from it.
// Measured against 1 MiB (2026-12-19, a 15-core Xeon VM; the wide archive's 200,000 records):
// ipaprobe_probe_file 2.39 against 2.53 ms a call in bench/python_bench.py (probe() by path),
// ipaprobe_probe_memory_with_options 1.87 against 2.00 ms in a loop; the typical archive's
// 3,000 are the same either way (70 µs).
inline constexpr std::size_t kLocalDirectoryBufferBytes = 256 * 1024;
inline constexpr std::size_t kMinDirectoryBufferBytes = 4 * 1024;
inline constexpr std::size_t kMaxDirectoryBufferBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kLongRecordBufferBytes = 256 * 1024;
static_assert(kLongRecordBufferBytes >= 46 + 3 * 65535);

// The first look for the end record reads this much of the end of the file: most archives have
// no comment, and only when it misses is the whole stretch a comment can fill read.
inline constexpr std::uint64_t kEndRecordFirstLookBytes = 1024;

// Where an archive's 32-bit offsets wrapped and are recovered, the places an entry's local
// header may stand at are its recorded offset plus each multiple of 4 GiB below the directory,
// and each place costs a read. A source can claim any size, up to 2^32 such places; this many
// cover archives of up to 64 GiB, far larger than the apps that exceed 4 GiB, and bound an
// entry's search to that many small reads.
inline constexpr std::uint64_t kMaxWrappedCandidates = 16;

// Compressed input is taken from the file in windows of this size.
inline constexpr std::size_t kInflateWindowBytes = 64 * 1024;

// Arrays and dictionaries nested deeper than this end in a decoding failure. Real property
// lists nest fewer than a dozen levels. The readers and the rendering follow nesting through
// stacks on the heap, so the bound limits their work and memory, not the thread's stack.
inline constexpr int kMaxNestingDepth = 256;

// Work in a binary property list that repeats for each object covering the same bytes (reading
// a container's references, converting UTF-16, ranking a key) is charged by the byte, once per
// object. Objects that do not overlap charge at most the object area, and overlapping ones may
// charge this many times that area before the document is refused. So what is refused would
// cost more than twice the costliest document of its size whose objects do not overlap, and far
// more than any document a writer makes. At the entry cap the costliest plain document, an array
// of 4 million one-byte references, takes 0.1 s and 67 MiB to decode; two such arrays
// overlapping, just within the bound, 0.2 s and 130 MiB (bench/decode_bench). Twice, not more:
// callers that give each archive a memory budget should not need one far above the plain worst.
inline constexpr std::uint64_t kOverlapWorkFactor = 2;
// However small the document, it may charge this much, a millisecond's work: no document of
// 512 bytes or fewer can charge more, since each of its objects charges at most its size.
inline constexpr std::uint64_t kOverlapWorkFloorBytes = 256 * 1024;

// Largest rendered text of a store item id, also once quoted for the result document, where a
// byte may take six. Shared references in a binary property list can make a 4 MiB document
// render to an astronomical text; honest ids are a few digits.
inline constexpr std::size_t kRenderBudget = 64 * 1024 * 1024;

// Top-level manifest keys a caller may ask to keep besides the rules' own. Each top-level key
// of the manifest is looked up among those kept, at the cost of the logarithm of their number
// (and in a binary document converted only as far as the longest kept), and each kept value is
// built whole: the number bounds both. A caller shows a few values beside the five.
inline constexpr std::size_t kMaxExtraKeys = 64;

}  // namespace ipaprobe::limits
