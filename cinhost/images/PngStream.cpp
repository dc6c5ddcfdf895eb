// The zlib stream of a PNG's rows, compressed in slices on several threads.
//
// Each slice is a run of whole rows, filtered (the row above a slice's first
// row is the picture's own, so filtering needs nothing from another slice)
// and deflated on its own, without the history of the slices before it.
// Every slice but the last ends with an empty stored block on a byte
// boundary, as a sync flush leaves it, and the last with the final block;
// one after another they are one deflate stream. The stream's Adler-32 is
// the slices' checksums combined in order.
//
// On film grain, the hard case, filtered residuals are close to noise:
// matches are rare and short, and cost more than the literals they replace,
// so the default looks back no farther than two bytes. Where a slice has
// long runs of one byte (flat areas), zlib's run-length strategy codes it,
// taking every run; elsewhere ISA-L's fastest coder with a two-byte window,
// where the build has it (four times zlib's speed, and a little smaller:
// longer blocks, fewer code tables), unless short runs cost more there than
// their bytes would, else Huffman codes alone (PngHuffman.h, several times
// zlib's Huffman-only speed, and a little smaller). On grain that is faster
// and smaller than any matching deflate level.
#include "cinhost/images/PngStream.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#if defined(CINHOST_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif
#include <zlib.h>

#if defined(CINHOST_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cinhost/images/PngFilter.h"
#include "cinhost/images/PngHuffman.h"

namespace cinhost {
namespace {

// The ways a slice may be compressed (each compression choice tries one or
// more of them on every slice and keeps the shortest): zlib's stored blocks,
// Huffman codes alone (PngHuffman.h), zlib's run-length strategy (Huffman
// codes and runs of one byte), ISA-L's fastest coder with a window of two bytes (Huffman
// codes and the runs it finds; it makes nothing in a build without ISA-L),
// the one of the last three that the slice's runs favour (methodByRuns),
// and libdeflate's slowest, near-optimal parse (in a build without
// libdeflate, the Windows one, zlib's hardest level matches instead).
enum class Method { Stored, HuffmanOnly, RunLength, NarrowWindow, ChosenByRuns, Exhaustive };

struct Recipe {
    bool filtered;  // rows filtered by filterRowAdaptive, else left as they are
    std::vector<Method> methods;
    uint8_t headerLevel;  // FLEVEL bits of the zlib header: how hard it tried
};

Recipe recipeOf(PngCompression compression)
{
    switch (compression) {
    case PngCompression::Fast: return {false, {Method::Stored}, 0};
    case PngCompression::Small:
        return {true, {Method::HuffmanOnly, Method::NarrowWindow, Method::RunLength, Method::Exhaustive}, 3};
    case PngCompression::Default: break;
    }
    return {true, {Method::ChosenByRuns}, 1};
}

constexpr int kExhaustiveLevel = 12;
#if defined(CINHOST_HAVE_ISAL)
// ISA-L's level 1 codes each block with codes of its own; its largest
// buffer makes the blocks long (two to a default slice of grain). A wider
// window finds matches among grain, which cost more than their literals.
constexpr int kNarrowWindowLevel = 1;
constexpr size_t kNarrowWindowBufferBytes = ISAL_DEF_LVL1_EXTRA_LARGE;
constexpr uint16_t kNarrowWindowBits = 1;
// The bounds of runsSaving between which the narrow window codes a slice
// (on the pictures measured it was the shortest there, and no longer than
// the zlib method chosen before it came): zlib's runs above a thousandth of
// the slice's bits (the few runs of noise, or of grain mapped by a log
// curve, save less, and the narrow window finds them too; black bars a
// hundredth of the width save more), Huffman codes alone where runs
// would cost more than a three-hundredth (posterized grain: the narrow
// window takes every run it finds, and came out a tenth of a per cent
// longer).
constexpr double kRunsCostBelow = -0.003;
#endif
constexpr double kRunsPayAbove = 0.001;
// zlib's largest blocks: fewer code tables between the literals.
constexpr int kZlibMemoryLevel = 9;

#if defined(__SSE2__)
// No run of four equal bytes starts at any of bytes[0, 16) (reads 19).
bool noLongRunStarts(const uint8_t *bytes)
{
    const __m128i v0 = _mm_loadu_si128((const __m128i *)bytes), v1 = _mm_loadu_si128((const __m128i *)(bytes + 1));
    const __m128i v2 = _mm_loadu_si128((const __m128i *)(bytes + 2)), v3 = _mm_loadu_si128((const __m128i *)(bytes + 3));
    const __m128i equal = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v0, v1), _mm_cmpeq_epi8(v1, v2)), _mm_cmpeq_epi8(v2, v3));
    return _mm_movemask_epi8(equal) == 0;
}
#endif

// What coding runs as matches saves on these bytes, as a share of their
// 8 bits each: positive where zlib's run-length strategy codes them shorter
// than Huffman codes alone. It turns each run of R >= 4 equal bytes into a
// literal and matches of R - 1 bytes (258 at most each), a match costing
// about 12 bits, against R - 1 literals of about max(1, -log2 p) bits each,
// p the byte's share of the slice (from every eighth byte). Short runs
// among grain cost more as matches than as literals; long runs over flat
// areas save nearly all their bits.
double runsSaving(const uint8_t *bytes, size_t size)
{
    constexpr double kMatchBits = 12;
    constexpr size_t kSampleStep = 8;
    size_t counts[256] = {};
    for (size_t i = 0; i < size; i += kSampleStep) ++counts[bytes[i]];
    const double sampled = (double)((size + kSampleStep - 1) / kSampleStep) + 256;
    double literalBits[256];
    for (int v = 0; v < 256; ++v) literalBits[v] = std::max(1.0, std::log2(sampled / (double)(counts[v] + 1)));
    double saving = 0;
    for (size_t i = 0; i < size;) {
#if defined(__SSE2__)
        // Among grain almost every stretch has none; a run that passes
        // through the stretch's end without starting in it is shorter
        // than four, and so is its part counted from there.
        if (i + 19 <= size && noLongRunStarts(bytes + i)) {
            i += 16;
            continue;
        }
#endif
        size_t end = i + 1;
        while (end < size && bytes[end] == bytes[i]) ++end;
        if (end - i >= 4) {
            const size_t copied = end - i - 1;
            saving += (double)copied * literalBits[bytes[i]] - kMatchBits * (double)((copied + 257) / 258);
        }
        i = end;
    }
    return saving / (8 * (double)size);
}

// zlib's runs where they pay, else Huffman codes: the narrow window's
// where the build has it and the slice suits it, else zlib's alone.
Method methodByRuns(const uint8_t *bytes, size_t size)
{
    const double saving = runsSaving(bytes, size);
#if defined(CINHOST_HAVE_ISAL)
    return saving > kRunsPayAbove    ? Method::RunLength
           : saving < kRunsCostBelow ? Method::HuffmanOnly
                                     : Method::NarrowWindow;
#else
    // Without the narrow window, zlib's runs only where they save a
    // thousandth of the bits at least: the few runs of grain through the
    // printing-density curve (its clipped blacks) save less than that, and
    // zlib codes their literals at a quarter of Huffman codes alone's speed.
    return saving > kRunsPayAbove ? Method::RunLength : Method::HuffmanOnly;
#endif
}

// The Adler-32 of a slice's filtered bytes: libdeflate's, several times
// zlib's speed, where the build has it.
uint32_t adler32Of(const uint8_t *bytes, size_t size)
{
#if defined(CINHOST_HAVE_LIBDEFLATE)
    return libdeflate_adler32(1, bytes, size);
#else
    return (uint32_t)adler32_z(1, bytes, size);
#endif
}

// The deflate stream of one slice, the bytes of a zlib stream's header and
// trailer kept free around it where the slice needs them.
struct Slice {
    size_t firstRow = 0, rows = 0;
    std::vector<uint8_t> stream;
    uint32_t adler = 1;
    size_t filteredBytes = 0;
    bool ready = false;
};

#if defined(CINHOST_HAVE_LIBDEFLATE)
// Makes a complete raw deflate stream (bytes [begin, end)) continue: its
// last block loses the final mark, and an empty stored block brings its end
// to a byte boundary, as a sync flush does. zlib's inflate, which stops at
// each block's end when asked, finds where the last block starts. False,
// with nothing changed, when the stream is not what it should be.
bool makeContinuable(z_stream &inflater, std::vector<uint8_t> &scratch, std::vector<uint8_t> &stream, size_t begin,
                     size_t &end)
{
    if (inflateReset(&inflater) != Z_OK) return false;
    inflater.next_in = stream.data() + begin;
    inflater.avail_in = (uInt)(end - begin);
    uint64_t lastHeader = 0;  // bit offset of the block being decoded
    int unusedBits = -1;
    for (;;) {
        inflater.next_out = scratch.data();
        inflater.avail_out = (uInt)scratch.size();
        if (inflate(&inflater, Z_BLOCK) != Z_OK) break;
        if (inflater.data_type & 128) {
            if (inflater.data_type & 64) {
                unusedBits = inflater.data_type & 7;
                break;
            }
            lastHeader = 8 * (uint64_t)inflater.total_in - (unsigned)(inflater.data_type & 7);
        } else if (inflater.avail_in == 0 && inflater.avail_out != 0) {
            break;  // cut short
        }
    }
    if (unusedBits < 0 || inflater.total_in != end - begin) return false;
    stream[begin + lastHeader / 8] &= (uint8_t) ~(1u << (lastHeader % 8));
    // The stored block's three header bits: in the padding if it has room.
    stream[end - 1] &= (uint8_t)(0xFFu >> unusedBits);
    if (unusedBits < 3) stream[end++] = 0;
    for (uint8_t byte : {0x00, 0x00, 0xFF, 0xFF}) stream[end++] = byte;
    return true;
}
#endif

// The compressors' states, each released with its holder.
struct Deflater {
    z_stream stream{};
    bool ready = false;
    ~Deflater()
    {
        if (ready) deflateEnd(&stream);
    }
};
#if defined(CINHOST_HAVE_LIBDEFLATE)
struct Inflater {
    z_stream stream{};
    bool ready = false;
    ~Inflater()
    {
        if (ready) inflateEnd(&stream);
    }
};
struct LibdeflateFree {
    void operator()(libdeflate_compressor *compressor) const { libdeflate_free_compressor(compressor); }
};
#endif
#if defined(CINHOST_HAVE_ISAL)
#if defined(__x86_64__)
// ISA-L's vector code returns with the upper halves of the AVX registers
// still in use, and until they are cleared every SSE instruction after it
// (the row filters, runsSaving) runs at half speed. Only processors with AVX
// have them, and the instruction that clears them.
__attribute__((target("avx"))) void clearUpperHalves()
{
    _mm256_zeroupper();
}
#endif

// ISA-L's state holds its own buffers (some 80 KiB) and needs no release.
// Neither it nor the level buffer is cleared here: ISA-L sets up what it
// uses, and a small slice touches only a few pages of the buffer.
struct NarrowWindowCoder {
    isal_zstream stream;
    std::unique_ptr<uint8_t[]> levelBuffer = std::make_unique_for_overwrite<uint8_t[]>(kNarrowWindowBufferBytes);
};
#endif

// One thread's tools: its buffers and compressors, used slice after slice.
class SliceCompressor {
public:
    SliceCompressor(const Image &image, size_t rowsPerSlice, const Recipe &recipe)
        : image_(image), recipe_(recipe), rowBytes_(image.rowBytes()), filtered_(rowsPerSlice * (rowBytes_ + 1))
    {
        if (recipe_.filtered) {
            scratch_.resize(pngFilterScratchBytes(rowBytes_));
            zeroRow_.resize(rowBytes_);
        }
    }
    SliceCompressor(const SliceCompressor &) = delete;
    SliceCompressor &operator=(const SliceCompressor &) = delete;

    // Filters and compresses the slice; the first keeps two bytes free for
    // the zlib header, the last four for the checksum.
    void compress(Slice &slice, bool first, bool last)
    {
        const size_t lineBytes = rowBytes_ + 1, size = slice.rows * lineBytes;
        for (size_t k = 0; k < slice.rows; ++k) {
            const size_t y = slice.firstRow + k;
            uint8_t *line = filtered_.data() + k * lineBytes;
            if (recipe_.filtered) {
                filterRowAdaptive(image_.row(y), y > 0 ? image_.row(y - 1) : zeroRow_.data(), rowBytes_, line,
                                  scratch_.data());
            } else {
                line[0] = (uint8_t)PngFilter::None;
                std::memcpy(line + 1, image_.row(y), rowBytes_);
            }
        }
        slice.filteredBytes = size;
        slice.adler = adler32Of(filtered_.data(), size);
        const size_t head = first ? 2 : 0, tail = last ? 4 : 0;
        bool kept = false;
        for (Method method : recipe_.methods) {
            if (method == Method::ChosenByRuns) method = methodByRuns(filtered_.data(), size);
            const bool made = method == Method::Exhaustive     ? exhaustive(size, head, last)
                              : method == Method::NarrowWindow ? narrowWindow(size, head, last)
                              : method == Method::HuffmanOnly  ? huffmanOnly(size, head, last)
                                                               : zlibStream(method, size, head, last);
            if (made && (!kept || candidate_.size() < slice.stream.size())) {
                // A copy of the exact size: the candidate's room, the
                // bound, is kept for the next slice.
                slice.stream.clear();
                slice.stream.reserve(candidate_.size() + tail);
                slice.stream.insert(slice.stream.end(), candidate_.begin(), candidate_.end());
                kept = true;
            }
        }
        // zlib refuses only a misuse of its calls.
        if (!kept) throw std::runtime_error("the compressor refused a slice");
        slice.stream.resize(slice.stream.size() + tail);
    }

private:
    // candidate_ = head free bytes, then the slice in Huffman codes alone
    // (PngHuffman.h).
    bool huffmanOnly(size_t size, size_t head, bool last)
    {
        candidate_.resize(head + huffmanOnlyBound(size));
        candidate_.resize(head + huffmanOnlyDeflate(filtered_.data(), size, last, candidate_.data() + head));
        return true;
    }

    // candidate_ = head free bytes, then the slice through zlib (its
    // default strategy for Exhaustive).
    bool zlibStream(Method method, size_t size, size_t head, bool last)
    {
        const int level = method == Method::Stored ? 0 : 9;
        const int strategy = method == Method::RunLength ? Z_RLE : Z_DEFAULT_STRATEGY;
        // Each compressor is made when a slice first needs it.
        if (!zlib_.ready) {
            if (deflateInit2(&zlib_.stream, 9, Z_DEFLATED, -15, kZlibMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::bad_alloc();
            zlib_.ready = true;
        }
        z_stream &zlib = zlib_.stream;
        if (deflateReset(&zlib) != Z_OK || deflateParams(&zlib, level, strategy) != Z_OK) return false;
        // The bound holds for one call with Z_FINISH; a sync flush adds an
        // empty stored block.
        candidate_.resize(head + deflateBound(&zlib, (uLong)size) + 16);
        zlib.next_in = filtered_.data();
        zlib.next_out = candidate_.data() + head;
        zlib.avail_out = (uInt)(candidate_.size() - head);
        size_t left = size;
        int result = Z_OK;
        do {
            const size_t step = std::min<size_t>(left, 1u << 30);
            zlib.avail_in = (uInt)step;
            left -= step;
            result = deflate(&zlib, left > 0 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH);
        } while (left > 0 && result == Z_OK);
        if (result != (last ? Z_STREAM_END : Z_OK) || zlib.avail_in != 0) return false;
        candidate_.resize(candidate_.size() - zlib.avail_out);
        return true;
    }

    // candidate_ = head free bytes, then the slice through libdeflate, or
    // where the build has none through zlib's matching at its hardest.
    bool exhaustive(size_t size, size_t head, bool last)
    {
#if !defined(CINHOST_HAVE_LIBDEFLATE)
        return zlibStream(Method::Exhaustive, size, head, last);
#else
        if (!libdeflate_) {
            libdeflate_.reset(libdeflate_alloc_compressor(kExhaustiveLevel));
            if (!libdeflate_ || inflateInit2(&inflater_.stream, -15) != Z_OK) throw std::bad_alloc();
            inflater_.ready = true;
            inflated_.resize(64 * 1024);
        }
        // Five bytes more for the empty stored block of makeContinuable.
        candidate_.resize(head + libdeflate_deflate_compress_bound(libdeflate_.get(), size) + 5);
        const size_t written = libdeflate_deflate_compress(libdeflate_.get(), filtered_.data(), size,
                                                           candidate_.data() + head, candidate_.size() - head - 5);
        if (written == 0) return false;
        size_t end = head + written;
        if (!last && !makeContinuable(inflater_.stream, inflated_, candidate_, head, end)) return false;
        candidate_.resize(end);
        return true;
#endif
    }

    // candidate_ = head free bytes, then the slice through ISA-L: one call
    // for the whole slice, which ends on a byte boundary after an empty
    // stored block when more follow, or with the final block. ISA-L falls
    // back to stored blocks when coding would make the slice larger. A
    // slice too large for one call, rare as it is, goes to zlib.
    bool narrowWindow(size_t size, size_t head, bool last)
    {
#if defined(CINHOST_HAVE_ISAL)
        if (size > UINT32_MAX / 2) return huffmanOnly(size, head, last);
        if (!narrow_) narrow_ = std::make_unique_for_overwrite<NarrowWindowCoder>();
        // Room for stored blocks of the whole slice, with their headers.
        candidate_.resize(head + size + 5 * (size / 65535 + 2) + ISAL_DEF_MAX_HDR_SIZE);
        isal_zstream &stream = narrow_->stream;
        isal_deflate_stateless_init(&stream);
        stream.level = kNarrowWindowLevel;
        stream.level_buf = narrow_->levelBuffer.get();
        stream.level_buf_size = (uint32_t)kNarrowWindowBufferBytes;
        stream.hist_bits = kNarrowWindowBits;
        stream.flush = last ? NO_FLUSH : FULL_FLUSH;
        stream.end_of_stream = last ? 1 : 0;
        stream.next_in = filtered_.data();
        stream.avail_in = (uint32_t)size;
        stream.next_out = candidate_.data() + head;
        stream.avail_out = (uint32_t)(candidate_.size() - head);
        const int result = isal_deflate_stateless(&stream);
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx")) clearUpperHalves();
#endif
        if (result != COMP_OK || stream.avail_in != 0) return false;
        candidate_.resize(candidate_.size() - stream.avail_out);
        return true;
#else
        (void)size, (void)head, (void)last;
        return false;
#endif
    }

    const Image &image_;
    const Recipe &recipe_;
    size_t rowBytes_;
    std::vector<uint8_t> filtered_, scratch_, zeroRow_, candidate_;
    Deflater zlib_;
#if defined(CINHOST_HAVE_LIBDEFLATE)
    std::vector<uint8_t> inflated_;
    Inflater inflater_;
    std::unique_ptr<libdeflate_compressor, LibdeflateFree> libdeflate_;
#endif
#if defined(CINHOST_HAVE_ISAL)
    std::unique_ptr<NarrowWindowCoder> narrow_;
#endif
};

// Finished slices wait in memory for the writer, which takes them in
// order; past this many bytes of them no thread starts another slice. The
// coders outrun a writer to a file: on a 4K frame of noise nearly every
// slice waited (38 MB), and a picture may be forty times as large. The
// limit made no difference to a 4K frame's time that could be measured.
constexpr size_t kWaitingBytesLimit = size_t(16) << 20;

// The slices of a picture and the threads that compress them: any thread
// takes the next slice not yet taken, unless too many finished ones wait;
// the calling thread also writes the finished ones out in order.
class SliceWork {
public:
    SliceWork(const Image &image, const PngWriteOptions &options) : image_(image), recipe_(recipeOf(options.compression))
    {
        const size_t lineBytes = image.rowBytes() + 1;
        const size_t sliceBytes = options.sliceBytes ? options.sliceBytes : kDefaultSliceBytes;
        rowsPerSlice_ = std::max<size_t>(1, std::min<size_t>(sliceBytes / lineBytes, image.height));
        const size_t count = std::max<size_t>(1, (image.height + rowsPerSlice_ - 1) / rowsPerSlice_);
        slices_.resize(count);
        for (size_t i = 0; i < count; ++i) {
            slices_[i].firstRow = i * rowsPerSlice_;
            slices_[i].rows = std::min<size_t>(rowsPerSlice_, image.height - slices_[i].firstRow);
        }
        threads_ = std::max(1u, (unsigned)std::min<size_t>(options.threads, count));
    }

    ~SliceWork()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread &helper : helpers_) helper.join();
    }

    bool run(const StreamPieceSink &put)
    {
        SliceCompressor own(image_, rowsPerSlice_, recipe_);
        for (unsigned k = 1; k < threads_; ++k) {
            try {
                helpers_.emplace_back([this] { help(); });
            } catch (const std::system_error &) {
                break;  // fewer threads than asked for: the others do the work
            }
        }
        uint32_t adler = 1;
        for (size_t written = 0; written < slices_.size();) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (failure_) std::rethrow_exception(failure_);
            Slice &slice = slices_[written];
            if (slice.ready) {
                lock.unlock();
                const bool last = written + 1 == slices_.size();
                adler = (uint32_t)adler32_combine(adler, slice.adler, (z_off_t)slice.filteredBytes);
                if (written == 0) {
                    slice.stream[0] = 0x78;  // deflate with a 32 KiB window
                    slice.stream[1] = (uint8_t)(recipe_.headerLevel << 6);
                    slice.stream[1] = (uint8_t)(slice.stream[1] + 31 - (0x7800 + slice.stream[1]) % 31);
                }
                if (last)
                    for (int k = 0; k < 4; ++k) slice.stream[slice.stream.size() - 4 + k] = (uint8_t)(adler >> (24 - 8 * k));
                if (!put(slice.stream.data(), slice.stream.size(), slice.firstRow + slice.rows)) return false;
                const size_t size = slice.stream.size();
                std::vector<uint8_t>().swap(slice.stream);
                ++written;
                lock.lock();
                waitingBytes_ -= size;
                lock.unlock();
                changed_.notify_all();
            } else if (mayStart()) {
                const size_t i = next_++;
                lock.unlock();
                own.compress(slices_[i], i == 0, i + 1 == slices_.size());
                lock.lock();
                finished(i);
            } else {
                changed_.wait(lock);
            }
        }
        return true;
    }

    size_t peakWaitingBytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return peakWaitingBytes_;
    }

private:
    // Whether a thread may take the next slice, and the mark of a slice
    // done; under the lock. While the slice to be written next is not
    // taken, none after it is either, and nothing waits.
    bool mayStart() const { return next_ < slices_.size() && waitingBytes_ < kWaitingBytesLimit; }
    void finished(size_t i)
    {
        slices_[i].ready = true;
        waitingBytes_ += slices_[i].stream.size();
        peakWaitingBytes_ = std::max(peakWaitingBytes_, waitingBytes_);
    }

    // A helper thread's life: slices until none is left or the work stops.
    void help()
    {
        try {
            SliceCompressor own(image_, rowsPerSlice_, recipe_);
            for (;;) {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || failure_ || next_ == slices_.size() || mayStart(); });
                if (stopping_ || failure_ || next_ == slices_.size()) return;
                const size_t i = next_++;
                lock.unlock();
                own.compress(slices_[i], i == 0, i + 1 == slices_.size());
                lock.lock();
                finished(i);
                lock.unlock();
                changed_.notify_all();
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
            }
            changed_.notify_all();
        }
    }

    const Image &image_;
    const Recipe recipe_;
    size_t rowsPerSlice_ = 1;
    unsigned threads_ = 1;
    std::vector<Slice> slices_;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0;          // the next slice to take
    size_t waitingBytes_ = 0;  // of finished slices not yet written
    size_t peakWaitingBytes_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
};

} // namespace

bool deflatePicture(const Image &image, const PngWriteOptions &options, const StreamPieceSink &put,
                    size_t *peakWaitingBytes)
{
    SliceWork work(image, options);
    const bool whole = work.run(put);
    if (peakWaitingBytes) *peakWaitingBytes = work.peakWaitingBytes();
    return whole;
}

} // namespace cinhost
