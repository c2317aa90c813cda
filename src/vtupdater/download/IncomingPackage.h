#pragma once

#include "vtupdater/unpack/OnePassReader.h"
#include "vtutil/transport/DownloaderCallback.h"

#include <Poco/Types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace vt { namespace updater {

/// A package on its way from an update source onto the drive: the source
/// writes the bytes into output() as they arrive, and the engine stores,
/// digests and unpacks them in the same pass. A package whose first bytes
/// are already on the drive (received()) may be continued instead: the
/// source asks for the rest and writes it into rest().
class IncomingPackage
{
public:
    /// Called with the number of bytes dropped when the package starts over.
    using DroppedBytes = std::function<void(Poco::UInt64)>;

    /// package and progress must outlive the object. validatorFile is where
    /// the validator of the reply that wrote the first bytes is kept, for a
    /// later resume. dropped, when set, is told of bytes that a start from
    /// the first byte throws away.
    IncomingPackage(OnePassReader& package, vt::util::DownloaderCallback& progress,
                    const std::string& validatorFile = "", const DroppedBytes& dropped = DroppedBytes());

    /// The bytes of the package already in hand, kept from an earlier run
    /// or received in this one: a source that resumes asks for what follows.
    Poco::UInt64 received() const;
    /// The validator (an entity tag or a modification date, as the server
    /// sent it) of the reply that wrote the first bytes; empty when none is
    /// known, none when the file kept for it holds anything a header cannot
    /// carry (a damaged file: the kept bytes cannot be told to be that file's).
    std::optional<std::string> validator() const;

    /// The length of what the reply about to be read brings, before any of
    /// its bytes: the package's whole length for output(), what follows
    /// received() for rest(). A package that cannot fit on the drive (with
    /// what the drive keeps free) is refused with one warning giving the
    /// figures, and Poco::IOException is thrown: the source then reads
    /// nothing of it.
    void expectLength(Poco::UInt64 bytes);
    /// True once expectLength was told the reply's length.
    bool lengthKnown() const;
    /// True once the bytes of the length given have all been received.
    bool lengthReached() const;
    /// The most bytes that may still be written: up to the length given,
    /// the signed size, and, for a reply without a length, the drive's room
    /// as the bytes arrive. Asked before every chunk.
    Poco::UInt64 room() const;
    /// The reply had more than room() allowed: one warning with the figures.
    /// Past the length given it is cut there (the package's digest judges
    /// what came); past the signed size or the drive's room the package is
    /// refused (Poco::IOException thrown).
    void overran(const std::string& packageName);
    /// The source read the reply to its end: the whole length given, or,
    /// without one, up to the server's clean end of it.
    void replyEnded();
    /// The stream to write the whole package to, from its first byte. The
    /// first call creates (or truncates) the package file and drops any
    /// bytes received before; later calls give the same stream. Throws
    /// Poco::Exception when the file cannot be created.
    std::ostream& output();
    /// Like output(), for a reply carrying validator (may be empty), which is
    /// kept for a later resume. Every call starts the package over unless
    /// nothing has been received yet. Throws Poco::Exception.
    std::ostream& fromStart(const std::string& validator);
    /// The stream to append what follows received() to. Throws
    /// Poco::IllegalStateException when nothing has been received.
    std::ostream& rest();
    /// To be told the size of every chunk written. Its progress() may throw
    /// Poco::Exception to end the transfer (the drive was pulled).
    vt::util::DownloaderCallback& progress();

    /// The package's size as a signed descriptor gives it: a length or a
    /// transfer that takes the package beyond it (kept bytes included) is
    /// refused. A size of 0 or less sets no bound.
    void bindToSignedSize(Poco::Int64 signedSize);

    /// True when expectLength refused the package, or the transfer went past
    /// its signed size or the drive's room.
    bool refused() const;
    /// True when the latest reply was read to its end (replyEnded). Otherwise
    /// the transfer failed or was cut, and the bytes are worth keeping.
    bool complete() const;

private:
    /// Counts the bytes of a reply without a length against the drive's
    /// room, then passes each chunk on to the engine.
    class Arrivals : public vt::util::DownloaderCallback
    {
    public:
        Arrivals(IncomingPackage& owner): owner(owner) {}
        void progress(int count) override;

    private:
        IncomingPackage& owner;
    };

    void keepValidator(const std::string& validator);
    /// Refuses the package with one warning and throws Poco::IOException.
    [[noreturn]] void refuse(const std::string& problem);

    OnePassReader& package;
    vt::util::DownloaderCallback& chunks;
    Arrivals bound{*this};
    const std::string validatorFile;
    const DroppedBytes dropped;
    bool placed = false;
    bool wasRefused = false;
    bool lengthGiven = false;
    bool ended = false;
    /// Where the length given ends, in bytes of the package.
    Poco::UInt64 length = 0;
    /// 0: no bound.
    Poco::UInt64 signedSize = 0;
};

} }
