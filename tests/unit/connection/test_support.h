// Test helpers for the WebSocket client and the connection tests: a
// throw-away certificate authority with a server certificate, generated at
// test time, and a loopback listener with a bounded accept.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace conntest {

using testsupport::TempDir;

struct TestCerts {
  std::string caFile;    // the authority's certificate (what clients trust)
  std::string certFile;  // the server's certificate, signed by the authority
  std::string keyFile;   // the server's private key
};

namespace detail {

inline bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

inline X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                      long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
  return x;
}

inline bool writeCert(const std::string& path, X509* x) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, x) == 1;
  fclose(f);
  return ok;
}

}  // namespace detail

// Generates a CA and a server certificate for `subjectAltNames` (for
// example "DNS:localhost,IP:127.0.0.1") into `dir`. Empty on failure.
inline std::optional<TestCerts> MakeTestCerts(const std::string& dir,
                                              const std::string& subjectAltNames,
                                              const std::string& prefix = "test") {
  using namespace detail;
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!caKey || !key) return std::nullopt;
  X509* ca = makeCert(caKey, prefix + " test authority", nullptr, nullptr, 1);
  bool ok = addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
            addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExt(ca, ca, NID_subject_key_identifier, "hash") &&
            X509_sign(ca, caKey, EVP_sha256()) > 0;
  X509* leaf = makeCert(key, "test server", ca, caKey, 2);
  ok = ok && addExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE") &&
       addExt(leaf, ca, NID_subject_alt_name, subjectAltNames) &&
       addExt(leaf, ca, NID_ext_key_usage, "serverAuth") &&
       addExt(leaf, ca, NID_authority_key_identifier, "keyid:always") &&
       X509_sign(leaf, caKey, EVP_sha256()) > 0;
  TestCerts out{dir + "/" + prefix + "-ca.pem", dir + "/" + prefix + "-cert.pem",
                dir + "/" + prefix + "-key.pem"};
  ok = ok && writeCert(out.caFile, ca) && writeCert(out.certFile, leaf);
  if (ok) {
    FILE* f = fopen(out.keyFile.c_str(), "w");
    ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) fclose(f);
  }
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  if (!ok) return std::nullopt;
  return out;
}

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener() : acceptor_(ioc_) {
    using boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  boost::asio::io_context& ioc() { return ioc_; }

  // Waits up to `timeout` for a connection.
  std::optional<boost::asio::ip::tcp::socket> Accept(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(ioc_);
    acceptor_.accept(s, ec);
    if (ec) return std::nullopt;
    return s;
  }
  void Close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A loopback port with nothing listening on it (bound, then released).
inline unsigned short ClosedPort() {
  Listener l;
  unsigned short p = l.port();
  l.Close();
  return p;
}

}  // namespace conntest
