/*
 * Makes a small certificate authority by running the openssl command, and hands out the paths of
 * the PEM files it produced. The first call of instance() does all the work in the constructor:
 * the folder, the authority's own key and certificate, then three server certificates signed with
 * them, and last the environment variable. Each certificate passes through files named after it in
 * that one folder, so the names must differ. The accessors merely build paths and run nothing.
 */
#include "support/TestAuthority.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

namespace vt { namespace test {

namespace {

std::string inFolder(const std::string& folder, const std::string& name)
{
    return Poco::Path(Poco::Path::forDirectory(folder), name).toString();
}

/// Runs openssl with the arguments; throws with its output when it fails.
void openssl(const std::vector<std::string>& args)
{
    // One pipe takes both output and error text, so that the exception can carry openssl's own
    // message.
    Poco::Pipe outPipe;
    Poco::ProcessHandle process = Poco::Process::launch("openssl", args, nullptr, &outPipe, &outPipe);
    Poco::PipeInputStream out(outPipe);
    std::string output;
    // Reads to the end before waiting: were wait() called first, openssl could block on a full
    // pipe and not exit.
    Poco::StreamCopier::copyToString(out, output);
    const int status = process.wait();
    if (status != 0) throw Poco::RuntimeException("openssl " + args.front() + " failed", output);
}

void writeText(const std::string& path, const std::string& text)
{
    Poco::FileOutputStream out(path);
    out << text;
}

/// A key, a signing request and the server extensions for the subjectAltName,
/// as <name>.key, <name>.csr and <name>.ext in folder.
void makeRequest(const std::string& folder, const std::string& name, const std::string& altNames)
{
    writeText(inFolder(folder, name + ".ext"), "subjectAltName=" + altNames +
                                                   "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment"
                                                   "\nextendedKeyUsage=serverAuth\n");
    // -nodes leaves the key unencrypted, so no pass phrase is asked for.
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             inFolder(folder, name + ".key"), "-out", inFolder(folder, name + ".csr"), "-subj", "/CN=" + name});
}

/// A key and a certificate for the subjectAltName, signed by the authority in
/// folder, valid from now on.
void makeSignedCertificate(const std::string& folder, const std::string& name, const std::string& altNames)
{
    makeRequest(folder, name, altNames);
    // -CAcreateserial makes the serial number file that signing needs when there is none yet.
    openssl({"x509", "-req", "-in", inFolder(folder, name + ".csr"), "-CA", inFolder(folder, "ca.pem"), "-CAkey",
             inFolder(folder, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", inFolder(folder, name + ".ext"),
             "-out", inFolder(folder, name + ".pem")});
}

/// The same for a certificate that expired years ago: "openssl ca" is the
/// command that takes a start and an end date.
void makeExpiredCertificate(const std::string& folder, const std::string& name, const std::string& altNames)
{
    makeRequest(folder, name, altNames);
    const std::string config = inFolder(folder, name + ".cnf");
    // Keeps the database, the serial file and the issued copies in the test's own folder; the
    // policy asks for nothing but a common name, which makeRequest sets through -subj.
    writeText(config, "[ca]\ndefault_ca=test\n[test]\ndatabase=" + inFolder(folder, "index.txt") +
                          "\nnew_certs_dir=" + folder + "\nserial=" + inFolder(folder, "ca.serial") +
                          "\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n");
    // openssl ca wants its database to exist; an empty one means that nothing was issued before.
    writeText(inFolder(folder, "index.txt"), "");
    writeText(inFolder(folder, "ca.serial"), "1000\n");
    openssl({"ca", "-batch", "-config", config, "-cert", inFolder(folder, "ca.pem"), "-keyfile",
             inFolder(folder, "ca.key"), "-in", inFolder(folder, name + ".csr"), "-startdate", "20200101000000Z",
             "-enddate", "20200102000000Z", "-extfile", inFolder(folder, name + ".ext"), "-notext", "-out",
             inFolder(folder, name + ".pem")});
}
}

TestAuthority& TestAuthority::instance()
{
    // A local static is made once even when threads meet here; if the constructor throws, the next
    // call tries again.
    static TestAuthority authority;
    return authority;
}

TestAuthority::TestAuthority():
    folder(Poco::TemporaryFile::tempName())
{
    Poco::File(folder).createDirectories();
    // Registered before openssl runs, so that the folder goes at exit even when a later step
    // throws.
    Poco::TemporaryFile::registerForDeletion(folder);

    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             inFolder(folder, "ca.key"), "-out", inFolder(folder, "ca.pem"), "-days", "2", "-subj",
             "/CN=Vantorel Test Authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    // These need ca.pem and ca.key from the command above.
    makeSignedCertificate(folder, "server", "IP:127.0.0.1,DNS:localhost");
    makeSignedCertificate(folder, "other", "DNS:other.invalid");
    makeExpiredCertificate(folder, "expired", "IP:127.0.0.1,DNS:localhost");

    // Set last, so that it names a file that exists; OpenSSL takes its default CA file from this
    // variable.
    Poco::Environment::set("SSL_CERT_FILE", authorityCertificate());
}

std::string TestAuthority::authorityCertificate() const { return inFolder(folder, "ca.pem"); }
std::string TestAuthority::serverCertificate() const { return inFolder(folder, "server.pem"); }
std::string TestAuthority::serverKey() const { return inFolder(folder, "server.key"); }
std::string TestAuthority::otherHostCertificate() const { return inFolder(folder, "other.pem"); }
std::string TestAuthority::otherHostKey() const { return inFolder(folder, "other.key"); }
std::string TestAuthority::expiredCertificate() const { return inFolder(folder, "expired.pem"); }
std::string TestAuthority::expiredKey() const { return inFolder(folder, "expired.key"); }

} }
