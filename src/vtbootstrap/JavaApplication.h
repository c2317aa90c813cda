#pragma once

#include "vtbootstrap/Application.h"
#include "vtbootstrap/JavaInstallation.h"

#include <Poco/SharedPtr.h>

#include <string>

namespace vt { namespace bootstrap {

/// The product's launcher: a jar started with a working Java runtime, or,
/// when none is found, a dialog that tells the user to install Java.
class JavaApplication : public Application
{
public:
    /// jarPath and the runtime start empty.
    explicit JavaApplication(const std::string& name);
    ~JavaApplication() override;

    /// Starts "<java> -jar <jarPath>" in the product directory, or shows the
    /// "No Java found!" dialog and returns when the user has closed it.
    void run() override;

    /// The runtime, looked up once; empty when there is none.
    virtual Poco::SharedPtr<JavaInstallation> getJava();
    /// A runtime shipped with the product; this product ships none.
    virtual bool findBundledJava();
    /// A runtime under $JAVA_HOME, else "java" on the search path.
    virtual bool findSystemJava();

    /// Whether "<command> -version" ends with exit code 0.
    static bool checkJava(const std::string& command);

    /// Full path of the jar to run.
    std::string jarPath;

private:
    Poco::SharedPtr<JavaInstallation> java;
};

} }
