// The connection to the broker, driven by the bridge's loop on the loop's
// thread alone: libmosquitto's read, write and housekeeping steps are called
// when its socket is ready, so no thread of the library's own runs. Clean
// session, keepalive 30 s (S, from 5 to 30, with --offline-safe S), last
// will "offline" on the status topic; after a
// lost or failed connection it tries again after 1 s, doubling to 30 s.
// With --offline-safe S it also watches for a broker gone silent with the
// connection open: it asks for an answer after S/2 s without a word, and
// drops the connection after 1.5 × S s, telling when the broker stopped
// answering.
#ifndef MQTT_LINK_H
#define MQTT_LINK_H

#include "credentials.h"
#include "mapping.h"
#include "options.h"
#include "resolver.h"
#include "tls.h"

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

class Link {
  public:
    // What the link tells its owner, on the loop's thread.
    struct Listener {
        virtual void connected() = 0;
        // A connection the broker had accepted is gone; the broker counts as
        // unreachable from `since` (ms of the monotonic clock), which may
        // be earlier than now.
        virtual void disconnected(long long since) = 0;
        virtual void received(const mosquitto_message &message) = 0;

      protected:
        ~Listener() = default;
    };

    Link(const Config &config, Listener &listener);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Sets the client up (will, credentials, TLS, its files checked). False
    // after a message on standard error.
    bool set_up(const Credentials *credentials);

    // The socket to poll (-1 while there is none) and what to poll it for.
    int socket() const;
    short events() const;
    // The descriptor to poll for the end of a name lookup; -1 when none runs.
    int lookup_fd() const { return resolving_ ? resolver_.fd() : -1; }
    // Milliseconds until the link needs a step without socket activity.
    int timeout_ms(long long now) const;
    // One step: reads and writes as `revents` allows, keeps the connection
    // alive, and connects again when it is time.
    void step(short revents, long long now);

    bool is_connected() const { return connected_; }
    // True once the broker refused the client for good (bad credentials,
    // not authorised): the bridge cannot recover from that.
    bool refused() const { return refused_; }

    // Publishes at QoS 1 while connected; false otherwise.
    bool publish(const Message &message, int *mid = nullptr);
    bool subscribe(const char *topic);

    // Publishes the status "offline", waits up to `ms` for the broker to
    // take it, and disconnects.
    void close(const Message &offline, int ms);

  private:
    static void on_connect(mosquitto *client, void *self, int code);
    static void on_disconnect(mosquitto *client, void *self, int code);
    static void on_message(mosquitto *client, void *self, const mosquitto_message *message);
    static void on_publish(mosquitto *client, void *self, int mid);
    static void on_log(mosquitto *client, void *self, int level, const char *text);

    void try_connect(long long now);
    // Asks a broker silent for S/2 s for an answer; drops one silent for
    // 1.5 × S s, as a pulled cable leaves it.
    void watch_silence(long long now);
    long long unreachable_since(long long now) const;
    // Why the attempt or connection failed, as TLS tells it; null when it
    // does not.
    const char *tls_failure();
    void resolved(long long now);
    void connect_to(const char *address, long long now);
    // Ends an attempt or a connection that failed, logs why, and sets when
    // the next attempt may start.
    void failed(const char *reason, bool was_connected, long long now);

    const Config &config_;
    Listener &listener_;
    Tls tls_;
    Resolver resolver_;
    bool resolving_ = false;
    Addresses addresses_;  // the broker's, from the last lookup
    int next_address_ = 0; // the one the next attempt tries; past the end: look up again
    mosquitto *client_ = nullptr;
    bool connected_ = false;
    bool refused_ = false;
    bool closing_ = false;
    bool attempting_ = false;   // an attempt is under way and has not failed yet
    long long retry_at_ms_ = 0; // when to connect again while there is no socket
    long long connected_at_ms_ = 0;
    int backoff_s_ = 1;
    int early_closes_ = 0;          // connections closed right after acceptance, in a row
    bool early_close_told_ = false; // their likely cause was logged
    int acknowledged_mid_ = 0;
    char tls_words_[192] = {};   // the TLS library's reason for the attempt's failure
    char tls_failure_[256] = {}; // what the log says of it
    long long heard_ms_ = 0;     // when the broker last sent anything
    bool asking_ = false;        // an answer was asked for since
    bool went_silent_ = false;   // the link dropped the connection for silence
    char silence_[64] = {};      // and said so this way
    char ask_topic_[kTopicSize] = {};
};

} // namespace mqtt

#endif
