// PNG's five row filters on 8-bit RGB rows and the choice of one per row:
// the filter whose residual bytes, read as signed, have the smallest sum of
// magnitudes (the usual adaptive rule; small residuals deflate best); and
// their undoing on rows of any pixel size, for the reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cinhost {

enum class PngFilter : uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };
constexpr int kPngFilterCount = 5;

// Room for the five candidate rows of filterRowAdaptive.
constexpr size_t pngFilterScratchBytes(size_t rowBytes) { return kPngFilterCount * rowBytes; }

// Filters one row of 3-byte pixels, rowBytes long, against the row above it
// (all zeros above the top row) with the filter that suits it best: out gets
// the filter type byte and then rowBytes residuals. scratch holds
// pngFilterScratchBytes(rowBytes). Vector code where the processor has it;
// the choice and the bytes are those of filterRowReference.
void filterRowAdaptive(const uint8_t *row, const uint8_t *above, size_t rowBytes, uint8_t *out, uint8_t *scratch);

// The same, one byte at a time, written straight from the filters'
// definitions: the reference that the vector code is tested against.
void filterRowReference(const uint8_t *row, const uint8_t *above, size_t rowBytes, uint8_t *out);

// Undoes a row's filter: out gets the row's rowBytes bytes from its
// residuals (in) and the row above, already undone (above: zeros above the
// top row). pixelBytes is the size of a whole pixel, 1 to 8 (1 for pixels
// smaller than a byte). out may be in itself, or lie before it in the same
// buffer (each byte is written after the residuals up to it are read), but
// not overlap above. Vector code where the processor has it; the bytes are
// those of unfilterRowReference.
void unfilterRow(PngFilter filter, const uint8_t *in, const uint8_t *above, uint8_t *out, size_t rowBytes,
                 size_t pixelBytes);

// The same, one byte at a time, straight from the filters' definitions.
void unfilterRowReference(PngFilter filter, const uint8_t *in, const uint8_t *above, uint8_t *out, size_t rowBytes,
                          size_t pixelBytes);

} // namespace cinhost
