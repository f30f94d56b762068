// A file's bytes for a copy that leaves holes: the stretches the source does
// not hold come as their lengths, not as zeros.
#pragma once

#include "SovantaCore/FileReader.h"

namespace sovanta::FileReader {

// Receives, in place of zeros, a stretch of length bytes that the source does
// not hold: known zeros (a hole or sparse run) when known, else unknown bytes
// that no allocation of the file places on the source (past the source's
// end, or past its extents, chain or runs). Returns false to stop the stream.
using Gap = std::function<bool(uint64_t length, bool known)>;

// As stream without a gap, but the holes, sparse units and unknown bytes that
// nothing places on the source go to gap, not to body: a hole in pieces of at
// most chunkSize, as the bytes read come, so that a caller can stop inside a
// long one; an unknown stretch whole. The unknown ones still count.
int64_t stream(const FileNode& node, DiskSource& source, int64_t chunkSize, std::optional<uint64_t> limit,
               const Body& body, const Gap& gap);

}  // namespace sovanta::FileReader
