// vtpackage: turns a folder of product files into an update package and
// prints the package's line for the update descriptor; makes the maker's
// signing key and signs the descriptor.

#include "vtpackage/SigningKey.h"
#include "vtpackage/PackageBuilder.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>

#include <iostream>
#include <string>

namespace vt { namespace package {

namespace {

const int EXIT_USAGE = 2;

void printUsage(std::ostream& out)
{
    out << "Usage: vtpackage <folder> <output.zip> --check-file <path> [--target-dir <dir>] [--note <text>] "
           "[--critical]\n"
           "       vtpackage keygen <private key file> <public key file>\n"
           "       vtpackage sign <private key file> <descriptor>\n"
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
           "sign writes <descriptor>.sig, the base64 signature over the descriptor's exact bytes.\n"
           "Publish it beside the descriptor, and sign again after every change.\n"
           "(A folder named keygen or sign is given as ./keygen or ./sign.)\n";
}

int usageError(const std::string& message)
{
    std::cerr << "vtpackage: " << message << "\n\n";
    printUsage(std::cerr);
    return EXIT_USAGE;
}

int failure(const Poco::Exception& e)
{
    std::cerr << "vtpackage: " << e.displayText() << std::endl;
    return 1;
}

/// vtpackage keygen <private key file> <public key file>
int makeKeyPair(int argc, char** argv)
{
    if (argc != 4) return usageError("keygen needs a private and a public key file");
    try
    {
        const SigningKey key = SigningKey::generate();
        key.writeTo(argv[2], argv[3]);
        std::cout << key.publicKey() << std::endl;
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        return failure(e);
    }
}

/// vtpackage sign <private key file> <descriptor>
int signDescriptor(int argc, char** argv)
{
    if (argc != 4) return usageError("sign needs a private key file and a descriptor");
    const std::string descriptorFile = argv[3];
    const std::string signatureFile = descriptorFile + ".sig";
    const std::string partFile = signatureFile + ".part";
    try
    {
        const SigningKey key = SigningKey::readFrom(argv[2]);
        std::string descriptor;
        Poco::FileInputStream in(descriptorFile, std::ios::in | std::ios::binary);
        Poco::StreamCopier::copyToString(in, descriptor);

        // Written aside and renamed, so that a server never serves half a signature.
        Poco::FileOutputStream out(partFile, std::ios::out | std::ios::trunc);
        out << key.sign(descriptor) << "\n";
        out.close();
        Poco::File(partFile).renameTo(signatureFile);
        std::cout << "Signed " << descriptorFile << " into " << signatureFile
                  << "; the program must be built with VT_UPDATE_PUBLIC_KEY=" << key.publicKey() << std::endl;
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        Poco::File part(partFile);
        if (part.exists()) part.remove();
        return failure(e);
    }
}

/// vtpackage <folder> <output.zip> --check-file <path> [options]
int makePackage(int argc, char** argv)
{
    std::string folder;
    std::string output;
    bool checkFileGiven = false;
    PackageBuilder::Options options;

    int positional = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            printUsage(std::cout);
            return 0;
        }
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
    if (command == "keygen") return vt::package::makeKeyPair(argc, argv);
    if (command == "sign") return vt::package::signDescriptor(argc, argv);
    return vt::package::makePackage(argc, argv);
}
