#pragma once

#include "vtupdater/SoftwareUpdater.h"
#include "vtupdater/UpdateSignature.h"
#include "vtutil/Downloader.h"
#include "vtutil/RequestLimit.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <string>

namespace vt { namespace updater {

/// The update engine fed from the update server over HTTPS: on construction it
/// asks the server's API where the update files live, then fetches the
/// descriptor and the packages from there.
class HttpSoftwareUpdater : public SoftwareUpdater
{
public:
    /// Works on the product directory of paths and its folders.
    /// updateServer is the server's base address, e.g. "https://host". Asks
    /// "<updateServer>/api" for the package base address (up to five attempts,
    /// all within one requestBudgetMs); without a usable https answer,
    /// "<updateServer>/sw/00-updates/" is used. The descriptor request also
    /// ends within requestBudgetMs; a package transfer ends when it has
    /// waited that long without receiving anything. With a public key
    /// (base64 of a raw Ed25519 key) a descriptor is used only when its
    /// signature file verifies; empty means descriptors are used unsigned.
    /// Never throws Poco::Exception.
    HttpSoftwareUpdater(const vt::util::ProductPaths& paths, const std::string& updateServer,
                        long requestBudgetMs = vt::util::RequestLimit::DEFAULT_BUDGET_MS,
                        const std::string& updatePublicKey = UpdateSignature::builtInKey());
    ~HttpSoftwareUpdater() override;

    /// Sets the engine's cancel flag and ends the request in progress at once
    /// by shutting its connection down. Any thread.
    void cancel() override;

    /// The descriptor at the package base address followed by fileName; an
    /// empty one when it cannot be fetched or is larger than MAX_DESCRIPTOR_SIZE,
    /// or, with a public key, when its signature at the same address followed
    /// by ".sig" does not verify.
    /// Never null, never throws Poco::Exception.
    UpdateInfo* readUpdateInfo(const std::string& fileName) override;

    /// Writes the package at the package base address followed by packageName
    /// into localPath (created or truncated). A failed or cancelled transfer
    /// leaves what arrived; it is logged, not thrown.
    void downloadPackage(const std::string& packageName, const std::string& localPath) override;

    /// The address that the descriptor's and packages' names are appended to; ends in "/".
    const std::string& packageBaseAddress() const;

    /// Longest API reply read; anything longer is a failed attempt.
    static constexpr std::size_t MAX_REPLY_SIZE = 8 * 1024;
    /// Longest descriptor read; anything longer is a failed read.
    static constexpr std::size_t MAX_DESCRIPTOR_SIZE = 4 * 1024 * 1024;

private:
    /// Makes a request's limit the one cancel() ends, while it lives.
    class CurrentRequest;

    /// The API's reply body, or an empty text after five failed attempts or
    /// when the time for them has run out.
    std::string fetchServerReply();
    /// Fetches the signature of the descriptor at descriptorAddress and checks
    /// it; an empty text when it verifies, otherwise why not.
    std::string signatureProblem(const std::string& descriptorAddress, const std::string& descriptor);
    /// Makes the downloader the one that cancel() reaches.
    void setDownloader(const Poco::SharedPtr<vt::util::Downloader>& current);

    const long requestBudgetMs;
    const std::string apiAddress;
    std::string packageBaseUrl;
    /// Empty when descriptors are used unsigned.
    const std::string updatePublicKey;
    /// Guards downloader against cancel() running on another thread.
    Poco::FastMutex downloaderMutex;
    Poco::SharedPtr<vt::util::Downloader> downloader;
    /// Guards currentRequest against cancel() running on another thread.
    Poco::FastMutex requestMutex;
    vt::util::RequestLimit* currentRequest = nullptr;
};

} }
