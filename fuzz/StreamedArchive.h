#pragma once

#include <cstddef>
#include <cstdint>

namespace vt { namespace fuzz {

/// Receives the bytes as the engine receives a package (the package's stream,
/// its digest, then the judgement of what was unpacked), written and handed
/// to the unpacking in blocks of blockSize bytes, and traps when a promise of
/// the streamed reader is broken: the digest is the input's, nothing lands
/// outside the unpack folder, nothing is unpacked beyond what deflate can
/// give, a refusal says why, and a package found sound holds exactly its
/// listed files with their digests and the sizes its directory declares.
/// Works in one scratch folder, made at the first call and emptied after each.
void receiveArchive(const std::uint8_t* data, std::size_t size, std::size_t blockSize);

} }
