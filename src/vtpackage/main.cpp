// vtpackage: turns a folder of product files into an update package and
// prints the package's line for the update descriptor; makes the maker's
// signing key and signs the descriptor.

#include "vtpackage/DescriptorSigning.h"
#include "vtpackage/PackageBuilder.h"
#include "vtpackage/ReleasePublisher.h"
#include "vtpackage/SigningKey.h"
#include "vtpackage/UpdateTreeCheck.h"
#include "vtutil/FileTools.h"
#include "vtutil/VersionNumber.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <iostream>
#include <string>
#include <vector>

namespace vt { namespace package {

namespace {

// Each command is one function that gets the whole argument list, checks its own options, and
// returns the process's exit code; main only picks which one runs. Wrong arguments end in
// usageError before any work starts. The work itself is done by the package classes, and a
// Poco::Exception they throw becomes one line on the standard error through failure. Results,
// including what a check finds, go to the standard output, while warnings of the other commands go
// to the standard error, so redirected output holds no warnings. The exit code is 0 for success, 1
// for failed work and this value for a wrong command line.
const int EXIT_USAGE = 2;

// The text is kept by hand beside the parsers below: an option added to or removed from a command
// must be changed here as well. The stream is a parameter because requested help is regular
// output, while usageError prints only a pointer to --help.
void printUsage(std::ostream& out)
{
    out << "Usage: vtpackage <folder> <output.zip> --check-file <path> [--target-dir <dir>] [--note <text>] "
           "[--critical]\n"
           "       vtpackage keygen <private key file> <public key file>\n"
           "       vtpackage sign <private key file> <descriptor>\n"
           "       vtpackage publish <release file> <output folder> --server <https address> [--key <private key file>]\n"
           "       vtpackage check <https address> [--public-key <value or file>] [--sample]\n"
           "                       [--previous <folder>]\n"
           "       vtpackage --help | --version\n"
           "\n"
           "Packs every file and folder below <folder> into the zip archive <output.zip>, with a\n"
           "\".MD5\" digest companion beside every file, and prints the descriptor line\n"
           "  name:packageMd5:checkFile:checkMd5:targetDir:size:note:critical\n"
           "\n"
           "  --check-file <path>  a file inside <folder>, relative to it, whose digest shows\n"
           "                       whether the package is installed (required)\n"
           "  --target-dir <dir>   install directory relative to the product directory\n"
           "                       (default: the product directory itself)\n"
           "  --note <text>        free text for the descriptor's seventh field (default: empty)\n"
           "  --critical           mark the update as critical\n"
           "\n"
           "keygen makes a new Ed25519 key pair: the private key as PEM (PKCS#8, readable by\n"
           "you alone), the public key as one line of base64, which it also prints: build the\n"
           "program with -DVT_UPDATE_PUBLIC_KEY=<that value>. Existing files are never overwritten.\n"
           "\n"
           "sign sets the descriptor's line \"vtupdate-sequence <n>\" (the current UTC time in seconds,\n"
           "or the previous value + 1 when that is higher: drives never go back to a lower one) and\n"
           "writes <descriptor>.sig, the base64 signature over the descriptor's exact bytes, and\n"
           "<package>.entries beside each package, the signed list of its entries that lets drives\n"
           "fetch only the files that changed. Publish them beside the descriptor, and sign again\n"
           "after every change.\n"
           "\n"
           "publish makes the whole update tree of a release into <output folder>: every package of\n"
           "the release file, sw/00-updates/vtupdate.info (signed with --key), and the API reply api\n"
           "naming --server. It builds beside the folder and swaps the new tree in whole, and prints\n"
           "which packages are new, changed, unchanged or removed. It replaces only an update tree it\n"
           "wrote, and refuses, changing nothing, any other non-empty folder and one that is, holds\n"
           "or lies inside the release file's folder or a package's folder. The release file has one\n"
           "block per package (folders relative to the release file):\n"
           "  package game.zip\n"
           "  folder game\n"
           "  check-file version.txt\n"
           "  target-dir game        (optional)\n"
           "  note Game files        (optional)\n"
           "  critical               (optional)\n"
           "\n"
           "check fetches the update tree from the server as a drive does (API, descriptor, with\n"
           "--public-key its signature, every package; with --sample only each package's first\n"
           "bytes and its directory, by range requests) and prints every problem on its own line,\n"
           "with the descriptor's sequence and its date. --public-key takes the line keygen printed\n"
           "or the public key file it wrote. It exits with 0 only when a drive would install\n"
           "everything the descriptor lists. --previous takes the tree of the release before (the\n"
           "folder publish wrote, or a copy) and prints, for each package and in all, how many bytes\n"
           "a drive on which that release is installed would fetch: the package's directory and its\n"
           "changed files, or the whole package and why.\n"
           "(A folder named keygen, sign, publish, check or help is given as ./keygen, ./sign, ./publish, ./check\n"
           "or ./help.)\n";
}

// Returns the code instead of exiting, so that a caller can write "return usageError(...)" at any
// point of its parsing and still unwind normally.
int usageError(const std::string& message)
{
    std::cerr << "vtpackage: " << message << "\nsee vtpackage --help" << std::endl;
    return EXIT_USAGE;
}

// Taking the base class by reference keeps the thrown type, so displayText can put that type's
// name before the message.
int failure(const Poco::Exception& e)
{
    std::cerr << "vtpackage: " << e.displayText() << std::endl;
    return 1;
}

/// vtpackage keygen <private key file> <public key file>
int makeKeyPair(int argc, char** argv)
{
    // The count includes the program name and the command: "vtpackage keygen a.pem b.pub" has argc
    // 4, with the files in argv[2] and argv[3].
    if (argc != 4) return usageError("keygen needs a private and a public key file");
    try
    {
        const SigningKey key = SigningKey::generate();
        // Written before the public key is printed: when writing throws, no key reaches the
        // standard output, so nobody builds a program for a key pair that was not stored.
        key.writeTo(argv[2], argv[3]);
        std::cout << key.publicKey() << std::endl;
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        return failure(e);
    }
}

/// Reads the maker's key, warning on the standard error when others may read it.
SigningKey readKey(const std::string& file)
{
    SigningKey key = SigningKey::readFrom(file);
    const std::string warning = SigningKey::exposureWarning(file);
    // An exposed key only earns a warning; the command goes on and its exit code stays the same.
    if (!warning.empty()) std::cerr << "vtpackage: warning: " << warning << std::endl;
    return key;
}

/// vtpackage sign <private key file> <descriptor>
int signDescriptor(int argc, char** argv)
{
    if (argc != 4) return usageError("sign needs a private key file and a descriptor");
    const std::string descriptorFile = argv[3];
    try
    {
        // A folder reads as nothing: its signature would be that of an empty descriptor.
        const Poco::File file(descriptorFile);
        // Both tests come before the key is read, so a wrong descriptor path ends the command
        // without touching the key.
        if (!file.exists()) throw Poco::FileNotFoundException(descriptorFile);
        if (!file.isFile()) throw Poco::FileException("the descriptor is not a regular file", descriptorFile);
        const SigningKey key = readKey(argv[2]);
        std::string descriptor;
        // Binary mode keeps line ends as they are on every platform. The signature covers exact
        // bytes, so a translated line end would make it one over different content.
        Poco::FileInputStream in(descriptorFile, std::ios::in | std::ios::binary);
        Poco::StreamCopier::copyToString(in, descriptor);

        // The packages are looked for beside the descriptor: "out/vtupdate.info" gives "out/". The
        // same folder goes to sign and to writeSigned, so the two must not be given different
        // ones.
        const std::string packageFolder = Poco::Path(descriptorFile).parent().toString();
        const DescriptorSigning::Signed result = DescriptorSigning::sign(key, descriptor, packageFolder);
        // Runs only once sign has returned; an exception from sign skips it. The warnings below
        // therefore go with a result that has already been written.
        DescriptorSigning::writeSigned(result, descriptorFile, packageFolder);
        for (const auto& warning : result.warnings) std::cerr << "vtpackage: warning: " << warning << std::endl;
        // Signing normally raises the sequence, by at least one over the previous value. At the
        // highest value there is nothing to raise it to, so signing still succeeds with exit code
        // 0, but the maker has to learn that the sequence no longer marks this release as newer.
        if (result.keptHighest)
        {
            std::cerr << "vtpackage: warning: the sequence " << result.sequence
                      << " is the highest there is and was kept: drives take this release only in place of one "
                         "with the same sequence"
                      << std::endl;
        }
        std::cout << "Signed " << descriptorFile << " (sequence " << result.sequence << ") into " << descriptorFile
                  << ".sig; the program must be built with VT_UPDATE_PUBLIC_KEY=" << key.publicKey() << std::endl;
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        return failure(e);
    }
}

/// vtpackage publish <release file> <output folder> --server <https address> [--key <private key file>]
int publishRelease(int argc, char** argv)
{
    ReleasePublisher::Settings settings;
    int positional = 0;
    // Starts at 2 to pass over the program name and the command. In "vtpackage publish rel.txt out
    // --key k.pem", rel.txt is positional 0 and out is positional 1; the option may stand before,
    // between or after them.
    for (int i = 2; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--server" || arg == "--key")
        {
            // The next argument is the value whatever it looks like, even with a leading dash.
            // Stepping i past it keeps the loop from reading it again as a folder or an option. A
            // repeated option replaces the earlier value.
            if (i + 1 >= argc) return usageError(arg + " needs a value");
            (arg == "--server" ? settings.server : settings.keyFile) = argv[++i];
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            // A lone "-" is one character long, so it does not get here and counts as a positional
            // argument.
            return usageError("unknown option " + arg);
        }
        else
        {
            if (positional == 0) settings.releaseFile = arg;
            else if (positional == 1) settings.outputFolder = arg;
            else return usageError("too many arguments");
            ++positional;
        }
    }
    if (positional < 2) return usageError("publish needs a release description and an output folder");
    // An empty value given to --server is refused just like a missing option.
    if (settings.server.empty()) return usageError("publish needs --server <https address>");
    try
    {
        // The key returned here is dropped, because publish gets only the file's path through
        // settings. Reading it first makes an unreadable key fail before publishing starts, and
        // prints the exposure warning.
        if (!settings.keyFile.empty()) readKey(settings.keyFile);
        const ReleasePublisher::Outcome outcome = ReleasePublisher::publish(settings);
        for (const auto& warning : outcome.warnings) std::cerr << "vtpackage: warning: " << warning << std::endl;
        for (const auto& change : outcome.changes) std::cout << change << "\n";
        // The upload order matters because a drive goes from the api reply to the descriptor and
        // on to the packages: whatever is named must already be there when the file naming it
        // appears.
        if (settings.keyFile.empty())
            std::cout << "Published into " << settings.outputFolder
                      << " (unsigned). Upload the packages first, then vtupdate.info, then api." << std::endl;
        else
            std::cout << "Published into " << settings.outputFolder
                      << " (signed). Upload the packages and their .entries lists first, then vtupdate.info and its signature, then api."
                      << std::endl;
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        return failure(e);
    }
}

/// --public-key takes the line keygen printed or the file it wrote.
std::string publicKeyValue(const std::string& argument)
{
    const Poco::File file(argument);
    // An argument that is not an existing regular file is taken as the key itself, so a mistyped
    // path is passed on as a key value. The exists test must stay first, since isFile throws for a
    // missing path.
    if (!file.exists() || !file.isFile()) return argument;
    // The line end in the file is not part of the base64 value and is cut off.
    return Poco::trim(vt::util::FileTools::readFile(argument));
}

/// vtpackage check <https address> [--public-key <value or file>] [--sample] [--previous <folder>]
int checkTree(int argc, char** argv)
{
    UpdateTreeCheck::Settings settings;
    for (int i = 2; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--sample")
        {
            settings.sample = true;
        }
        else if (arg == "--public-key")
        {
            if (i + 1 >= argc) return usageError(arg + " needs a value");
            settings.publicKey = publicKeyValue(argv[++i]);
        }
        else if (arg == "--previous")
        {
            if (i + 1 >= argc) return usageError(arg + " needs a folder");
            settings.previous = argv[++i];
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            return usageError("unknown option " + arg);
        }
        else if (settings.server.empty())
        {
            // The server being still empty serves as the positional counter: the first plain
            // argument fills it and a second one is refused.
            settings.server = arg;
        }
        else
        {
            return usageError("too many arguments");
        }
    }
    if (settings.server.empty()) return usageError("check needs the update server's https address");

    UpdateTreeCheck check(settings);
    // Must come before previousReleaseFetch and packagesChecked, which report on the last run.
    const std::vector<UpdateTreeCheck::Finding> findings = check.run();
    std::size_t errors = 0;
    for (const auto& finding : findings)
    {
        // Indexed by the value of Kind, so the order must match the enum: Warning is 1 and picks
        // "warning: ". A new kind needs its prefix at the same position.
        const char* const kinds[] = {"error: ", "warning: ", "note: "};
        std::cout << kinds[static_cast<int>(finding.kind)] << finding.text << "\n";
        // Only errors decide the exit code; a tree with nothing but warnings and notes still ends
        // in OK and 0.
        if (finding.kind == UpdateTreeCheck::Kind::Error) ++errors;
    }
    for (const auto& line : check.previousReleaseFetch()) std::cout << line << "\n";
    if (errors == 0)
    {
        std::cout << "OK: a drive would install all " << check.packagesChecked() << " packages"
                  << (settings.sample ? " (sampled: digests not checked)" : "") << std::endl;
        return 0;
    }
    std::cout << errors << (errors == 1 ? " problem keeps" : " problems keep") << " drives from installing the update"
              << std::endl;
    return 1;
}

/// vtpackage <folder> <output.zip> --check-file <path> [options]
int makePackage(int argc, char** argv)
{
    std::string folder;
    std::string output;
    // Records that the option was given, not that its value holds anything: an empty value passes
    // the test below and goes on to PackageBuilder::build.
    bool checkFileGiven = false;
    PackageBuilder::Options options;

    int positional = 0;
    // Starts at 1, unlike the other commands, because packaging has no command word: argv[1] may
    // already be the folder.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--critical")
        {
            options.critical = true;
        }
        else if (arg == "--check-file" || arg == "--target-dir" || arg == "--note")
        {
            if (i + 1 >= argc) return usageError(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--check-file")
            {
                options.checkFile = value;
                checkFileGiven = true;
            }
            else if (arg == "--target-dir")
            {
                options.targetDir = value;
            }
            else
            {
                options.note = value;
            }
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            return usageError("unknown option " + arg);
        }
        else
        {
            if (positional == 0) folder = arg;
            else if (positional == 1) output = arg;
            else return usageError("too many arguments");
            ++positional;
        }
    }
    if (positional < 2) return usageError("a folder and an output file are required");
    if (!checkFileGiven) return usageError("--check-file is required");

    try
    {
        // The descriptor line is all that goes to the standard output, so it can be appended to a
        // descriptor by redirection. When build throws, nothing has been printed there.
        std::cout << PackageBuilder::build(folder, output, options) << std::endl;
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        return failure(e);
    }
}

}

} }

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    bool help = command == "help";
    // Help is looked for at every position and wins over any command, even where the word would be
    // an option's value: "--note -h" prints the help and packs nothing.
    for (int i = 1; i < argc; ++i) help = help || std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h";
    if (help)
    {
        vt::package::printUsage(std::cout);
        return 0;
    }
    // Recognised only as the first argument; further on it reaches a command's parser, which
    // treats it like any other argument.
    if (command == "--version")
    {
        std::cout << "vtpackage " << vt::util::PROGRAM_VERSION.toString() << std::endl;
        return 0;
    }
    if (command.empty()) return vt::package::usageError("a command or a folder to package is needed");
    if (command == "keygen") return vt::package::makeKeyPair(argc, argv);
    if (command == "sign") return vt::package::signDescriptor(argc, argv);
    if (command == "publish") return vt::package::publishRelease(argc, argv);
    if (command == "check") return vt::package::checkTree(argc, argv);
    // Whatever matches no command is taken as a folder to pack. A mistyped "pubish rel.txt out"
    // thus makes pubish the folder and rel.txt the output, and ends with "too many arguments" at
    // out. For the same reason "./sign" packs a folder of that name, since the comparisons above
    // need the bare word.
    return vt::package::makePackage(argc, argv);
}
