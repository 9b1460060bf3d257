// The web client against the stand-in cloud over HTTPS with a private CA.
#include "checksum.h"
#include "cloud_test_support.h"
#include "logging.h"
#include "telemetry_test_support.h"
#include "web_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace vexa::telemetry;
using namespace vexa::telemetry::testkit;
using vexa::sim::CertRequest;
using vexa::sim::CloudReply;
using vexa::sim::FakeCloud;

namespace {

// What the install callback was given.
struct Install {
    // Path of the bundle file the client asked to install.
    std::string bundle;
    std::string etag;
    // The bundle's text read during the call, so the test can compare what was offered for
    // install.
    std::string content;
    int calls = 0;
    // Value recordInstall returns; a test sets it to make the install fail.
    int result = 0;
};
// Shared by recordInstall and both fixtures; each fixture's SetUp resets it so counts start at
// zero per test.
Install g_install;

// Records its arguments, copies the bundle file's content (empty when unreadable) and returns the
// preset result.
int recordInstall(const std::string &bundle, const std::string &etag)
{
    ++g_install.calls;
    g_install.bundle = bundle;
    g_install.etag = etag;
    g_install.content = vexa::test::readFile(bundle).value_or("");
    return g_install.result;
}

class WebClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_install = Install{};
        // A known etag: the start-up check does not run.
        bench.dir.write("etag", "\"bundle-1\"\n");
        ASSERT_EQ(client.SetCertificateChain(bench.installedBundle(), bench.dir.file("etag"), recordInstall), 0);
        // These two headers go on the client's common list and are expected on each later POST.
        ASSERT_EQ(client.AddHeader("accept: application/json"), 0);
        ASSERT_EQ(client.AddHeader("content-type: application/json"), 0);
        // Requests made while the fixture was set up are dropped, so each test counts only its
        // own.
        bench.cloud.clearRecord();
    }

    std::string url(const std::string &target) { return bench.cloud.baseUrl() + target; }

    LogCapture logs;
    CloudBench bench;
    WebClient client;
};

} // namespace

TEST_F(WebClientTest, PostCarriesBodyAndJsonHeaders)
{
    // An extra common header joins the two from SetUp and is sent with them.
    ASSERT_EQ(client.AddHeader("authorization: key-7"), 0);
    std::string reply = "stale";
    EXPECT_EQ(client.SendPost(url("/v1/devices/d1/telemetry"), "{\"status\":\"online\"}", &reply), 0);
    EXPECT_EQ(reply, "{\"success\":true}");
    auto posts = bench.cloud.requestsTo("POST", "/v1/devices/d1/telemetry");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "{\"status\":\"online\"}");
    EXPECT_EQ(posts[0].header("accept"), "application/json");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    EXPECT_EQ(posts[0].header("authorization"), "key-7");
}

TEST_F(WebClientTest, ErrorReplyFailsAndItsBodyIsKept)
{
    // A 401 gives -1, but its body still reaches the reply. The first log line carries curl's "No
    // error" text because the transfer itself succeeded, and the second carries the body.
    bench.cloud.script("POST", "/v1/devices/d1/telemetry", CloudReply{401, "{\"error\":\"Not authorized\"}"});
    std::string reply;
    EXPECT_EQ(client.SendPost(url("/v1/devices/d1/telemetry"), "{}", &reply), -1);
    EXPECT_EQ(reply, "{\"error\":\"Not authorized\"}");
    EXPECT_TRUE(logs.has(LogLevel::Error, "SendPost failed: (HTTP:401) No error"));
    EXPECT_TRUE(logs.has(LogLevel::Error, "\tSendPost, server response: {\"error\":\"Not authorized\"}"));
}

// Each earlier request leaves options on a shared handle that would change a
// POST: a HEAD's NOBODY, a check's FAILONERROR (hides the error body), a
// download's header list and file writer.
struct EarlierRequest {
    const char *name;
    void (*run)(WebClient &, const std::string &base, const std::string &dir);
};

// Runs one earlier request of each kind on the same client, then checks that the next POST is
// unaffected by it.
class CleanHandleTest : public WebClientTest, public ::testing::WithParamInterface<EarlierRequest> {};

TEST_P(CleanHandleTest, PostAfterwardsIsAPlainPostWithItsErrorBody)
{
    GetParam().run(client, bench.cloud.baseUrl(), bench.dir.path());
    // Only the POST is to be counted, so whatever the earlier request recorded is dropped.
    bench.cloud.clearRecord();
    bench.cloud.script("POST", "/v1/devices/d1/telemetry", CloudReply{400, "{\"error\":\"bad\"}"});
    std::string reply;
    EXPECT_EQ(client.SendPost(url("/v1/devices/d1/telemetry"), "{\"a\":1}", &reply), -1);
    EXPECT_EQ(reply, "{\"error\":\"bad\"}");
    auto all = bench.cloud.requests();
    // A single recorded request shows the POST is sent as a POST with its body, not turned into
    // another method.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].body, "{\"a\":1}");
    EXPECT_EQ(all[0].header("accept"), "application/json");
    // No If-None-Match from the bundle check may carry over to the POST.
    EXPECT_EQ(all[0].headerCount("if-none-match"), 0u);
}

// Each test instance is named after its param's name field, such as
// After/CleanHandleTest.download.
INSTANTIATE_TEST_SUITE_P(
    After, CleanHandleTest,
    ::testing::Values(
        EarlierRequest{"check_url", [](WebClient &c, const std::string &base, const std::string &) {
                           c.checkUrl(base + "/entry");
                       }},
        EarlierRequest{"failed_check", [](WebClient &c, const std::string &base, const std::string &) {
                           c.checkUrl(base + "/missing");
                       }},
        EarlierRequest{"download", [](WebClient &c, const std::string &base, const std::string &dir) {
                           c.DownloadFile(base + "/ca/cacert.pem", dir + "/copy.pem", "key-1");
                       }},
        EarlierRequest{"bundle_check", [](WebClient &c, const std::string &, const std::string &) {
                           std::string etag;
                           c.checkForNewCaBundle(etag);
                       }},
        EarlierRequest{"event", [](WebClient &c, const std::string &base, const std::string &) {
                           std::string reply;
                           c.SendEvent(base + "/reg/d1/events", "{}", &reply, "authorization: ev");
                       }}),
    [](const ::testing::TestParamInfo<EarlierRequest> &info) { return std::string(info.param.name); });

TEST_F(WebClientTest, EventUsesItsOwnHeadersOnly)
{
    ASSERT_EQ(client.AddHeader("authorization: head-key"), 0);
    std::string reply;
    // An event carries only the header passed to SendEvent: the common authorization header is
    // left off, so exactly one authorization arrives.
    EXPECT_EQ(client.SendEvent(url("/reg/c1/events"), "{\"name\":\"clip\"}", &reply, "authorization: child-key"), 0);
    EXPECT_EQ(reply, "{\"status\":true}");
    auto events = bench.cloud.requestsTo("POST", "/reg/c1/events");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].headerCount("authorization"), 1u);
    EXPECT_EQ(events[0].header("authorization"), "child-key");
}

TEST_F(WebClientTest, GetReadsTheReply)
{
    // The scripted reply answers the first GET only; the repeat gets the fake cloud's not-found
    // reply, so it returns -1 and logs that body.
    bench.cloud.script("GET", "/v1/devices/d1/command", CloudReply{200, "{\"id\":\"c1\"}"});
    std::string reply;
    EXPECT_EQ(client.GetRequest(url("/v1/devices/d1/command"), &reply), 0);
    EXPECT_EQ(reply, "{\"id\":\"c1\"}");
    EXPECT_EQ(client.GetRequest(url("/v1/devices/d1/command"), &reply), -1);
    EXPECT_TRUE(logs.has(LogLevel::Error, "GetRequest, server response: {\"error\":\"Not found\"}"));
}

TEST_F(WebClientTest, TwoUploadsSendEachFileHeaderOnce)
{
    // File headers are kept apart from the common list and are added to uploads.
    ASSERT_EQ(client.AddFileHeader("authorization: key-3"), 0);
    // A real gzip stream: the stand-in undoes the content encoding.
    const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xc9\x4f\xd7\x4d\xaa\x2c\x49\x2d\x06\x00\x59\x04\x0d\xd7\x09\x00\x00\x00", 29);
    // The compressed bytes are written unchanged; the fake cloud decodes them by their
    // content-encoding, so the body compared below is the decoded text.
    bench.dir.write("dump.tar.gz", gzipped);
    const std::string target = "/v1/devices/d1/dumps/application%2Fgzip/x-log.tar.gz";
    // Two uploads check that the second does not add the file headers again on top of the first.
    for (int i = 0; i < 2; ++i) {
        std::string reply;
        EXPECT_EQ(client.SendFile(url(target), bench.dir.file("dump.tar.gz"), &reply), 0);
    }
    auto uploads = bench.cloud.requestsTo("POST", target);
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto &u : uploads) {
        EXPECT_EQ(u.body, "log-bytes");
        for (const char *name : {"authorization", "content-type", "accept", "content-encoding"})
            EXPECT_EQ(u.headerCount(name), 1u) << name;
        // The upload's content-type replaces the JSON one from SetUp rather than being sent next
        // to it, since each header name appears once.
        EXPECT_EQ(u.header("content-type"), "application/octet-stream");
        EXPECT_EQ(u.header("content-encoding"), "gzip");
    }
}

TEST_F(WebClientTest, MissingUploadFileIsNotSentAsAnEmptyBody)
{
    std::string reply;
    // A missing file fails with -1 before any connection, so nothing is recorded.
    EXPECT_EQ(client.SendFile(url("/v1/devices/d1/dumps/x"), bench.dir.file("none.tar.gz"), &reply), -1);
    EXPECT_TRUE(bench.cloud.requests().empty());
}

TEST_F(WebClientTest, OversizedReplyFails)
{
    // A reply one byte over k_max_reply_bytes is refused with -1 even though its status is 200.
    bench.cloud.script("GET", "/v1/devices/d1/command", CloudReply{200, std::string(k_max_reply_bytes + 1, 'x')});
    std::string reply;
    EXPECT_EQ(client.GetRequest(url("/v1/devices/d1/command"), &reply), -1);
    EXPECT_TRUE(logs.hasPrefix(LogLevel::Error, "GetRequest: reply larger than"));
}

TEST_F(WebClientTest, StalledReplyEndsWithinTheRequestBound)
{
    CloudSettings settings = cloudSettings();
    settings.requestTimeoutSeconds = 1;
    // The request bound is cut to one second through the test seam, so a reply held for 30 seconds
    // must be abandoned.
    test_seam::setCloudSettings(settings);
    // Held far past the bound; the stand-in lets it go when the test ends.
    CloudReply slow{200, "{}"};
    slow.delay = std::chrono::seconds(30);
    bench.cloud.script("POST", "/v1/devices/d1/telemetry", slow);
    auto start = std::chrono::steady_clock::now();
    std::string reply;
    EXPECT_EQ(client.SendPost(url("/v1/devices/d1/telemetry"), "{}", &reply), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // HTTP 0 in the log means no status arrived; the text is curl's timeout message.
    EXPECT_TRUE(logs.has(LogLevel::Error, "SendPost failed: (HTTP:0) Timeout was reached"));
}

TEST_F(WebClientTest, DownloadOf404FailsWithTheStatus)
{
    // A 404 during a download gives -2, not -1, and the log names the status.
    EXPECT_EQ(client.DownloadFile(url("/nothing"), bench.dir.file("x"), ""), -2);
    EXPECT_TRUE(logs.has(LogLevel::Error, "DownloadFile failed: (HTTP:404) curl err: No error"));
    // A target file in a directory that does not exist also gives -2, logged before or without
    // writing anything.
    EXPECT_EQ(client.DownloadFile(url("/ca/cacert.pem"), bench.dir.file("no/such/dir"), ""), -2);
    EXPECT_TRUE(logs.has(LogLevel::Error, "failed to open " + bench.dir.file("no/such/dir")));
}

TEST_F(WebClientTest, RedirectIsNotFollowedToPlainHttp)
{
    CloudReply redirect{302, ""};
    redirect.headers["Location"] = "http://127.0.0.1:" + std::to_string(bench.cloud.port()) + "/entry";
    bench.cloud.script("POST", "/v1/devices/d1/telemetry", redirect);
    std::string reply;
    EXPECT_EQ(client.SendPost(url("/v1/devices/d1/telemetry"), "{}", &reply), -1);
    // The 302 to plain HTTP is not followed: the only recorded request is the original POST.
    EXPECT_EQ(bench.cloud.requests().size(), 1u);
    // checkUrl also refuses a plain-HTTP address outright.
    EXPECT_EQ(client.checkUrl("http://127.0.0.1:" + std::to_string(bench.cloud.port()) + "/entry"), -1);
}

TEST_F(WebClientTest, ClearedHeadersAreNotSent)
{
    ASSERT_EQ(client.AddHeader("authorization: key-1"), 0);
    // clearHeaders removes the JSON headers from SetUp as well as the authorization header, so
    // content-type is no longer JSON.
    client.clearHeaders();
    std::string reply;
    client.SendPost(url("/v1/devices/d1/telemetry"), "{}", &reply);
    auto posts = bench.cloud.requestsTo("POST", "/v1/devices/d1/telemetry");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].headerCount("authorization"), 0u);
    EXPECT_NE(posts[0].header("content-type"), "application/json");
}

// ---- TLS as users rely on it ----

struct TlsCase {
    const char *name;
    CertRequest cert;
};

class TlsRefusalTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsRefusalTest, ServerIsRefused)
{
    vexa::test::TempDir dir;
    vexa::sim::TestPki pki(dir.path());
    // Each case serves the fake cloud with a certificate from the same test PKI, issued with the
    // fault the case names; the client trusts the PKI's CA only.
    FakeCloud cloud(pki.issue(GetParam().cert), pki.caPath());
    ScopedCloudSettings settings(cloud.entryPoint(), cloud.bundleUrl(), dir.path());
    LogCapture logs;
    WebClient client;
    dir.write("etag", "\"bundle-1\"");
    ASSERT_EQ(client.SetCertificateChain(pki.caPath(), dir.file("etag"), nullptr), 0);
    // The handshake fails, so no HTTP status is seen and the log shows HTTP:0.
    EXPECT_EQ(client.checkUrl(cloud.entryPoint()), -1);
    EXPECT_TRUE(logs.hasPrefix(LogLevel::Error, "check_url failed: (HTTP:0)"));
    std::string reply;
    EXPECT_EQ(client.SendPost(cloud.regUrl(), "{}", &reply), -1);
    // The POST is refused before any request reaches the server, so the cloud records nothing.
    EXPECT_TRUE(cloud.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusalTest,
    ::testing::Values(TlsCase{"wrong_host", {"other", {"DNS:cloud.example"}}},
                      TlsCase{"expired", {"expired", {"IP:127.0.0.1"}, -7 * 86400, -86400}},
                      TlsCase{"not_yet_valid", {"future", {"IP:127.0.0.1"}, 86400, 7 * 86400}},
                      TlsCase{"unknown_ca", {"stranger", {"IP:127.0.0.1"}, -3600, 86400, false}}),
    [](const ::testing::TestParamInfo<TlsCase> &info) { return std::string(info.param.name); });

TEST(TlsAccepted, CertificateOfTheTrustedCaForTheHostIsAccepted)
{
    // The bench's own certificate, issued for the host by the CA in the installed bundle, passes
    // verification.
    CloudBench bench;
    WebClient client;
    bench.dir.write("etag", "\"bundle-1\"");
    ASSERT_EQ(client.SetCertificateChain(bench.installedBundle(), bench.dir.file("etag"), nullptr), 0);
    EXPECT_EQ(client.checkUrl(bench.cloud.entryPoint()), 0);
}

// ---- CA bundle update ----

class CaBundleTest : public ::testing::Test {
protected:
    void SetUp() override { g_install = Install{}; }

    // The first check runs inside SetCertificateChain when no etag is known.
    int startWithoutEtag()
    {
        // "no-etag" is never written, so no etag is known and the start-up check runs.
        return client.SetCertificateChain(bench.installedBundle(), bench.dir.file("no-etag"), recordInstall);
    }

    LogCapture logs;
    CloudBench bench;
    WebClient client;
};

TEST_F(CaBundleTest, NoEtagAtStartFetchesVerifiesAndInstalls)
{
    // With no etag the client checks the bundle URL with HEAD, fetches and verifies the bundle,
    // and offers it as cacert.new with the new etag. Only after the install does caEtag() report
    // that etag.
    ASSERT_EQ(startWithoutEtag(), 0);
    ASSERT_EQ(g_install.calls, 1);
    EXPECT_EQ(g_install.bundle, bench.dir.file("cacert.new"));
    EXPECT_EQ(g_install.etag, "\"bundle-1\"");
    EXPECT_EQ(g_install.content, *vexa::test::readFile(bench.pki.caPath()));
    EXPECT_EQ(client.caEtag(), "\"bundle-1\"");
    auto heads = bench.cloud.requestsTo("HEAD", "/ca/cacert.pem");
    ASSERT_EQ(heads.size(), 1u);
    // Besides the bundle check there is exactly one HEAD to the entry point, the connection test.
    EXPECT_EQ(bench.cloud.requestsTo("HEAD", "/entry").size(), 1u); // the test connection
}

TEST_F(CaBundleTest, CheckedAtMostOncePerDayAndNotFetchedWhenUnchanged)
{
    // The check is triggered by later requests; after start-up the next SendPost made before the
    // interval has passed sends no HEAD.
    ASSERT_EQ(startWithoutEtag(), 0);
    bench.cloud.clearRecord();
    std::string reply;
    client.SendPost(bench.cloud.regUrl(), "{}", &reply);
    // One second short of k_ca_check_interval still sends no HEAD; the next second reaches the
    // interval and one HEAD is sent.
    g_testClock += k_ca_check_interval - 1;
    client.SendPost(bench.cloud.regUrl(), "{}", &reply);
    EXPECT_TRUE(bench.cloud.requestsTo("HEAD", "/ca/").empty());
    g_testClock += 1;
    client.SendPost(bench.cloud.regUrl(), "{}", &reply);
    auto heads = bench.cloud.requestsTo("HEAD", "/ca/cacert.pem");
    ASSERT_EQ(heads.size(), 1u);
    // The conditional HEAD carries the stored etag; the bundle is unchanged, so no GET follows and
    // install is not called again.
    EXPECT_EQ(heads[0].header("if-none-match"), "\"bundle-1\"");
    EXPECT_TRUE(bench.cloud.requestsTo("GET", "/ca/").empty());
    EXPECT_EQ(g_install.calls, 1);
}

TEST_F(CaBundleTest, UpperCaseChecksumMatches)
{
    // The expected digest is turned to upper case one character at a time; the bundle is still
    // installed, so the digest comparison ignores case.
    std::string digest = vexa::sim::sha256Hex(*vexa::test::readFile(bench.pki.caPath()));
    for (char &c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bench.cloud.setChecksumText(digest + "  cacert.pem\n");
    ASSERT_EQ(startWithoutEtag(), 0);
    EXPECT_EQ(g_install.calls, 1);
}

struct RefusedBundle {
    const char *name;
    std::string checksumText; // "" keeps the real digest
    // Served from a second, separate PKI with etag "bundle-2", so it cannot verify the cloud's
    // certificate.
    bool strangerBundle;      // a bundle that does not trust the cloud
    // Makes the fake cloud answer the bundle check without an ETag header.
    bool omitEtag;
    // Start of the log line expected for this refusal.
    std::string logPrefix;
};

class RefusedBundleTest : public CaBundleTest, public ::testing::WithParamInterface<RefusedBundle> {};

TEST_P(RefusedBundleTest, IsNotInstalledAndEtagKept)
{
    const RefusedBundle &c = GetParam();
    if (!c.checksumText.empty())
        bench.cloud.setChecksumText(c.checksumText);
    if (c.strangerBundle) {
        vexa::test::TempDir other;
        vexa::sim::TestPki otherPki(other.path());
        bench.cloud.setBundle(otherPki.caPath(), "\"bundle-2\"");
    }
    bench.cloud.omitEtag(c.omitEtag);
    // Start-up still returns 0 although the bundle is refused; install is not called and no etag
    // is adopted.
    ASSERT_EQ(startWithoutEtag(), 0);
    EXPECT_EQ(g_install.calls, 0);
    EXPECT_EQ(client.caEtag(), "");
    EXPECT_TRUE(logs.hasPrefix(c.logPrefix)) << c.logPrefix;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBundleTest,
    ::testing::Values(
        RefusedBundle{"wrong_digest", std::string(64, '0') + "\n", false, false, "checkAndUpdateCa: Checksum failed"},
        RefusedBundle{"empty_checksum_file", "\n", false, false, "checkAndUpdateCa: Checksum failed"},
        RefusedBundle{"short_digest", "ab\n", false, false, "checkAndUpdateCa: Checksum failed"},
        RefusedBundle{"does_not_trust_cloud", "", true, false, "validateCaBundle: rv: 0"},
        RefusedBundle{"no_etag_header", "", false, true, "Cannot get etag header, error: "}),
    [](const ::testing::TestParamInfo<RefusedBundle> &info) { return std::string(info.param.name); });

TEST_F(CaBundleTest, FailedInstallKeepsTheOldEtag)
{
    // The install callback is called once but reports failure, so the fetched bundle's etag is not
    // adopted.
    g_install.result = -1;
    ASSERT_EQ(startWithoutEtag(), 0);
    EXPECT_EQ(g_install.calls, 1);
    EXPECT_EQ(client.caEtag(), "");
}

// ---- digests ----

TEST(Checksum, KnownDigestAndHex)
{
    vexa::test::TempDir dir;
    dir.write("abc", "abc");
    std::string out;
    // sha256File writes the file's digest as lowercase hex, 64 characters, and returns 0.
    ASSERT_EQ(sha256File(dir.file("abc"), out), 0);
    EXPECT_EQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // toHex writes two lowercase digits per byte and keeps leading zeros: 0x00 gives "00" and 0x0f
    // gives "0f".
    toHex(bytes, sizeof bytes, out);
    EXPECT_EQ(out, "000fa5ff");
}

TEST(Checksum, UnreadableInputGivesNoDigest)
{
    vexa::test::TempDir dir;
    LogCapture logs;
    std::string out = "old";
    // A missing file gives -1, clears the previous output and logs the path.
    EXPECT_EQ(sha256File(dir.file("missing"), out), -1);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(logs.has(LogLevel::Error, "checksumFile: Failed to open " + dir.file("missing")));
    // A directory opens but cannot be read: no digest of an empty input.
    EXPECT_EQ(sha256File(dir.path(), out), -1);
    EXPECT_EQ(out, "");
    dir.write("abc", "abc");
    // With MBEDTLS_MD_NONE no digest can be made, so checksumFile returns -1 even for a readable
    // file.
    EXPECT_EQ(checksumFile(dir.file("abc"), out, MBEDTLS_MD_NONE), -1);
}
