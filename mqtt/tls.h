// TLS for the link: the certificate authorities of --cafile and --capath,
// and the client certificate of --cert and --key, checked when the bridge
// starts; the broker's certificate checked against the broker's name, which
// the handshake also sends, although the link connects to an address
// resolved beforehand; and, for the log, why a certificate was refused, or
// that the broker asked for one the bridge does not have.
#ifndef MQTT_TLS_H
#define MQTT_TLS_H

#include "options.h"

#include <cstddef>

struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_st;
struct x509_st;
struct x509_store_ctx_st;

namespace mqtt {

class Tls {
  public:
    Tls() = default;
    ~Tls();
    Tls(const Tls &) = delete;
    Tls &operator=(const Tls &) = delete;

    // Makes the context when --cafile or --capath is given. False with the
    // reason in `message`, naming the file: it cannot be read, holds no
    // certificate, or (--key) is readable by others, encrypted, or not the
    // key of --cert.
    bool set_up(const Config &config, char *message, std::size_t size);
    // The context for the client library; null without TLS.
    ssl_ctx_st *context() const { return context_; }

    // Why the broker's certificate was refused in the last handshake; empty
    // when it was not. clear() before each attempt.
    const char *refusal() const { return refusal_; }
    // The broker asked for a client certificate in the last handshake, and
    // the bridge has none.
    bool certificate_asked() const { return certificate_asked_; }
    void clear() {
        refusal_[0] = '\0';
        certificate_asked_ = false;
    }

  private:
    static int verify(int ok, x509_store_ctx_st *store);
    static void on_state(const ssl_st *ssl, int where, int ret);
    static int on_certificate_asked(ssl_st *ssl, x509_st **certificate, evp_pkey_st **key);

    ssl_ctx_st *context_ = nullptr;
    const char *name_ = nullptr;
    char refusal_[128] = {};
    bool certificate_asked_ = false;
};

} // namespace mqtt

#endif
