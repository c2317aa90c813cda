#pragma once

#include <string>

namespace vt { namespace test {

/// A small drive: a tmpfs of the given size ("1m", "4m") mounted on an
/// existing folder while this object lives, so that what is written there
/// can fill it. Mounting needs root; mounted() tells whether it worked, and
/// a test that needs the drive skips without it.
class SmallDrive
{
public:
    SmallDrive(const std::string& folder, const std::string& size);
    ~SmallDrive();

    SmallDrive(const SmallDrive&) = delete;
    SmallDrive& operator=(const SmallDrive&) = delete;

    bool mounted() const { return isMounted; }
    /// Fills what is left of the drive with a file of its own. Throws Poco::Exception.
    void fill() const;

private:
    const std::string folder;
    bool isMounted;
};

} }
