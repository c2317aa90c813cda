// vtpackage: turns a folder of product files into an update package and
// prints the package's line for the update descriptor.

#include "vtutil/PackageBuilder.h"

#include <Poco/Exception.h>

#include <iostream>
#include <string>

namespace {

const int EXIT_USAGE = 2;

void printUsage(std::ostream& out)
{
    out << "Usage: vtpackage <folder> <output.zip> --check-file <path> [--target-dir <dir>] [--note <text>] "
           "[--critical]\n"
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
           "  --critical           mark the update as critical\n";
}

int usageError(const std::string& message)
{
    std::cerr << "vtpackage: " << message << "\n\n";
    printUsage(std::cerr);
    return EXIT_USAGE;
}

}

int main(int argc, char** argv)
{
    std::string folder;
    std::string output;
    bool checkFileGiven = false;
    vt::util::PackageBuilder::Options options;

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
        std::cout << vt::util::PackageBuilder::build(folder, output, options) << std::endl;
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "vtpackage: " << e.displayText() << std::endl;
        return 1;
    }
}
