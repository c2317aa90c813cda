// Where the update worker's failures are caught and logged.
#include "vtbootstrap/WorkerEdge.h"

#include "vtutil/Logging.h"

#include <Poco/Exception.h>

#include <exception>

namespace vt { namespace bootstrap {

WorkerEdge::WorkerEdge(Poco::Runnable& work, vt::updater::UpdaterListener& listener):
    work(work),
    listener(listener)
{
}

void WorkerEdge::run()
{
    try
    {
        work.run();
        return;
    }
    catch (const Poco::Exception& e)
    {
        reportFailure(e.displayText());
    }
    catch (const std::exception& e)
    {
        reportFailure(e.what());
    }
    catch (...)
    {
        reportFailure("unknown exception");
    }
}

void WorkerEdge::reportFailure(const std::string& reason)
{
    try
    {
        poco_error_f1(vt::util::getLogger(), "Update thread failed: %s", reason);
        listener.onError(0);
    }
    catch (...)
    {
        // Nothing may leave the thread; the controller's wait still ends it.
    }
}

} }
