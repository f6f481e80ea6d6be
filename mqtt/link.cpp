#include "link.h"

#include "common/clock.h"
#include "common/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>

namespace mqtt {

namespace {

constexpr int kMaxBackoffSeconds = 30;
// A connection that stayed up this long was no failed attempt. Longer than
// the longest wait: two clients with one id, each connection lasting the
// other's wait, never reset each other's back-off.
constexpr long long kSteadyMs = 60000;
// Connections closed this soon after the broker accepted them, twice in a
// row with no failed attempt between them, were most likely taken over by
// another client with the same id. (Once may be the broker stopping.)
constexpr long long kEarlyCloseMs = 5000;
constexpr int kHousekeepingMs = 1000; // pings and keepalive checks
constexpr int kPacketsPerStep = 64;
constexpr int kKeepaliveSeconds = 30;
constexpr int kMinKeepaliveSeconds = 5; // the least the library takes

// The keepalive the broker is told. With --offline-safe S it is S, as far as
// the library allows: the broker then gives up on a silent bridge, and
// publishes its "offline", about when the bridge gives up on a silent broker.
// The library's own check cannot serve the bridge: it pings only after a
// whole keepalive without a word, gives up a keepalive later, and takes no
// keepalive under 5 s; the link asks for answers itself (watch_silence).
int keepalive_s(const Config &config) {
    return config.offline_safe_s == 0
               ? kKeepaliveSeconds
               : std::clamp(config.offline_safe_s, kMinKeepaliveSeconds, kKeepaliveSeconds);
}

// A broker that has said nothing for this long is asked for an answer...
long long ask_after_ms(const Config &config) {
    return config.offline_safe_s * 500LL;
}

// ...and one that has said nothing for this long, though asked, is taken as
// gone: S after the question was due, so the safe outputs come at most
// 1.5 × S after the last thing heard from it.
long long silence_limit_ms(const Config &config) {
    return config.offline_safe_s * 1500LL;
}

// CONNACK codes a new attempt cannot change (MQTT 3.1.1): a wrong protocol
// version, a rejected client id, bad credentials, not authorised. Only
// "server unavailable" (3) is worth another try.
bool final_refusal(int code) {
    return code == 1 || code == 2 || code == 4 || code == 5;
}

const char *reason_of(int code) {
    return code == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(code);
}

long long monotonic_ms() {
    return lineio_monotonic_ms();
}

} // namespace

Link::Link(const Config &config, Listener &listener) : config_(config), listener_(listener) {}

Link::~Link() {
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
    }
    mosquitto_lib_cleanup();
}

bool Link::set_up(const Credentials *credentials) {
    mosquitto_lib_init();
    char client_id[kMaxIdSize + 16];
    std::snprintf(client_id, sizeof client_id, "lineio-%s", config_.id);
    client_ = mosquitto_new(client_id, true, this);
    if (client_ == nullptr) {
        std::fprintf(stderr, "lineio-mqtt: cannot make an MQTT client: %s\n", std::strerror(errno));
        return false;
    }
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_log_callback_set(client_, on_log);
    // A topic the bridge never subscribes to: unsubscribing from it asks
    // the broker for an answer and changes nothing.
    std::snprintf(ask_topic_, sizeof ask_topic_, "%s/keepalive", config_.prefix);
    Message will{};
    status_message(names_of(config_), false, &will);
    int code = mosquitto_will_set(client_, will.topic, static_cast<int>(will.payload_size),
                                  will.payload, 1, true);
    if (code == MOSQ_ERR_SUCCESS && credentials != nullptr) {
        code = mosquitto_username_pw_set(client_, credentials->user, credentials->password);
        if (code != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "lineio-mqtt: --credentials '%s': the user name: %s\n",
                         config_.credentials, reason_of(code));
            return false;
        }
    }
    if (code != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "lineio-mqtt: cannot set the client up: %s\n", reason_of(code));
        return false;
    }
    char message[512];
    if (!tls_.set_up(config_, message, sizeof message)) {
        std::fprintf(stderr, "%s\n", message);
        return false;
    }
    if (tls_.context() != nullptr) {
        // The context as it is: its checks are the ones that hold.
        mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        code = mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, tls_.context());
        if (code != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "lineio-mqtt: cannot set TLS up: %s\n", reason_of(code));
            return false;
        }
    }
    return true;
}

int Link::socket() const {
    return mosquitto_socket(client_);
}

short Link::events() const {
    return static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0));
}

int Link::timeout_ms(long long now) const {
    if (resolving_) {
        return kHousekeepingMs; // the lookup's descriptor wakes the loop
    }
    if (socket() < 0) {
        return static_cast<int>(std::clamp(retry_at_ms_ - now, 0LL, 1LL * kHousekeepingMs));
    }
    if (connected_ && config_.offline_safe_s != 0) {
        const long long next =
            heard_ms_ + (asking_ ? silence_limit_ms(config_) : ask_after_ms(config_));
        return static_cast<int>(std::clamp(next - now, 0LL, 1LL * kHousekeepingMs));
    }
    return kHousekeepingMs;
}

void Link::step(short revents, long long now) {
    if (socket() >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        mosquitto_loop_read(client_, kPacketsPerStep);
        if ((revents & POLLIN) != 0 && socket() >= 0) {
            heard_ms_ = now;
            asking_ = false;
        }
    }
    if (socket() >= 0 && (revents & POLLOUT) != 0) {
        mosquitto_loop_write(client_, kPacketsPerStep);
    }
    if (socket() >= 0 && connected_ && !closing_ && config_.offline_safe_s != 0) {
        watch_silence(now);
    }
    if (socket() >= 0) {
        mosquitto_loop_misc(client_);
    } else if (resolving_) {
        resolved(now);
    } else if (attempting_ && !closing_) {
        // The library closed the socket without a word, as it does when
        // the TLS handshake fails.
        const char *tls = tls_failure();
        failed(tls != nullptr ? tls : "the connection closed", false, now);
    } else if (!refused_ && !closing_ && now >= retry_at_ms_) {
        try_connect(now);
    }
}

void Link::try_connect(long long now) {
    tls_words_[0] = '\0';
    tls_.clear();
    went_silent_ = false;
    attempting_ = true;
    // The next address the last lookup found, after a failed attempt.
    if (next_address_ < addresses_.count) {
        connect_to(addresses_.text[next_address_++], now);
        return;
    }
    unsigned char numeric[16];
    if (inet_pton(AF_INET, config_.host, numeric) == 1 ||
        inet_pton(AF_INET6, config_.host, numeric) == 1) {
        connect_to(config_.host, now);
        return;
    }
    if (!resolver_.start(config_.host, config_.port)) {
        char why[96];
        std::snprintf(why, sizeof why, "cannot look the name up: %s", std::strerror(errno));
        failed(why, false, now);
        return;
    }
    resolving_ = true;
}

void Link::resolved(long long now) {
    char why[160];
    Addresses found;
    if (!resolver_.take(&found, why, sizeof why)) {
        return; // still looking
    }
    resolving_ = false;
    if (found.count == 0) {
        failed(why, false, now);
        return;
    }
    addresses_ = found;
    next_address_ = 0;
    connect_to(addresses_.text[next_address_++], now);
}

void Link::connect_to(const char *address, long long now) {
    const int code = mosquitto_connect_async(client_, address, config_.port, keepalive_s(config_));
    if (code != MOSQ_ERR_SUCCESS) {
        const char *tls = tls_failure();
        failed(tls != nullptr ? tls : reason_of(code), false, now);
    }
    // Otherwise the answer comes through on_connect, or on_disconnect.
}

void Link::failed(const char *reason, bool was_connected, long long now) {
    attempting_ = false;
    const long long up_ms = was_connected ? now - connected_at_ms_ : 0;
    if (was_connected && up_ms >= kSteadyMs) {
        backoff_s_ = 1;
        early_close_told_ = false;
    }
    // A connection the link dropped itself was not closed by the broker.
    early_closes_ = was_connected && up_ms < kEarlyCloseMs && !went_silent_ ? early_closes_ + 1 : 0;
    const int wait_s = backoff_s_;
    retry_at_ms_ = now + wait_s * 1000LL;
    backoff_s_ = std::min(backoff_s_ * 2, kMaxBackoffSeconds);
    // The library's sentences end with a full stop; here the line goes on.
    char words[256];
    std::snprintf(words, sizeof words, "%s", reason);
    const std::size_t length = std::strlen(words);
    if (length != 0 && words[length - 1] == '.') {
        words[length - 1] = '\0';
    }
    reason = words;
    if (!was_connected) {
        log_line("cannot connect to %s port %d: %s; next try in %d s", config_.host, config_.port,
                 reason, wait_s);
    } else if (early_closes_ >= 2 && !early_close_told_) {
        early_close_told_ = true;
        log_line("disconnected from %s port %d right after it accepted the connection: %s; "
                 "the likely cause is another client with the id lineio-%s; reconnecting in %d s",
                 config_.host, config_.port, reason, config_.id, wait_s);
    } else {
        log_line("disconnected from %s port %d: %s; reconnecting in %d s", config_.host,
                 config_.port, reason, wait_s);
    }
}

void Link::on_connect(mosquitto * /*client*/, void *self, int code) {
    auto &link = *static_cast<Link *>(self);
    if (code != 0) {
        log_line("the broker at %s port %d refused the connection: %s", link.config_.host,
                 link.config_.port, mosquitto_connack_string(code));
        link.refused_ = final_refusal(code);
        return; // the library disconnects: on_disconnect follows
    }
    link.attempting_ = false;
    link.connected_ = true;
    link.next_address_ = link.addresses_.count; // after this connection, look the name up again
    link.connected_at_ms_ = monotonic_ms();
    link.heard_ms_ = link.connected_at_ms_;
    link.asking_ = false;
    link.tls_.clear(); // what the handshake asked for was enough
    log_line("connected to %s port %d", link.config_.host, link.config_.port);
    link.listener_.connected();
}

void Link::on_disconnect(mosquitto * /*client*/, void *self, int code) {
    auto &link = *static_cast<Link *>(self);
    const bool was_connected = link.connected_;
    link.connected_ = false;
    const long long now = monotonic_ms();
    if (was_connected) {
        link.listener_.disconnected(link.unreachable_since(now));
    }
    if (link.closing_ || link.refused_) {
        link.attempting_ = false;
        return;
    }
    // An attempt that fails in TLS has its reason there, whatever the
    // library makes of the end. This libmosquitto has no text for the
    // keepalive running out.
    const char *tls = link.tls_failure();
    const char *reason = link.went_silent_                  ? link.silence_
                         : !was_connected && tls != nullptr ? tls
                         : code == MOSQ_ERR_CONN_LOST       ? "connection lost"
                         : code == MOSQ_ERR_KEEPALIVE       ? "no answer within the keepalive"
                         : tls != nullptr                   ? tls
                                                            : reason_of(code);
    link.failed(reason, was_connected, now);
}

void Link::watch_silence(long long now) {
    const long long quiet = now - heard_ms_;
    if (quiet >= silence_limit_ms(config_)) {
        const int s = config_.offline_safe_s;
        std::snprintf(silence_, sizeof silence_, "no answer for %d%s s", s * 3 / 2,
                      s % 2 != 0 ? ".5" : "");
        went_silent_ = true;
        // Closed as a pulled cable closes it, without a DISCONNECT: the broker,
        // should it wake, publishes the will. The library sees the end at
        // once and calls on_disconnect.
        shutdown(socket(), SHUT_RDWR);
        mosquitto_loop_read(client_, 1);
        return;
    }
    if (quiet >= ask_after_ms(config_) && !asking_) {
        // Once per silence: the answer, or the limit, comes next.
        asking_ = true;
        mosquitto_unsubscribe(client_, nullptr, ask_topic_);
    }
}

// From the loss of the connection, or from the first question the broker
// left unanswered, when that came sooner: a connection that ends after a
// silence ends the broker's time to answer, not the watchdog's count.
long long Link::unreachable_since(long long now) const {
    return config_.offline_safe_s == 0 ? now : std::min(now, heard_ms_ + ask_after_ms(config_));
}

const char *Link::tls_failure() {
    if (tls_.refusal()[0] != '\0') {
        std::snprintf(tls_failure_, sizeof tls_failure_,
                      "TLS handshake failed: the broker's certificate: %s", tls_.refusal());
    } else if (tls_.certificate_asked()) {
        std::snprintf(tls_failure_, sizeof tls_failure_,
                      "TLS handshake failed: the broker asks for a client certificate: give one "
                      "with --cert and --key");
    } else if (tls_words_[0] != '\0') {
        std::snprintf(tls_failure_, sizeof tls_failure_, "TLS handshake failed: %s", tls_words_);
    } else {
        return nullptr;
    }
    return tls_failure_;
}

// While the bridge waits for the broker to take "offline", the outputs have
// taken their last levels: a command still arriving must not drive them again.
void Link::on_message(mosquitto * /*client*/, void *self, const mosquitto_message *message) {
    auto &link = *static_cast<Link *>(self);
    if (!link.closing_) {
        link.listener_.received(*message);
    }
}

void Link::on_publish(mosquitto * /*client*/, void *self, int mid) {
    static_cast<Link *>(self)->acknowledged_mid_ = mid;
}

// The library says why a TLS handshake failed only in its log, as
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
// or "Error: host name verification failed.": the words at the end are kept.
void Link::on_log(mosquitto * /*client*/, void *self, int level, const char *text) {
    auto &link = *static_cast<Link *>(self);
    if (level != MOSQ_LOG_ERR || link.tls_words_[0] != '\0') {
        return;
    }
    const char *words = std::strstr(text, "::");
    if (words != nullptr) {
        words += 2;
    } else {
        words = std::strncmp(text, "Error: ", 7) == 0 ? text + 7 : text;
    }
    std::size_t size = std::strlen(words);
    if (size > 0 && words[size - 1] == '.') {
        --size;
    }
    std::snprintf(link.tls_words_, sizeof link.tls_words_, "%.*s", static_cast<int>(size), words);
}

bool Link::publish(const Message &message, int *mid) {
    if (!connected_) {
        return false;
    }
    const int code =
        mosquitto_publish(client_, mid, message.topic, static_cast<int>(message.payload_size),
                          message.payload, 1, message.retain);
    return code == MOSQ_ERR_SUCCESS;
}

bool Link::subscribe(const char *topic) {
    return connected_ && mosquitto_subscribe(client_, nullptr, topic, 1) == MOSQ_ERR_SUCCESS;
}

void Link::close(const Message &offline, int ms) {
    int mid = -1;
    const bool sent = publish(offline, &mid);
    closing_ = true;
    const long long deadline = monotonic_ms() + ms;
    while (sent && acknowledged_mid_ != mid && socket() >= 0) {
        const long long left = deadline - monotonic_ms();
        if (left <= 0) {
            break;
        }
        pollfd ready{socket(), events(), 0};
        if (poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        step(ready.revents, monotonic_ms());
    }
    if (socket() >= 0) {
        mosquitto_disconnect(client_);
        mosquitto_loop_write(client_, kPacketsPerStep);
    }
}

} // namespace mqtt
