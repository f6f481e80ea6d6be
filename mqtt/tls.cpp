#include "tls.h"
#include "private_file.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mqtt {

namespace {

bool numeric_address(const char *host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// "0123abcd.0": a certificate's subject hash, as OpenSSL looks one up in a
// directory.
bool hashed_name(const char *name) {
    for (int i = 0; i < 8; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) {
            return false;
        }
    }
    return name[8] == '.' && name[9] != '\0' &&
           std::strspn(name + 9, "0123456789") == std::strlen(name + 9);
}

// Why `path` is no regular file this process can read, or null when it is;
// `directory` says what a directory given instead is.
const char *not_a_file(const char *path, const char *directory, char *why, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::snprintf(why, size, "%s", std::strerror(errno));
        return why;
    }
    struct stat status {};
    const bool stated = fstat(fd, &status) == 0;
    ::close(fd);
    if (stated && S_ISDIR(status.st_mode)) {
        return directory;
    }
    if (!stated || !S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    return nullptr;
}

// Why --cafile cannot serve, or null when it can.
const char *cafile_problem(SSL_CTX *context, const char *path, char *why, std::size_t size) {
    if (const char *problem = not_a_file(path, "a directory: give it with --capath", why, size)) {
        return problem;
    }
    if (SSL_CTX_load_verify_locations(context, path, nullptr) != 1) {
        ERR_clear_error();
        return "holds no PEM certificate";
    }
    return nullptr;
}

// Why --cert cannot serve, or null when it can: the certificate, then any
// certificates of authorities between it and the broker's trust.
const char *cert_problem(SSL_CTX *context, const char *path, char *why, std::size_t size) {
    if (const char *problem = not_a_file(path, "not a regular file", why, size)) {
        return problem;
    }
    if (SSL_CTX_use_certificate_chain_file(context, path) != 1) {
        ERR_clear_error();
        return "holds no PEM certificate";
    }
    return nullptr;
}

// Nobody is there to type a passphrase to a service: the first request for
// one ends the read of the key.
int no_passphrase(char * /*buffer*/, int /*size*/, int /*writing*/, void *asked) {
    *static_cast<bool *>(asked) = true;
    return -1;
}

// Why --key cannot serve, or null when it can. It is read from the
// descriptor whose permissions were checked.
const char *key_problem(SSL_CTX *context, const Config &config, char *why, std::size_t size) {
    unsigned mode = 0;
    const int fd = open_private(config.key, &mode, why, size);
    if (fd < 0) {
        return why;
    }
    // Whoever may write the key, or has any say over it, could stand in for the bridge.
    if ((mode & 077U) != 0) {
        ::close(fd);
        std::snprintf(why, size,
                      "writable or executable by its group or others (mode %03o): make it "
                      "its owner's only (chmod 600)",
                      mode);
        return why;
    }
    BIO *file = BIO_new_fd(fd, BIO_CLOSE);
    if (file == nullptr) {
        ::close(fd);
        return "cannot be read: out of memory";
    }
    bool asked = false;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(file, nullptr, no_passphrase, &asked);
    BIO_free(file);
    ERR_clear_error();
    if (key == nullptr) {
        return asked ? "encrypted with a passphrase, which a service cannot be given: "
                       "decrypt it (openssl pkey)"
                     : "holds no PEM private key";
    }
    const bool taken =
        SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!taken) {
        std::snprintf(why, size, "not the key of the certificate in --cert '%s'", config.cert);
        return why;
    }
    return nullptr;
}

// Why --capath cannot serve, or null when it can.
const char *capath_problem(SSL_CTX *context, const char *path, char *why, std::size_t size) {
    DIR *directory = opendir(path);
    if (directory == nullptr) {
        std::snprintf(why, size, "%s", std::strerror(errno));
        return why;
    }
    bool found = false;
    // A stream of this call's own: readdir is safe on it.
    // cppcheck-suppress readdirCalled
    while (const dirent *entry = readdir(directory)) {
        found = found || hashed_name(entry->d_name);
    }
    closedir(directory);
    if (!found) {
        return "holds no certificate under its hash's name (run openssl rehash on it)";
    }
    if (SSL_CTX_load_verify_locations(context, nullptr, path) != 1) {
        ERR_clear_error();
        return "cannot be used as a directory of certificates";
    }
    return nullptr;
}

} // namespace

Tls::~Tls() {
    if (context_ != nullptr) {
        SSL_CTX_free(context_);
    }
}

bool Tls::set_up(const Config &config, char *message, std::size_t size) {
    if (config.cafile == nullptr && config.capath == nullptr) {
        return true;
    }
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) {
        std::snprintf(message, size, "lineio-mqtt: cannot make a TLS context");
        return false;
    }
    char why[400];
    const char *problem = nullptr;
    if (config.cafile != nullptr &&
        (problem = cafile_problem(context_, config.cafile, why, sizeof why)) != nullptr) {
        std::snprintf(message, size, "lineio-mqtt: --cafile '%s': %s", config.cafile, problem);
        return false;
    }
    if (config.capath != nullptr &&
        (problem = capath_problem(context_, config.capath, why, sizeof why)) != nullptr) {
        std::snprintf(message, size, "lineio-mqtt: --capath '%s': %s", config.capath, problem);
        return false;
    }
    if (config.cert != nullptr &&
        (problem = cert_problem(context_, config.cert, why, sizeof why)) != nullptr) {
        std::snprintf(message, size, "lineio-mqtt: --cert '%s': %s", config.cert, problem);
        return false;
    }
    if (config.key != nullptr &&
        (problem = key_problem(context_, config, why, sizeof why)) != nullptr) {
        std::snprintf(message, size, "lineio-mqtt: --key '%s': %s", config.key, problem);
        return false;
    }
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_options(context_, SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_app_data(context_, this);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, verify);
    X509_VERIFY_PARAM *check = SSL_CTX_get0_param(context_);
    name_ = config.host;
    const int named = numeric_address(name_) ? X509_VERIFY_PARAM_set1_ip_asc(check, name_)
                                             : X509_VERIFY_PARAM_set1_host(check, name_, 0);
    if (named != 1) {
        std::snprintf(message, size, "lineio-mqtt: --host '%s': cannot check a certificate for it",
                      name_);
        return false;
    }
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!numeric_address(name_)) {
        SSL_CTX_set_info_callback(context_, on_state);
    }
    SSL_CTX_set_client_cert_cb(context_, on_certificate_asked);
    return true;
}

// The first refusal of the chain is the one worth telling.
int Tls::verify(int ok, X509_STORE_CTX *store) {
    if (ok == 1) {
        return 1;
    }
    const auto *ssl = static_cast<const SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *tls = static_cast<Tls *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (tls != nullptr && tls->refusal_[0] == '\0') {
        std::snprintf(tls->refusal_, sizeof tls->refusal_, "%s",
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    }
    return 0;
}

// The client library names the server to the handshake by what it connects
// to, here an address: the handshake names the broker instead, before its
// first message goes out.
void Tls::on_state(const SSL *ssl, int where, int /*ret*/) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) {
        return;
    }
    const auto *tls = static_cast<const Tls *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (tls != nullptr && tls->name_ != nullptr) {
        SSL_ctrl(const_cast<SSL *>(ssl), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char *>(tls->name_));
    }
}

// Called only when the broker asks for a certificate and the context holds
// none: the handshake goes on without one, and the broker decides.
int Tls::on_certificate_asked(SSL *ssl, X509 ** /*certificate*/, EVP_PKEY ** /*key*/) {
    auto *tls = static_cast<Tls *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (tls != nullptr) {
        tls->certificate_asked_ = true;
    }
    return 0;
}

} // namespace mqtt
