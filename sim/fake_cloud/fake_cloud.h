// Stand-in of the telemetry cloud service over HTTPS on 127.0.0.1 (an
// ephemeral port). It records every request and answers like the cloud
// does, or with replies a test scripts per route:
//
//   HEAD/GET  /entry                                   the entry point: 200
//   HEAD/GET  /ca/cacert.pem                           the CA bundle, with an
//             etag; 304 when If-None-Match names it
//   GET       /ca/cacert.pem.sha256                    the bundle's digest
//   POST      /reg                                     head registration
//   POST      /reg/<id>/children                       child registration
//   POST      /reg/<id>/events                         {"status":true}
//   POST      /v1/devices/<id>/telemetry               {"success":true}
//   POST      /v1/devices/<id>/children/telemetries    {}
//   GET/POST  /v1/devices/<id>/command                 404 unless scripted
//   POST      /v1/devices/<id>/dumps/...               {}
//
// A registration answers {"id","access_key","hub_url"} with the next of
// idFor(1), idFor(2), ... (and keyFor of the same number) and
// its own base URL as hub URL. Anything else answers 404 {"error":"Not found"}.
#pragma once

#include "test_pki.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexa::sim {

struct RecordedRequest {
    std::string method;
    std::string target; // as sent, percent-encoding kept
    std::string body;
    std::multimap<std::string, std::string> headers; // names in lower case
    int answeredStatus = 0;

    // The first value of a header (name in any case), or "".
    std::string header(const std::string &name) const;
    // How many times the header (name in any case) was sent.
    std::size_t headerCount(const std::string &name) const;
};

struct CloudReply {
    CloudReply() = default;
    CloudReply(int status, std::string body) : status(status), body(std::move(body)) {}

    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    // Held this long before it is answered (a stalled cloud), or until the
    // stand-in stops.
    std::chrono::milliseconds delay{0};
};

class FakeCloud {
public:
    // Serves with the given certificate; the CA bundle it publishes is
    // `bundlePem` (a file path).
    FakeCloud(const IssuedCert &cert, const std::string &bundlePath);
    ~FakeCloud();
    FakeCloud(const FakeCloud &) = delete;
    FakeCloud &operator=(const FakeCloud &) = delete;

    // The id and access key of the n-th registration (from 1).
    static std::string idFor(int n);
    static std::string keyFor(int n);

    uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;
    std::string entryPoint() const { return baseUrl() + "/entry"; }
    std::string regUrl() const { return baseUrl() + "/reg"; }
    std::string bundleUrl() const { return baseUrl() + "/ca/cacert.pem"; }

    // Publishes another bundle (its content read from the file) under a new
    // etag; the digest served follows unless overridden.
    void setBundle(const std::string &bundlePath, const std::string &etag);
    // Serves this text as the digest file instead of the real digest.
    void setChecksumText(const std::string &text);
    // Leaves the etag header out of bundle replies.
    void omitEtag(bool omit);

    // The next request with this method and exact target gets `reply`
    // (queued replies are used once each, in order).
    void script(const std::string &method, const std::string &target, CloudReply reply);
    // Every request with this method and exact target gets `reply`, after
    // the queued ones.
    void always(const std::string &method, const std::string &target, CloudReply reply);

    // While down, every request is answered 503.
    void setOutage(bool down);

    std::vector<RecordedRequest> requests() const;
    // The requests whose method matches and whose target starts with prefix.
    std::vector<RecordedRequest> requestsTo(const std::string &method, const std::string &prefix) const;
    void clearRecord();

private:
    struct Server;
    CloudReply answer(const RecordedRequest &request);
    CloudReply chooseReply(const RecordedRequest &request);
    CloudReply defaultAnswer(const RecordedRequest &request);

    mutable std::mutex mutex_;
    std::vector<RecordedRequest> record_;
    std::map<std::string, std::deque<CloudReply>> scripted_;
    std::map<std::string, CloudReply> fixed_;
    std::string bundle_;
    std::string etag_ = "\"bundle-1\"";
    std::string checksumText_;
    bool checksumOverridden_ = false;
    bool omitEtag_ = false;
    bool outage_ = false;
    bool stopping_ = false;
    std::condition_variable stopCv_;
    int nextId_ = 1;
    uint16_t port_ = 0;
    std::unique_ptr<Server> server_;
};

// SHA-256 of the text as lower-case hex.
std::string sha256Hex(const std::string &text);

} // namespace vexa::sim
