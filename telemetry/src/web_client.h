// The telemetry client's only HTTPS transport: one long-lived libcurl easy
// handle (connections and TLS sessions are reused) with the header lists the
// cloud protocol needs, and the daily check for a newer public CA bundle
// that runs before JSON POSTs.
//
// Every request starts from a clean handle (curl_easy_reset, then the
// common settings), so that no option of an earlier request (a HEAD's
// NOBODY, a check's FAILONERROR, another header list) changes it. Only
// https is allowed, also on redirects. A reply larger than
// k_max_reply_bytes fails the request.
//
// Used by the main thread only.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <ctime>
#include <string>

namespace vexa::telemetry {

// Installs a verified bundle file with its etag; 0 when installed.
using InstallCaBundleCallback = int (*)(const std::string &newBundle, const std::string &etag);

inline constexpr std::size_t k_max_reply_bytes = 64 * 1024;
// Seconds between two checks for a newer CA bundle.
inline constexpr std::time_t k_ca_check_interval = 86400;

// HEAD of the URL on a prepared handle, failing on HTTP errors; 0 or -1.
int check_url(const std::string &url, CURL *handle);

class WebClient {
public:
    WebClient();
    virtual ~WebClient();
    WebClient(const WebClient &) = delete;
    WebClient &operator=(const WebClient &) = delete;

    // 0 when the URL answers a HEAD request with a 2xx status.
    int checkUrl(const std::string &url);
    // GET with the JSON headers; 0 on a 2xx status, -1 otherwise.
    int GetRequest(const std::string &url, std::string *response);
    // The bundle check, then a POST of the body with the JSON headers.
    int SendPost(const std::string &url, const std::string &body, std::string *response);
    // POST with its own headers: the given authorization header and JSON.
    int SendEvent(const std::string &url, const std::string &body, std::string *response,
                  const std::string &authorization);
    // POST of a file's bytes with the file headers. -1 also when the file
    // cannot be read: an upload must never stand in for a missing file.
    int SendFile(const std::string &url, const std::string &path, std::string *response);
    // GET into a file; `auth` (an access key) is sent when not empty. 0 or -2.
    int DownloadFile(const std::string &url, const std::string &path, const std::string &auth);

    // Append to the JSON / file header list. A failed append empties the
    // list and gives -1.
    int AddHeader(const std::string &header);
    int AddFileHeader(const std::string &header);
    // Asks libcurl to leave the named header out of JSON requests.
    int RemoveHeader(const std::string &header);
    // Empties the JSON and the file header lists.
    void clearHeaders();

    // Uses the bundle at certPath from now on; the etag of that bundle is
    // the first line of etagPath. With no etag known before, the bundle
    // check runs at once. 0, or -1 when the handle refused the path.
    int SetCertificateChain(const std::string &certPath, const std::string &etagPath,
                            InstallCaBundleCallback callback);
    // At most once per k_ca_check_interval: fetches, verifies, tests and
    // installs a newer bundle. True when one was installed.
    bool checkAndUpdateCa();
    // HEAD of the bundle URL with If-None-Match; true (etag := the server's)
    // when the server's etag differs from the one in use.
    bool checkForNewCaBundle(std::string &etag);
    // True when the cloud entry point answers over a connection that trusts
    // only the given bundle.
    bool validateCaBundle(const std::string &bundle);

    const std::string &caEtag() const { return caEtag_; }

private:
    // Resets the handle and applies the settings every request shares.
    bool beginRequest(CURL *handle, const std::string &caPath);
    // Performs the prepared request; true on no transport error and a 2xx
    // status. status and code receive what happened.
    bool perform(CURL *handle, long &status, CURLcode &code);
    int postWith(const char *what, const std::string &url, const std::string &body, curl_slist *headers,
                 std::string *response);
    int appendTo(curl_slist *&list, const std::string &header);

    std::string caEtag_;
    std::time_t nextCaCheck_ = 0;
    InstallCaBundleCallback installCallback_ = nullptr;

    CURL *handle_ = nullptr;
    std::string caPath_;
    curl_slist *jsonHeaders_ = nullptr;
    curl_slist *fileHeaders_ = nullptr;
    curl_slist *eventHeaders_ = nullptr;
};

} // namespace vexa::telemetry
