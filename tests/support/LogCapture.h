#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <memory>
#include <string>
#include <vector>

namespace vt { namespace test {

/// Sends every message of the program's logger, at every level, to memory
/// instead of its usual channels while it lives; restores the logger's level
/// and channel when destroyed. Messages may come from any thread.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The texts of the messages so far, in order.
    std::vector<std::string> texts() const;
    /// True when a message of this priority had exactly this text.
    bool has(Poco::Message::Priority priority, const std::string& text) const;
    /// How many messages had exactly this text, at any priority.
    std::size_t count(const std::string& text) const;

private:
    class MemoryChannel;

    Poco::AutoPtr<MemoryChannel> memory;
    Poco::AutoPtr<Poco::Channel> savedChannel;
    int savedLevel;
};

/// How many of the texts begin with prefix.
std::size_t countStartingWith(const std::vector<std::string>& texts, const std::string& prefix);
/// True when one of the texts begins with prefix.
bool anyStartsWith(const std::vector<std::string>& texts, const std::string& prefix);

} }
