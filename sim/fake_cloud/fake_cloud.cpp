/*
 * Runs an HTTPS server on a loopback port in its own thread, recording each request its handler
 * receives. Each reply is chosen in order: an outage answer, then a queued one-shot reply, then a
 * fixed reply, then built-in answers for the CA bundle, its checksum, registration and device
 * endpoints. One mutex guards everything the handler thread and the test's setters share: the
 * record, queues, bundle, etag, flags and id counter. The constructor returns only once the server
 * is running, and the destructor wakes delayed replies before stopping and joining the thread.
 */
#include "fake_cloud.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace vexa::sim {

namespace {

const char k_bundle_target[] = "/ca/cacert.pem";
const char k_checksum_target[] = "/ca/cacert.pem.sha256";
const char k_entry_target[] = "/entry";
const char k_reg_target[] = "/reg";
const char k_not_found[] = "{\"error\":\"Not found\"}";

// Header names are stored lower case so lookups ignore case. The unsigned char parameter keeps
// tolower defined for bytes above 127.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Throws when the file cannot be opened. The constructor and setBundle rely on this to fail early.
std::string readAll(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

CloudReply json(int status, const std::string &body)
{
    CloudReply reply;
    reply.status = status;
    reply.body = body;
    reply.headers["Content-Type"] = "application/json";
    return reply;
}

} // namespace

// Yields 64 lowercase hex characters, two per digest byte: the high nibble, then the low one. For
// example, 0xA7 gives "a7".
std::string sha256Hex(const std::string &text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0f]);
    }
    return out;
}

// Zero-pads n to 8 digits and puts its last three digits after 'd'. For example, n=1 gives
// "00000001-0000-4000-8000-00000000d001", which is 36 characters and fits the 40-byte buffer.
std::string FakeCloud::idFor(int n)
{
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-00000000d%03d", n, n % 1000);
    return id;
}

// Same layout as idFor, with 'k' in place of 'd'.
std::string FakeCloud::keyFor(int n)
{
    char key[40];
    std::snprintf(key, sizeof key, "%08d-0000-4000-8000-00000000k%03d", n, n % 1000);
    return key;
}

std::string RecordedRequest::header(const std::string &name) const
{
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

std::size_t RecordedRequest::headerCount(const std::string &name) const
{
    return headers.count(lower(name));
}

struct FakeCloud::Server {
    httplib::SSLServer http;
    std::thread thread;
    Server(const IssuedCert &cert) : http(cert.certPath.c_str(), cert.keyPath.c_str()) {}
};

FakeCloud::FakeCloud(const IssuedCert &cert, const std::string &bundlePath) : bundle_(readAll(bundlePath))
{
    server_ = std::make_unique<Server>(cert);
    if (!server_->http.is_valid())
        throw std::runtime_error("fake cloud: certificate or key not usable");
    // Copies the request with lower-cased header names, lets answer() choose and record the reply,
    // then writes it out.
    auto handler = [this](const httplib::Request &req, httplib::Response &res) {
        RecordedRequest request;
        request.method = req.method;
        request.target = req.target;
        request.body = req.body;
        for (const auto &h : req.headers)
            request.headers.emplace(lower(h.first), h.second);
        CloudReply reply = answer(request);
        if (reply.delay.count() > 0) {
            // A stalled reply ends early when the cloud stops.
            std::unique_lock<std::mutex> lock(mutex_);
            // wait_for releases mutex_ while waiting, so other requests are answered during the
            // delay; stopping_ cuts it short.
            stopCv_.wait_for(lock, reply.delay, [this] { return stopping_; });
        }
        res.status = reply.status;
        for (const auto &h : reply.headers)
            res.set_header(h.first.c_str(), h.second);
        auto type = reply.headers.find("Content-Type");
        // Without a Content-Type header the body is sent as text/plain.
        res.set_content(reply.body, type == reply.headers.end() ? "text/plain" : type->second.c_str());
    };
    server_->http.Get(".*", handler);
    server_->http.Post(".*", handler);
    server_->http.Put(".*", handler);
    // The system picks a free port; 0 or less means binding failed.
    int port = server_->http.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        throw std::runtime_error("fake cloud: cannot bind");
    port_ = static_cast<uint16_t>(port);
    server_->thread = std::thread([this] { server_->http.listen_after_bind(); });
    // Polls every millisecond so that baseUrl is usable as soon as construction ends.
    while (!server_->http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock and notified before stop, so any handler waiting out a delay returns
        // and stop can finish.
        stopping_ = true;
    }
    stopCv_.notify_all();
    server_->http.stop();
    if (server_->thread.joinable())
        server_->thread.join();
}

std::string FakeCloud::baseUrl() const
{
    return "https://127.0.0.1:" + std::to_string(port_);
}

void FakeCloud::setBundle(const std::string &bundlePath, const std::string &etag)
{
    // Reading happens before locking, so an unreadable file throws without changing the bundle or
    // etag.
    std::string content = readAll(bundlePath);
    std::lock_guard<std::mutex> lock(mutex_);
    bundle_ = content;
    etag_ = etag;
}

void FakeCloud::setChecksumText(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    checksumText_ = text;
    // Once set, the fixed text replaces the computed checksum for the rest of the cloud's life.
    checksumOverridden_ = true;
}

void FakeCloud::omitEtag(bool omit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    omitEtag_ = omit;
}

void FakeCloud::script(const std::string &method, const std::string &target, CloudReply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued per exact "METHOD target" key. Each reply is used once, in the order it was scripted.
    scripted_[method + " " + target].push_back(std::move(reply));
}

void FakeCloud::always(const std::string &method, const std::string &target, CloudReply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A fixed reply replaces any earlier one for the key and is never used up; queued replies for
    // the same key are taken before it.
    fixed_[method + " " + target] = std::move(reply);
}

std::vector<RecordedRequest> FakeCloud::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

// Works on a copy taken under the lock, then filters by method and target prefix.
std::vector<RecordedRequest> FakeCloud::requestsTo(const std::string &method, const std::string &prefix) const
{
    std::vector<RecordedRequest> matching;
    for (const auto &r : requests()) {
        if (r.method == method && startsWith(r.target, prefix))
            matching.push_back(r);
    }
    return matching;
}

void FakeCloud::clearRecord()
{
    std::lock_guard<std::mutex> lock(mutex_);
    record_.clear();
}

// The reply is chosen and the request recorded under one lock, so the record's order matches the
// order the replies were chosen in.
CloudReply FakeCloud::answer(const RecordedRequest &request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    CloudReply reply = chooseReply(request);
    record_.push_back(request);
    record_.back().answeredStatus = reply.status;
    return reply;
}

CloudReply FakeCloud::chooseReply(const RecordedRequest &request)
{
    if (outage_)
        return json(503, "{\"error\":\"Service unavailable\"}");
    // A HEAD is answered as its GET would be.
    std::string method = request.method == "HEAD" ? "GET" : request.method;
    // The key uses the full target, so a query string must match exactly.
    std::string key = method + " " + request.target;
    auto queued = scripted_.find(key);
    if (queued != scripted_.end() && !queued->second.empty()) {
        CloudReply reply = queued->second.front();
        queued->second.pop_front();
        return reply;
    }
    auto fixed = fixed_.find(key);
    if (fixed != fixed_.end())
        return fixed->second;
    return defaultAnswer(request);
}

void FakeCloud::setOutage(bool down)
{
    std::lock_guard<std::mutex> lock(mutex_);
    outage_ = down;
}

CloudReply FakeCloud::defaultAnswer(const RecordedRequest &request)
{
    const std::string &t = request.target;
    bool post = request.method == "POST";
    if (t == k_entry_target)
        return CloudReply{};
    if (t == k_bundle_target) {
        CloudReply reply;
        if (!omitEtag_)
            reply.headers["ETag"] = etag_;
        // Answers 304 only when an etag is sent and If-None-Match equals it exactly. With the etag
        // omitted, the full bundle is always sent.
        if (!omitEtag_ && request.header("If-None-Match") == etag_) {
            reply.status = 304;
            return reply;
        }
        reply.body = bundle_;
        return reply;
    }
    if (t == k_checksum_target) {
        CloudReply reply;
        // The default is the bundle's hex digest, two spaces and "cacert.pem", a line in sha256sum
        // format.
        reply.body = checksumOverridden_ ? checksumText_ : sha256Hex(bundle_) + "  cacert.pem\n";
        return reply;
    }
    // Registration covers POST /reg and POST /reg/<anything>/children. Each one takes the next id,
    // which is safe because answer holds mutex_.
    bool registration = post && (t == k_reg_target || (startsWith(t, std::string(k_reg_target) + "/") &&
                                                       endsWith(t, "/children")));
    if (registration) {
        int n = nextId_++;
        return json(201, "{\"id\":\"" + idFor(n) + "\",\"access_key\":\"" + keyFor(n) + "\",\"hub_url\":\"" +
                             baseUrl() + "\"}");
    }
    if (post && startsWith(t, std::string(k_reg_target) + "/") && endsWith(t, "/events"))
        return json(200, "{\"status\":true}");
    if (startsWith(t, "/v1/devices/")) {
        if (post && endsWith(t, "/children/telemetries"))
            return json(200, "{}");
        if (post && endsWith(t, "/telemetry"))
            return json(200, "{\"success\":true}");
        if (post && t.find("/dumps/") != std::string::npos)
            return json(200, "{}");
        if (post && endsWith(t, "/command"))
            return json(200, "{}");
    }
    // Any other target, and any non-POST to the device paths, gets 404.
    return json(404, k_not_found);
}

} // namespace vexa::sim
