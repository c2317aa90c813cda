#include "support/XvfbDisplay.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <memory>

namespace vt { namespace test {

namespace {

/// Tells the programs a test starts which X server the test owns.
const char* const TEST_DISPLAY_VARIABLE = "VT_TEST_XVFB_DISPLAY";

/// The test process's Xvfb, stopped when the process exits.
class XvfbServer
{
public:
    XvfbServer()
    {
        // With -displayfd Xvfb picks a free display itself and writes its
        // number to that descriptor once it accepts connections.
        // -noreset: without it the server resets whenever its last client leaves, and
        // a program connecting just then is refused.
        const Poco::Process::Args args{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
        handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch("Xvfb", args, nullptr, &output, nullptr));
        // Without our copy of the write end, a failed start reads as the end of the pipe.
        output.close(Poco::Pipe::CLOSE_WRITE);
        Poco::PipeInputStream in(output);
        std::string number;
        std::getline(in, number);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        {
            stop();
            throw Poco::RuntimeException("Xvfb did not report a display", number);
        }
        name = ":" + number;
    }

    ~XvfbServer()
    {
        stop();
    }

    const std::string& display() const
    {
        return name;
    }

private:
    void stop()
    {
        if (!handle) return;
        try
        {
            // SIGINT lets Xvfb remove its lock file and socket.
            Poco::Process::requestTermination(handle->id());
            Poco::Process::wait(*handle);
        }
        catch (const Poco::Exception&)
        {
        }
        handle.reset();
    }

    // Kept open: Xvfb must not meet a closed standard output later.
    Poco::Pipe output;
    std::unique_ptr<Poco::ProcessHandle> handle;
    std::string name;
};

std::string startOrInheritDisplay()
{
    const std::string inherited = Poco::Environment::get(TEST_DISPLAY_VARIABLE, "");
    if (!inherited.empty())
    {
        Poco::Environment::set("DISPLAY", inherited);
        return inherited;
    }
    static XvfbServer server;
    Poco::Environment::set("DISPLAY", server.display());
    Poco::Environment::set(TEST_DISPLAY_VARIABLE, server.display());
    return server.display();
}

}

std::string ensureDisplay()
{
    static const std::string display = startOrInheritDisplay();
    return display;
}

} }
