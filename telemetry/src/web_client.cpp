/*
 * Wraps one libcurl easy handle for the client's HTTPS requests: GETs and JSON POSTs, events with
 * their own authorization, file uploads, downloads to a file, and a periodic refresh of the CA
 * bundle. Every request starts with beginRequest, which resets the handle and reapplies protocol
 * limits, timeouts and the current CA path, so options of one request do not leak into the next.
 * Replies go through writeCallback into a bounded string. Three header lists live in the object:
 * the JSON list used by GET and POST, the file list that SendFile copies and extends, and the
 * event list that each SendEvent rebuilds.
 */
#include "web_client.h"

#include "checksum.h"
#include "cloud_settings.h"
#include "logging.h"
#include "telemetry_util.h"

#include <mbedtls/version.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <strings.h>

namespace vexa::telemetry {

namespace {

// Used for both requests and redirects, so neither a URL nor a redirect can switch to plain HTTP
// or another scheme.
const char k_allowed_protocols[] = "https";
const char k_accept_json[] = "accept: application/json";
const char k_content_json[] = "content-type: application/json";
// Each row is 40 characters wide; the longest header, "content-type: application/octet-stream", is
// 38 characters plus its terminator.
const char k_file_headers[][40] = {"content-type: application/octet-stream", "accept: application/json",
                                   "content-encoding: gzip"};
const char k_accept_any[] = "accept: */*";
// Appended to the settings' work directory; the checksum is stored beside it with
// k_checksum_suffix added.
const char k_bundle_file[] = "/cacert.new";
const char k_checksum_suffix[] = ".sha256";
const char k_bad_header[] = "curl_slist_append() failed: invalid header?";

// Where a request's reply goes: the caller's text, bounded.
struct ReplySink {
    // Never null: callers without a reply string point it at a local throwaway string.
    std::string *text;
    // Set when writeCallback refused data, so the caller can log why the transfer ended with a
    // write error.
    bool tooLarge = false;
};

size_t writeCallback(char *data, size_t size, size_t count, void *user)
{
    auto *sink = static_cast<ReplySink *>(user);
    size_t bytes = size * count;
    // The whole chunk is refused, never a part of it, so the text never exceeds k_max_reply_bytes
    // and holds only whole chunks.
    if (sink->text->size() + bytes > k_max_reply_bytes) {
        sink->tooLarge = true;
        return 0; // libcurl ends the transfer with a write error
    }
    sink->text->append(data, bytes);
    return bytes;
}

bool isHttpSuccess(long status)
{
    // Only 2xx counts; 3xx, 4xx and 5xx replies, and a status of 0 when no response arrived, are
    // failures.
    return status >= 200 && status <= 299;
}

// Lets the test handle of validateCaBundle be cleaned up on every return path.
struct HandleDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// A copy of a list, so that a request can add its own headers to it.
bool copyList(const curl_slist *from, HeaderList &to)
{
    for (const curl_slist *item = from; item; item = item->next) {
        // curl_slist_append returns the list head, which for a non-empty list is the pointer `to`
        // already holds; reset() with that same pointer would free the list it keeps, so ownership
        // is released first.
        curl_slist *grown = curl_slist_append(to.get(), item->data);
        // On failure the entries copied so far stay owned by `to` and are freed with it.
        if (!grown)
            return false;
        to.release();
        to.reset(grown);
    }
    return true;
}

bool appendOwned(HeaderList &list, const std::string &header)
{
    curl_slist *grown = curl_slist_append(list.get(), header.c_str());
    if (!grown)
        return false;
    list.release();
    list.reset(grown);
    return true;
}

} // namespace

// Sends a HEAD request and discards any body; -1 on a transport error or a non-2xx status. It sets
// only the URL-related options, so the caller prepares the handle with beginRequest first.
int check_url(const std::string &url, CURL *handle)
{
    std::string ignored;
    ReplySink sink{&ignored};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // No custom header goes with this request.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || !isHttpSuccess(status)) {
        TLOG_ERROR << "check_url failed: (HTTP:" << status << ")" << curl_easy_strerror(code);
        return -1;
    }
    return 0;
}

WebClient::WebClient()
{
    TLOG_DEBUG << "Starting Web Client...";
    TLOG_INFO << "libcurl version: " << curl_version();
    char mbedtlsVersion[18] = {0};
    mbedtls_version_get_string(mbedtlsVersion);
    TLOG_INFO << "mbedtls version: " << mbedtlsVersion;
    // Global init comes before the first easy handle; the destructor undoes it only after the
    // handle is cleaned up.
    curl_global_init(CURL_GLOBAL_ALL);
    handle_ = curl_easy_init();
    // With no handle, every request later fails through beginRequest's null check, and
    // SetCertificateChain returns -1.
    if (!handle_) {
        TLOG_FATAL << "Error creating CURL easy handle.";
        return;
    }
    beginRequest(handle_, caPath_);
    TLOG_DEBUG << "Ready";
}

WebClient::~WebClient()
{
    // curl_slist_free_all accepts null, so lists never built are fine here; global cleanup runs
    // last, after the easy handle is gone.
    curl_slist_free_all(jsonHeaders_);
    curl_slist_free_all(fileHeaders_);
    curl_slist_free_all(eventHeaders_);
    if (handle_)
        curl_easy_cleanup(handle_);
    curl_global_cleanup();
}

bool WebClient::beginRequest(CURL *handle, const std::string &caPath)
{
    if (!handle)
        return false;
    const CloudSettings &settings = cloudSettings();
    // The reset clears every option, including headers, write callback, write data and CA file, so
    // each request sets all it needs after this call.
    curl_easy_reset(handle);
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, k_allowed_protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, k_allowed_protocols);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, settings.requestTimeoutSeconds);
    // An empty path leaves libcurl's built-in CA setting; a CA path that cannot be applied fails
    // the request.
    if (!caPath.empty() && curl_easy_setopt(handle, CURLOPT_CAINFO, caPath.c_str()) != CURLE_OK)
        return false;
    return true;
}

bool WebClient::perform(CURL *handle, long &status, CURLcode &code)
{
    code = curl_easy_perform(handle);
    // Reset to 0 so a transfer that got no response reports 0, not a status from an earlier
    // request.
    status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return code == CURLE_OK && isHttpSuccess(status);
}

int WebClient::checkUrl(const std::string &url)
{
    if (!beginRequest(handle_, caPath_))
        return -1;
    return check_url(url, handle_);
}

int WebClient::GetRequest(const std::string &url, std::string *response)
{
    std::string ignored;
    // A null response still gets a sink, so writeCallback always has a bounded place to write.
    ReplySink sink{response ? response : &ignored};
    // Cleared even when the request is never made, so the caller never sees an older reply.
    sink.text->clear();
    if (!beginRequest(handle_, caPath_))
        return -1;
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, jsonHeaders_);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    // With this off, an error reply's body is still received, so it can be logged below.
    curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
    TLOG_DEBUG << "Getting data from Xyte...";
    long status;
    CURLcode code;
    if (perform(handle_, status, code))
        return 0;
    TLOG_ERROR << "GetRequest failed: (HTTP:" << status << ") " << curl_easy_strerror(code);
    if (sink.tooLarge)
        TLOG_ERROR << "GetRequest: reply larger than " << k_max_reply_bytes << " bytes refused";
    // The reply may be partial when the size limit stopped the transfer.
    if (response)
        TLOG_ERROR << "GetRequest, server response: " << *response;
    return -1;
}

// Shared by SendPost, SendEvent and SendFile; `what` only labels their log lines. POSTFIELDS
// points into body, which outlives the transfer because perform runs before this returns.
int WebClient::postWith(const char *what, const std::string &url, const std::string &body, curl_slist *headers,
                        std::string *response)
{
    std::string ignored;
    ReplySink sink{response ? response : &ignored};
    sink.text->clear();
    if (!beginRequest(handle_, caPath_))
        return -1;
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    // Giving the size sends binary bodies whole instead of stopping at their first NUL byte.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
    long status;
    CURLcode code;
    if (perform(handle_, status, code))
        return 0;
    TLOG_ERROR << what << " failed: (HTTP:" << status << ") " << curl_easy_strerror(code);
    if (sink.tooLarge)
        TLOG_ERROR << "\t" << what << ": reply larger than " << k_max_reply_bytes << " bytes refused";
    // sink.text is the throwaway string when response is null, so the server body is logged in
    // both cases.
    TLOG_ERROR << "\t" << what << ", server response: " << *sink.text;
    return -1;
}

int WebClient::SendPost(const std::string &url, const std::string &body, std::string *response)
{
    // The CA check runs at most once per interval, so most calls return at once; it may swap the
    // CA before this post, and it uses the same handle, which postWith resets again.
    checkAndUpdateCa();
    TLOG_DEBUG << "Sending data to Xyte...";
    return postWith("SendPost", url, body, jsonHeaders_, response);
}

int WebClient::SendEvent(const std::string &url, const std::string &body, std::string *response,
                         const std::string &authorization)
{
    // The list is rebuilt on every call: the authorization first, then accept and content type.
    curl_slist_free_all(eventHeaders_);
    eventHeaders_ = curl_slist_append(nullptr, authorization.c_str());
    if (!eventHeaders_) {
        TLOG_ERROR << k_bad_header;
        return -1;
    }
    for (const char *header : {k_accept_json, k_content_json}) {
        curl_slist *grown = curl_slist_append(eventHeaders_, header);
        // When an append fails the list keeps its earlier entries; they are freed by the next call
        // or the destructor.
        if (!grown) {
            TLOG_ERROR << k_bad_header;
            return -1;
        }
        eventHeaders_ = grown;
    }
    TLOG_DEBUG << "Sending events to Xyte...";
    return postWith("SendEvent", url, body, eventHeaders_, response);
}

int WebClient::SendFile(const std::string &url, const std::string &path, std::string *response)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        TLOG_ERROR << "SendFile: cannot read " << path;
        return -1;
    }
    // Reads the whole file into memory; an empty file gives an empty body, and bad() catches a
    // read error partway through.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        TLOG_ERROR << "SendFile: cannot read " << path;
        return -1;
    }
    // The file headers go out once per request: the stored list (the
    // authorization) plus the fixed file headers, built anew each time.
    HeaderList headers;
    // Only a copy is extended, so fileHeaders_ never collects the fixed headers and repeated
    // uploads send each header once. The file is sent as it is, so the gzip content encoding holds
    // only if the file is already compressed.
    bool built = copyList(fileHeaders_, headers);
    for (const char *header : k_file_headers)
        built = built && appendOwned(headers, header);
    if (!built) {
        TLOG_ERROR << k_bad_header;
        return -1;
    }
    TLOG_DEBUG << "Sending data to Xyte...";
    return postWith("SendPost", url, bytes, headers.get(), response);
}

// Every failure returns -2. The file is opened, and truncated, before the request, so a failed
// download leaves an empty or partial file at the path.
int WebClient::DownloadFile(const std::string &url, const std::string &path, const std::string &auth)
{
    TLOG_DEBUG << "DownloadFile " << url << " to " << path;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        TLOG_ERROR << "failed to open " << path;
        return -2;
    }
    HeaderList headers;
    bool built = appendOwned(headers, k_accept_any);
    if (built && !auth.empty())
        built = appendOwned(headers, "authorization: " + auth);
    long status = 0;
    CURLcode code = CURLE_FAILED_INIT;
    bool ok = false;
    if (built && beginRequest(handle_, caPath_)) {
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        // beginRequest reset the write function, so libcurl's default writes the body with fwrite
        // into this FILE*.
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, file);
        ok = perform(handle_, status, code);
        // Put the JSON list back and detach the file before it is closed.
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, jsonHeaders_);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    }
    // The file is closed whether or not the request ran; a failed close counts as a failed
    // download.
    bool closed = std::fclose(file) == 0;
    if (!ok) {
        TLOG_ERROR << "DownloadFile failed: (HTTP:" << status << ") curl err: " << curl_easy_strerror(code);
        return -2;
    }
    if (!closed || !fileExists(path)) {
        TLOG_ERROR << "DownloadFile failed: No curl error, but file does not exist";
        return -2;
    }
    return 0;
}

// On a failed append the whole list is freed and nulled, so every earlier header is gone and has
// to be added again.
int WebClient::appendTo(curl_slist *&list, const std::string &header)
{
    curl_slist *grown = curl_slist_append(list, header.c_str());
    if (!grown) {
        TLOG_ERROR << k_bad_header;
        curl_slist_free_all(list);
        list = nullptr;
        return -1;
    }
    list = grown;
    return 0;
}

int WebClient::AddHeader(const std::string &header)
{
    return appendTo(jsonHeaders_, header);
}

int WebClient::AddFileHeader(const std::string &header)
{
    return appendTo(fileHeaders_, header);
}

int WebClient::RemoveHeader(const std::string &header)
{
    // Example: "accept: application/json" becomes "accept:", which libcurl takes as removing that
    // header. A header with no colon is used whole, with ":" added.
    std::string name = header.substr(0, header.find(':'));
    return appendTo(jsonHeaders_, name + ":");
}

void WebClient::clearHeaders()
{
    // The event list is left alone; SendEvent rebuilds it each time.
    curl_slist_free_all(jsonHeaders_);
    curl_slist_free_all(fileHeaders_);
    jsonHeaders_ = nullptr;
    fileHeaders_ = nullptr;
}

int WebClient::SetCertificateChain(const std::string &certPath, const std::string &etagPath,
                                   InstallCaBundleCallback callback)
{
    // Taken before readFile can fill caEtag_, so the first call that finds no etag runs a CA check
    // at once. A missing etag file leaves caEtag_ unchanged.
    bool noEtagBefore = caEtag_.empty();
    TLOG_DEBUG << "SetCertificateChain: path: " << certPath << ", etagPath: " << etagPath;
    readFile(etagPath, caEtag_);
    installCallback_ = callback;
    // caPath_ is updated only after libcurl accepts the path, so later beginRequest calls reapply
    // a path known to work.
    CURLcode code = handle_ ? curl_easy_setopt(handle_, CURLOPT_CAINFO, certPath.c_str()) : CURLE_FAILED_INIT;
    if (code != CURLE_OK) {
        TLOG_ERROR << "Failed to set CA info: " << curl_easy_strerror(code);
        return -1;
    }
    caPath_ = certPath;
    if (noEtagBefore)
        checkAndUpdateCa();
    return 0;
}

bool WebClient::checkAndUpdateCa()
{
    const CloudSettings &settings = cloudSettings();
    std::time_t now = settings.clock();
    if (now < nextCaCheck_)
        return false;
    // The next check time advances before the check runs, so a failing check is retried once per
    // interval, not on every post.
    nextCaCheck_ = now + k_ca_check_interval;
    TLOG_DEBUG << "checkAndUpdateCa: run check. Current etag: " << caEtag_;

    std::string newEtag;
    if (!checkForNewCaBundle(newEtag)) {
        TLOG_TRACE << "checkAndUpdateCa: Nothing new to download.";
        return false;
    }
    std::string bundle = settings.workDir + k_bundle_file;
    std::string checksumPath = bundle + k_checksum_suffix;
    // The || stops at the first failure, so the checksum is not fetched when the bundle download
    // fails.
    if (DownloadFile(settings.caBundleUrl, bundle, "") != 0 ||
        DownloadFile(settings.caBundleUrl + k_checksum_suffix, checksumPath, "") != 0) {
        TLOG_ERROR << "checkAndUpdateCa: Download of caBundle or checksum failed";
        return false;
    }
    std::string digest;
    std::string expected;
    // A digest that cannot be computed proves nothing about the bundle.
    if (sha256File(bundle, digest) != 0 || digest.empty()) {
        TLOG_ERROR << "checkAndUpdateCa: Checksum failed: cannot compute the digest of " << bundle;
        return false;
    }
    // A missing checksum file leaves expected empty, which fails the length test below.
    readFile(checksumPath, expected);
    // Only the first digest.size() characters are compared, ignoring case, so a line holding the
    // hex digest followed by a file name passes, while a shorter line fails.
    if (expected.size() < digest.size() || strncasecmp(digest.c_str(), expected.c_str(), digest.size()) != 0) {
        TLOG_ERROR << "checkAndUpdateCa: Checksum failed: calculated|file: " << digest << "|" << expected;
        return false;
    }
    // With no install callback the bundle is never installed and caEtag_ stays, so the next
    // interval downloads it again.
    if (!validateCaBundle(bundle) || !installCallback_)
        return false;
    TLOG_DEBUG << "checkAndUpdateCa: call the installCaCallback...";
    if (installCallback_(bundle, newEtag) != 0)
        return false;
    // The etag is stored only after a successful install, so any earlier failure is retried at the
    // next check.
    caEtag_ = newEtag;
    return true;
}

bool WebClient::checkForNewCaBundle(std::string &etag)
{
    HeaderList headers;
    // If-None-Match carries the current etag; with an empty etag the header has no value.
    if (!appendOwned(headers, "If-None-Match: " + caEtag_) || !beginRequest(handle_, caPath_)) {
        TLOG_ERROR << k_bad_header;
        return false;
    }
    std::string ignored;
    ReplySink sink{&ignored};
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle_, CURLOPT_URL, cloudSettings().caBundleUrl.c_str());
    // A HEAD request: only the reply headers matter here. A 304 reply still ends with CURLE_OK,
    // since FAILONERROR is not set.
    curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(handle_);
    // The handle must not keep pointing at the local list, which is freed when this function
    // returns.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, jsonHeaders_);
    if (code != CURLE_OK) {
        TLOG_ERROR << "HEAD req for CA cert failed: " << curl_easy_strerror(code);
        return false;
    }
    curl_header *header = nullptr;
    // Request index -1 reads the headers of the last request, after any redirects.
    CURLHcode found = curl_easy_header(handle_, "etag", 0, CURLH_HEADER, -1, &header);
    if (found != CURLHE_OK || !header) {
        TLOG_ERROR << "Cannot get etag header, error: " << static_cast<int>(found);
        return false;
    }
    // Copied at once, because the header storage belongs to the handle and changes with its next
    // request.
    std::string value = header->value;
    if (value == caEtag_)
        return false;
    TLOG_DEBUG << "New CA bundle: old etag: " << caEtag_ << ", new etag: " << value;
    etag = value;
    return true;
}

bool WebClient::validateCaBundle(const std::string &bundle)
{
    TLOG_TRACE << "validateCaBundle begin";
    // A separate handle, so handle_ keeps the CA it has until the new bundle is installed.
    std::unique_ptr<CURL, HandleDeleter> test(curl_easy_init());
    if (!test) {
        TLOG_ERROR << "Failed to create a test curl context";
        return false;
    }
    if (!beginRequest(test.get(), bundle)) {
        TLOG_ERROR << "CURLOPT_CAINFO with new certs failed";
        return false;
    }
    // Success means the new bundle alone verifies the entry point's certificate chain.
    bool ok = check_url(cloudSettings().entryPoint, test.get()) == 0;
    TLOG_DEBUG << "validateCaBundle: rv: " << (ok ? 1 : 0);
    return ok;
}

} // namespace vexa::telemetry
