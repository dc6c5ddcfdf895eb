// The zlib stream of a PNG's image data: the picture's rows filtered, cut
// into slices of whole rows that are compressed at once on several threads,
// and joined into the one stream that a PNG holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "cinhost/images/Image.h"
#include "cinhost/images/ImageFiles.h"

namespace cinhost {

// Takes the next piece of the stream, in order, with the number of the
// picture's rows that are in the stream once it is written; false stops the
// work. Called on the calling thread only.
using StreamPieceSink = std::function<bool(const uint8_t *bytes, size_t size, size_t rowsDone)>;

// The slice size when the options leave it open: large enough that a
// slice's restart costs nothing measurable, small enough that a 2K frame
// makes work for every processor.
constexpr size_t kDefaultSliceBytes = 256 * 1024;

// Writes the whole zlib stream of the image's rows through put. The bytes
// depend on the picture, the compression and the slice size, never on the
// number of threads. False when put stopped it; throws std::bad_alloc, or a
// std::runtime_error should zlib refuse its own calls. peakWaitingBytes,
// where given, gets the most bytes of finished slices that waited for put
// at any one time.
bool deflatePicture(const Image &image, const PngWriteOptions &options, const StreamPieceSink &put,
                    size_t *peakWaitingBytes = nullptr);

} // namespace cinhost
