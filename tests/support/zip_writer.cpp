// Test-only ZIP writer; see zip_writer.h.
#include "support/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace ipaprobe {

namespace testing_zip {
namespace {

// Writes the low byte first and drops all bits above 16, so 0x0304 becomes the bytes 04 03. The
// wider writers build on this order: put32 of 0x04034b50 gives 50 4B 03 04, which starts with
// "PK".
void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFFu);
  put32(out, v >> 32);
}

// Serves both as the ZIP64 marker for "see the wide value instead" and as the mask that keeps a
// value's low 32 bits.
constexpr std::uint32_t kAllOnes32 = 0xFFFFFFFFu;

}  // namespace

std::string deflate_raw(std::string_view data, int level) {
  z_stream stream{};
  // Negative window bits make zlib write a bare deflate stream without its own header and
  // checksum, which is the form a ZIP entry holds.
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The output has room for the worst case, so a single call with Z_FINISH must reach the end of
  // the stream; any other status is thrown as an error below, after the stream is freed.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0),
                                          reinterpret_cast<const Bytef*>(data.data()),
                                          static_cast<uInt>(data.size())));
}

// Returns four bytes such that crc32_of(data + suffix) equals wanted, whatever data holds.
std::string crc32_forcing_suffix(std::string_view data, std::uint32_t wanted) {
  // Appending four bytes B to a CRC register F has the effect of appending four zero bytes to
  // F ^ B, and appending zero bytes can be undone step by step: each table entry has its own
  // top byte, which names the entry that the step used.
  std::uint32_t table[256];
  // Inverts the table by top byte: given the top byte of an entry, it yields that entry's index.
  std::uint8_t entry_with_top[256];
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
    entry_with_top[c >> 24] = static_cast<std::uint8_t>(n);
  }
  // CRC-32 inverts its register at the end, so this undoes the inversion to get the register that
  // must be reached.
  std::uint32_t reg = wanted ^ 0xFFFFFFFFu;
  for (int step = 0; step < 4; ++step) {
    const std::uint8_t k = entry_with_top[reg >> 24];
    // A forward step over a zero byte shifts the register right by eight and XORs in the entry
    // chosen by the old low byte k. This removes the entry, shifts back and puts k in place again.
    reg = ((reg ^ table[k]) << 8) | k;
  }
  const std::uint32_t before = crc32_of(data) ^ 0xFFFFFFFFu;
  std::string suffix;
  // Low byte first, because the CRC takes in each byte at the low end of its register.
  put32(suffix, reg ^ before);
  return suffix;
}

// Builds a raw deflate stream that expands to output_bytes zero bytes. It needs at least 1,
// because the first zero is written unconditionally. For 520 it writes one literal, two copies of
// 258 and three more literals. Each copy costs 13 bits, so about 159 bytes come out for each byte
// of input.
std::string deflate_bomb(std::uint64_t output_bytes) {
  std::string out;
  std::uint64_t pending = 0;
  int pending_bits = 0;
  auto bits = [&](std::uint32_t value, int count) {
    pending |= std::uint64_t{value} << pending_bits;
    pending_bits += count;
    // Sends whole bytes from the low end, leaving fewer than eight bits pending for the next call.
    for (; pending_bits >= 8; pending_bits -= 8, pending >>= 8) {
      out.push_back(static_cast<char>(pending & 0xFF));
    }
  };
  auto code = [&](std::uint32_t value, int length) {  // Huffman codes go most significant first
    std::uint32_t reversed = 0;
    // Since bits() sends the lowest bit first, the code is mirrored: 0xC5, or 11000101, goes in as
    // 10100011.
    for (int i = 0; i < length; ++i) reversed = (reversed << 1) | ((value >> i) & 1);
    bits(reversed, length);
  };
  bits(1, 1);     // final block
  bits(1, 2);     // fixed Huffman codes
  code(0x30, 8);  // literal 0
  // One literal is already out, because a copy at distance 1 needs a byte before it to repeat.
  std::uint64_t left = output_bytes - 1;
  for (; left >= 258; left -= 258) {
    code(0xC5, 8);  // length 258
    code(0x00, 5);  // distance 1
  }
  for (; left > 0; --left) code(0x30, 8);
  code(0x00, 7);  // end of block
  // Seven zero bits complete a partly filled byte, and add no byte if none was pending.
  bits(0, 7);     // flush to a byte boundary
  return out;
}

// Lays out local records, directory, optional ZIP64 end record and locator, end record, comment
// and trailing bytes. Overrides in the specs change only the fields written, not the bytes around
// them, so a test can make one field disagree with the rest.
std::string build_archive(const ArchiveSpec& layout) {
  std::string body;  // everything after the prefix
  std::string directory;
  std::string cut_record;  // local record of the entry whose descriptor the file's end cuts
  std::optional<std::size_t> cut_offset_field;  // where the directory holds its offset
  const std::uint64_t base =
      layout.base_offset + (layout.adjust_offsets_for_prefix ? layout.prefix.size() : 0);

  for (const EntrySpec& e : layout.entries) {
    // Ready-made compressed bytes win over data; otherwise only method 8 is deflated, and any
    // other method stores data as it is.
    const std::string payload =
        e.compressed ? *e.compressed : (e.method == 8 ? deflate_raw(e.data) : e.data);
    const std::uint32_t true_crc = crc32_of(e.data);
    // A cut entry's record is kept aside and added after the end record, so that the file stops
    // inside its descriptor. The offset computed next is provisional for such an entry.
    std::string& local = e.truncate_descriptor ? cut_record : body;
    const std::uint64_t local_offset = base + body.size();
    std::uint16_t flags = e.flags;
    if (e.descriptor != EntrySpec::Descriptor::kNone) flags |= 0x0008;

    // With ten bytes of data and a declared_size of 5, the headers say 5 while the payload and
    // true_crc still cover all ten.
    const std::uint64_t declared = e.declared_size.value_or(e.data.size());
    const std::uint64_t compressed = e.compressed_size.value_or(payload.size());
    const std::uint64_t offset = e.local_header_offset.value_or(local_offset);
    const std::uint32_t crc = e.crc32.value_or(true_crc);

    // Local header.
    const std::string& local_name = e.local_name ? *e.local_name : e.name;
    put32(local, e.bad_local_signature ? 0x04034b51u : 0x04034b50u);
    put16(local, e.zip64 ? 45 : 20);
    put16(local, flags);
    put16(local, e.method);
    put32(local, 0);  // time and date
    const bool descriptor = e.descriptor != EntrySpec::Descriptor::kNone;
    // With a descriptor the local header holds zeros, and the CRC and sizes follow the payload.
    put32(local, descriptor ? 0 : crc);
    put32(local, descriptor ? 0 : (e.zip64 ? kAllOnes32 : compressed));
    put32(local, descriptor ? 0 : (e.zip64 ? kAllOnes32 : declared));
    put16(local, local_name.size());
    put16(local, e.local_extra.size());
    local += local_name;
    local += e.local_extra;
    local += payload;

    if (descriptor) {
      std::string d;
      // The descriptor takes 12 bytes unsigned, 16 signed, and 24 with the signature and 64-bit
      // sizes.
      if (e.descriptor != EntrySpec::Descriptor::kUnsigned) put32(d, 0x08074b50u);
      put32(d, e.descriptor_crc32.value_or(true_crc));
      if (e.descriptor == EntrySpec::Descriptor::kZip64Signed) {
        put64(d, compressed);
        put64(d, declared);
      } else {
        put32(d, compressed);
        put32(d, declared);
      }
      if (e.truncate_descriptor) d.resize(d.size() - 1);
      local += d;
    }

    // Central-directory record.
    std::string extra;
    // zip64_missing_field alone is enough to write the all-ones markers, but it keeps the extra
    // field that should explain them out of the record.
    const bool wide = e.zip64 || e.zip64_missing_field;
    // zip64_fields is a bit set: 1 for the uncompressed size, 2 for the compressed size, 4 for the
    // offset. A value of 5 widens the first and last, giving 16 bytes of values.
    const bool wide_declared = wide && (e.zip64_fields & 1) != 0;
    const bool wide_compressed = wide && (e.zip64_fields & 2) != 0;
    const bool wide_offset = wide && (e.zip64_fields & 4) != 0;
    if (e.zip64 && !e.zip64_missing_field) {
      std::string values;
      // The format fixes this order and has no tag per value, so a reader tells the values apart
      // only by which 32-bit fields hold the marker.
      if (wide_declared) put64(values, declared);
      if (wide_compressed) put64(values, compressed);
      if (wide_offset) put64(values, offset);
      put16(extra, 0x0001);
      put16(extra, values.size());
      extra += values;
    }
    extra += e.central_extra;
    put32(directory, 0x02014b50u);
    put16(directory, 0x031E);  // made by Unix, 3.0
    put16(directory, wide ? 45 : 20);
    put16(directory, flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, wide_compressed ? kAllOnes32 : compressed);
    put32(directory, wide_declared ? kAllOnes32 : declared);
    put16(directory, e.name.size());
    put16(directory, extra.size());
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    // Notes where the offset field starts, just before it is written, so it can be filled in at
    // the end. An offset the caller chose is left alone.
    if (e.truncate_descriptor && !e.local_header_offset) cut_offset_field = directory.size();
    put32(directory, wide_offset ? kAllOnes32 : offset);
    directory += e.name;
    directory += extra;
  }

  const std::uint64_t directory_offset = layout.directory_offset.value_or(base + body.size());
  const std::uint64_t directory_size = layout.directory_size.value_or(directory.size());
  const std::uint64_t count = layout.entry_count.value_or(layout.entries.size());
  // The noted field position counts from the directory's start, which must be kept because body
  // goes on growing.
  const std::size_t directory_start = body.size();
  body += directory;

  if (layout.zip64_end) {
    const std::uint64_t zip64_offset = base + body.size();
    put32(body, layout.zip64_end_bad_signature ? 0x06064b51u : 0x06064b50u);
    // Counts the bytes after this size field: two of 2, two of 4 and four of 8 make 44.
    put64(body, 44);
    put16(body, 45);
    put16(body, 45);
    put32(body, 0);
    put32(body, 0);
    put64(body, count);
    put64(body, count);
    put64(body, directory_size);
    put64(body, directory_offset);
    put32(body, 0x07064b50u);  // locator
    put32(body, 0);
    put64(body, layout.zip64_end_offset.value_or(zip64_offset));
    put32(body, 1);
  }

  put32(body, 0x06054b50u);
  put16(body, 0);
  put16(body, 0);
  // All-ones values send a reader to the ZIP64 record. Without one, the count keeps its low 16
  // bits, so 65537 would be written as 1.
  put16(body, layout.zip64_end ? 0xFFFF : count & 0xFFFF);
  put16(body, layout.zip64_end ? 0xFFFF : count & 0xFFFF);
  put32(body, layout.zip64_end ? kAllOnes32 : directory_size);
  put32(body, layout.zip64_end ? kAllOnes32 : directory_offset);
  put16(body, layout.comment_length.value_or(static_cast<std::uint16_t>(layout.comment.size())));
  // The trailing bytes come after the comment and are not part of its default length.
  body += layout.comment;
  body += layout.trailing;
  // Only now is the cut record's start known. The field must be patched before the record is
  // appended, while body.size() still equals that start.
  if (cut_offset_field) {
    std::string offset;
    put32(offset, base + body.size());
    body.replace(directory_start + *cut_offset_field, 4, offset);
  }
  body += cut_record;
  return layout.prefix + body;
}

// Entries keep the order of files, and a repeated name gives a repeated entry.
std::string simple_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  ArchiveSpec layout;
  for (const auto& [name, data] : files) {
    EntrySpec e;
    e.name = name;
    e.data = data;
    layout.entries.push_back(e);
  }
  return build_archive(layout);
}

namespace {

// The CRC-32 of bytes zero bytes, by doubling: the CRC-32 of two stretches joined comes from
// theirs and the second one's length.
std::uint32_t crc32_of_zeros(std::uint64_t bytes) {
  uLong result = 0;                                   // of the zeros taken so far
  uLong power = crc32_of(std::string_view("\0", 1));  // of 2^k zeros
  // Walks the bits of bytes from the lowest. For 5, binary 101, it joins runs of 1 and 4 zeros and
  // skips the run of 2, so even gigabytes take a few dozen steps.
  for (std::uint64_t length = 1; bytes != 0; bytes >>= 1, length <<= 1) {
    if ((bytes & 1) != 0) result = crc32_combine64(result, power, static_cast<z_off64_t>(length));
    power = crc32_combine64(power, power, static_cast<z_off64_t>(length));
  }
  return static_cast<std::uint32_t>(result);
}

}  // namespace

void SparseFile::put(std::uint64_t offset, std::string_view bytes) {
  // Bytes that begin where the last region ends extend it; anything else starts a new region, and
  // the space between stays a gap that reads as zeros.
  if (!regions.empty() && regions.back().offset + regions.back().bytes.size() == offset) {
    regions.back().bytes += bytes;
  } else {
    regions.push_back({offset, std::string(bytes)});
  }
  size = std::max(size, offset + bytes.size());
}

void SparseFile::read(std::uint64_t offset, char* out, std::size_t length) const {
  // Checking offset first keeps size - offset from wrapping below zero.
  if (offset > size || length > size - offset) throw std::out_of_range("read beyond the file");
  std::fill(out, out + length, '\0');
  const std::uint64_t end = offset + length;
  for (const Region& region : regions) {
    // Copies only the overlap. For a region of 10 bytes at 100, a read of 10 bytes at 95 takes 100
    // to 105 and puts them at out + 5. Where regions overlap, the later one wins.
    const std::uint64_t from = std::max(offset, region.offset);
    const std::uint64_t to = std::min(end, region.offset + region.bytes.size());
    if (from < to) {
      std::copy_n(region.bytes.data() + (from - region.offset), to - from, out + (from - offset));
    }
  }
}

std::string SparseFile::bytes_at(std::uint64_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  read(offset, bytes.data(), length);
  return bytes;
}

// Seeking past the end leaves the gaps unwritten, and they read back as zeros. The inner block
// closes the stream, so its data is flushed before resize_file sets the final length.
void SparseFile::write_to(const std::string& path) const {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Region& region : regions) {
      out.seekp(static_cast<std::streamoff>(region.offset));
      out.write(region.bytes.data(), static_cast<std::streamsize>(region.bytes.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  std::filesystem::resize_file(path, size);
}

WrappedEntrySpec wrapped_entry(std::string name, std::string data, std::uint16_t method) {
  WrappedEntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// Only a count above zero selects the gap of zeros in build_wrapped_archive; with 0 the entry is
// handled like any other, by its data and method.
WrappedEntrySpec zero_entry(std::string name, std::uint64_t bytes) {
  WrappedEntrySpec e;
  e.name = std::move(name);
  e.zero_bytes = bytes;
  return e;
}

// Writes no ZIP64 records: sizes and offsets past 32 bits wrap, so an entry of 2^32 + 5 bytes is
// recorded as 5. The true positions are returned in local_header_offsets and directory_offset.
WrappedArchive build_wrapped_archive(const std::vector<WrappedEntrySpec>& entries) {
  WrappedArchive archive;
  SparseFile& file = archive.file;
  std::string directory;
  std::uint64_t at = 0;  // where the next local header goes
  for (const WrappedEntrySpec& e : entries) {
    const bool zeros = e.zero_bytes > 0;
    const std::uint16_t method = zeros ? 0 : e.method;
    const std::string payload = zeros || method == 0 ? e.data : deflate_raw(e.data);
    const std::uint64_t size = zeros ? e.zero_bytes : e.data.size();
    const std::uint64_t compressed = zeros ? e.zero_bytes : payload.size();
    const std::uint32_t crc = zeros ? crc32_of_zeros(e.zero_bytes) : crc32_of(e.data);
    const std::uint16_t flags = e.descriptor ? 0x0008 : 0;
    archive.local_header_offsets.push_back(at);

    std::string local;
    put32(local, 0x04034b50u);
    put16(local, 20);
    put16(local, flags);
    put16(local, method);
    put32(local, 0);  // time and date
    put32(local, e.descriptor ? 0 : crc);
    put32(local, e.descriptor ? 0 : compressed & kAllOnes32);
    put32(local, e.descriptor ? 0 : size & kAllOnes32);
    put16(local, e.name.size());
    put16(local, 0);
    local += e.name;
    local += payload;
    file.put(at, local);
    // The zeros are never stored: at moves past them, and the next put starts a new region beyond
    // the gap.
    at += local.size() + (zeros ? e.zero_bytes : 0);
    if (e.descriptor) {
      std::string d;
      put32(d, 0x08074b50u);
      put32(d, crc);
      put32(d, compressed & kAllOnes32);
      put32(d, size & kAllOnes32);
      file.put(at, d);
      at += d.size();
    }

    put32(directory, 0x02014b50u);
    put16(directory, 0x031E);
    put16(directory, 20);
    put16(directory, flags);
    put16(directory, method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, compressed & kAllOnes32);
    put32(directory, size & kAllOnes32);
    put16(directory, e.name.size());
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    // Only the low 32 bits go in, so two entries 4 GiB apart would show the same offset.
    put32(directory, archive.local_header_offsets.back() & kAllOnes32);
    directory += e.name;
  }
  archive.directory_offset = at;
  std::string end;
  put32(end, 0x06054b50u);
  put16(end, 0);
  put16(end, 0);
  // The count wraps too, at 65536 entries.
  put16(end, entries.size() & 0xFFFF);
  put16(end, entries.size() & 0xFFFF);
  put32(end, directory.size());
  put32(end, at & kAllOnes32);
  put16(end, 0);
  file.put(at, directory + end);
  return archive;
}

}  // namespace testing_zip

}  // namespace ipaprobe
