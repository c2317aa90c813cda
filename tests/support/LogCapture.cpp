/*
 * Swaps the logger's channel for one that keeps messages in memory, and answers questions about
 * them. Each query works on a copy taken under the channel's lock, so other threads can go on
 * logging meanwhile. Captures can be nested if they are destroyed in reverse order, since each
 * restores the channel and level it found.
 */
#include "support/LogCapture.h"

#include "vtutil/Logging.h"

#include <Poco/Mutex.h>

#include <algorithm>

namespace vt { namespace test {

class LogCapture::MemoryChannel: public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        messages.push_back(message);
    }

    std::vector<Poco::Message> snapshot() const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return messages;
    }

private:
    mutable Poco::FastMutex mutex;
    std::vector<Poco::Message> messages;
};

LogCapture::LogCapture():
    memory(new MemoryChannel),
    savedChannel(vt::util::getLogger().getChannel()),
    savedLevel(vt::util::getLogger().getLevel())
{
    vt::util::getLogger().setChannel(memory);
    // Lowered only once the memory channel is in place, so the extra trace messages do not reach
    // the usual channels. The destructor goes the other way round for the same reason.
    vt::util::getLogger().setLevel(Poco::Message::PRIO_TRACE);
}

LogCapture::~LogCapture()
{
    vt::util::getLogger().setLevel(savedLevel);
    vt::util::getLogger().setChannel(savedChannel);
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> result;
    for (const auto& message : memory->snapshot()) result.push_back(message.getText());
    return result;
}

bool LogCapture::has(Poco::Message::Priority priority, const std::string& text) const
{
    const auto messages = memory->snapshot();
    // The whole text has to match; for a beginning, pass texts() to anyStartsWith().
    return std::any_of(messages.begin(), messages.end(), [&](const Poco::Message& message) {
        return message.getPriority() == priority && message.getText() == text;
    });
}

std::size_t LogCapture::count(const std::string& text) const
{
    const auto all = texts();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
}

std::size_t countStartingWith(const std::vector<std::string>& texts, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
        // A text shorter than the prefix does not match, and an empty prefix matches every text.
        return text.compare(0, prefix.size(), prefix) == 0;
    }));
}

bool anyStartsWith(const std::vector<std::string>& texts, const std::string& prefix)
{
    return countStartingWith(texts, prefix) > 0;
}

} }
