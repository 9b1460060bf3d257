/*
 * Builds a throwaway PKI with OpenSSL for TLS tests. The constructor makes two self-signed P-256
 * authorities: a trusted one, whose certificate is written as test-ca.pem, and a stranger that is
 * never written. issue() makes a leaf server certificate signed by either authority and writes its
 * certificate and key as PEM files named after the request. Every certificate gets its names and
 * extensions before X509_sign, because the signature covers them.
 */
#include "test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace vexa::sim {

namespace {

// Makes a fresh P-256 key with the OpenSSL 3 one-call generator. The caller owns it and frees it
// with EVP_PKEY_free.
EVP_PKEY *newKey()
{
    EVP_PKEY *key = EVP_EC_gen("prime256v1");
    if (!key)
        throw std::runtime_error("EC key generation failed");
    return key;
}

// The context names both issuer and subject so that "hash" (subject key id from the cert's own
// key) and "keyid" (authority key id copied from the issuer's subject key id) can be resolved.
// With no config database, only literal values work.
void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("bad certificate extension " + value);
    // X509_add_ext stores its own copy, so the local extension is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Version 2 is X.509 v3, since the field counts from zero. from and to are seconds relative to
// now, so -86400 starts the validity a day ago. The issuer name and the signature are left to the
// caller.
X509 *newCert(EVP_PKEY *key, const std::string &commonName, long serial, long from, long to)
{
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), from);
    X509_gmtime_adj(X509_getm_notAfter(cert), to);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
}

// A non-null cert selects the certificate writer. Otherwise the key is written unencrypted. The
// file is closed before any throw, so a failed write can leave a partial file behind.
void writePem(const std::string &path, X509 *cert, EVP_PKEY *key)
{
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        throw std::runtime_error("cannot write " + path);
    bool ok = cert ? PEM_write_X509(file, cert) == 1
                   : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    if (!ok)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

struct TestPki::Authority {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;

    Authority(const std::string &commonName, long serial)
    {
        key = newKey();
        // The authority is valid from one day ago to ten days ahead, which covers any leaf window
        // that stays inside those bounds.
        cert = newCert(key, commonName, serial, -86400, 10 * 86400);
        // The issuer is its own subject, which makes the certificate self-signed.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert, cert, NID_subject_key_identifier, "hash");
        X509_sign(cert, key, EVP_sha256());
    }
    ~Authority()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestPki::TestPki(const std::string &dir) : dir_(dir)
{
    // The CA takes serial 1 and the stranger serial 2, so issued leaves start at 3 and each gets a
    // distinct serial.
    ca_ = new Authority("vexa test CA", serial_++);
    stranger_ = new Authority("untrusted test CA", serial_++);
    caPath_ = dir_ + "/test-ca.pem";
    writePem(caPath_, ca_->cert, nullptr);
}

TestPki::~TestPki()
{
    delete ca_;
    delete stranger_;
}

IssuedCert TestPki::issue(const CertRequest &request)
{
    // A stranger-signed leaf fails verification against caPath(), because only the trusted CA is
    // ever written to disk.
    Authority &issuer = request.signedByTestCa ? *ca_ : *stranger_;
    EVP_PKEY *key = newKey();
    X509 *cert = newCert(key, request.name, serial_++, request.validFromSeconds, request.validToSeconds);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer.cert));
    std::string alt;
    for (const auto &name : request.altNames)
        alt += (alt.empty() ? "" : ",") + name;
    if (!alt.empty())
        addExtension(cert, issuer.cert, NID_subject_alt_name, alt);
    addExtension(cert, issuer.cert, NID_basic_constraints, "CA:FALSE");
    addExtension(cert, issuer.cert, NID_ext_key_usage, "serverAuth");
    // "keyid" reads the issuer's subject key identifier, which each Authority sets with "hash".
    addExtension(cert, issuer.cert, NID_authority_key_identifier, "keyid");
    X509_sign(cert, issuer.key, EVP_sha256());

    // The file names come from request.name, so issuing the same name twice overwrites the earlier
    // files.
    IssuedCert issued{dir_ + "/" + request.name + ".pem", dir_ + "/" + request.name + ".key"};
    writePem(issued.certPath, cert, nullptr);
    writePem(issued.keyPath, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return issued;
}

} // namespace vexa::sim
