#include "link.h"

#include "common/clock.h"
#include "common/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mosquitto.h>
#include <poll.h>

namespace mqtt {

namespace {

constexpr int kMaxBackoffSeconds = 30;
constexpr int kHousekeepingMs = 1000; // pings and keepalive checks
constexpr int kPacketsPerStep = 64;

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
    if (config_.cafile != nullptr || config_.capath != nullptr) {
        code =
            mosquitto_tls_set(client_, config_.cafile, config_.capath, nullptr, nullptr, nullptr);
        if (code != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "lineio-mqtt: cannot use --cafile '%s' / --capath '%s': %s\n",
                         config_.cafile != nullptr ? config_.cafile : "",
                         config_.capath != nullptr ? config_.capath : "", reason_of(code));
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
    if (socket() < 0) {
        return static_cast<int>(std::clamp(retry_at_ms_ - now, 0LL, 1LL * kHousekeepingMs));
    }
    return kHousekeepingMs;
}

void Link::step(short revents, long long now) {
    if (socket() >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        mosquitto_loop_read(client_, kPacketsPerStep);
    }
    if (socket() >= 0 && (revents & POLLOUT) != 0) {
        mosquitto_loop_write(client_, kPacketsPerStep);
    }
    if (socket() >= 0) {
        mosquitto_loop_misc(client_);
    } else if (!refused_ && !closing_ && now >= retry_at_ms_) {
        try_connect(now);
    }
}

void Link::try_connect(long long now) {
    const int code =
        mosquitto_connect_async(client_, config_.host, config_.port, kKeepaliveSeconds);
    if (code == MOSQ_ERR_SUCCESS) {
        return; // the answer comes through on_connect, or on_disconnect
    }
    log_line("cannot connect to %s port %d: %s; next try in %d s", config_.host, config_.port,
             reason_of(code), backoff_s_);
    schedule_retry(now);
}

void Link::schedule_retry(long long now) {
    retry_at_ms_ = now + backoff_s_ * 1000LL;
    backoff_s_ = std::min(backoff_s_ * 2, kMaxBackoffSeconds);
}

void Link::on_connect(mosquitto * /*client*/, void *self, int code) {
    auto &link = *static_cast<Link *>(self);
    if (code != 0) {
        log_line("the broker at %s port %d refused the connection: %s", link.config_.host,
                 link.config_.port, mosquitto_connack_string(code));
        link.refused_ = final_refusal(code);
        return;
    }
    link.connected_ = true;
    link.backoff_s_ = 1;
    log_line("connected to %s port %d", link.config_.host, link.config_.port);
    link.listener_.connected();
}

void Link::on_disconnect(mosquitto * /*client*/, void *self, int code) {
    auto &link = *static_cast<Link *>(self);
    const bool was_connected = link.connected_;
    link.connected_ = false;
    if (link.closing_ || link.refused_) {
        return;
    }
    // This libmosquitto has no text for the keepalive running out.
    const char *reason = code == MOSQ_ERR_CONN_LOST   ? "connection lost"
                         : code == MOSQ_ERR_KEEPALIVE ? "no answer within the keepalive"
                                                      : reason_of(code);
    if (was_connected) {
        log_line("disconnected from %s port %d: %s; reconnecting in %d s", link.config_.host,
                 link.config_.port, reason, link.backoff_s_);
    } else {
        log_line("cannot connect to %s port %d: %s; next try in %d s", link.config_.host,
                 link.config_.port, reason, link.backoff_s_);
    }
    link.schedule_retry(monotonic_ms());
}

void Link::on_message(mosquitto * /*client*/, void *self, const mosquitto_message *message) {
    static_cast<Link *>(self)->listener_.received(*message);
}

void Link::on_publish(mosquitto * /*client*/, void *self, int mid) {
    static_cast<Link *>(self)->acknowledged_mid_ = mid;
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
