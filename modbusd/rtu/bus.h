// The bus engine: every decision about one Modbus RTU line, as a pure
// machine fed the time with each event (a request, bytes heard with the
// time they were read, bytes written, the port opened or failed, a tick).
// After any event, advance() says what to do now: open the port, flush its
// input, write these bytes, and when to call again. No clock is read and no
// descriptor touched here; the gateway's thread waits and carries out, and
// tests drive the machine directly.
//
// The line's rules:
// - before every frame sent, at least 3.5 characters of silence (1.75 ms
//   above 19200 baud), counted from the last byte heard or sent, and the
//   port's input flushed;
// - a reply ends by the length its function implies; within what arrived
//   it is found by the request's unit and function, and the CRC decides, so
//   a glitch before it costs nothing; bytes that a silence of 3.5
//   characters ends without making the reply are dropped and counted;
// - the time-out counts to a reply's first byte; a reply under way has its
//   own line time plus a margin;
// - a line that gives no silence within the time-out gets its input flushed
//   and the request sent all the same;
// - each client slot has its own waiting line, served in turn; a request
//   that waited longer than the maximum wait gets 0x0B without touching the
//   bus, and nothing of a client that has gone is sent.
#ifndef MODBUSD_RTU_BUS_H
#define MODBUSD_RTU_BUS_H

#include "rtu/frame.h"
#include "rtu/route.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace modbusd {

constexpr std::size_t kClientShare =
    4; // requests one client may have waiting, on the bus or answered
constexpr long long kNever = LLONG_MAX;
constexpr long long kReopenNs = 1000000000;             // a failed port is opened again this often
constexpr long long kBroadcastTurnaroundNs = 100000000; // the devices act on a broadcast meanwhile
constexpr long long kReplyMarginNs = 50000000; // beyond a reply's line time: adapters deliver late
constexpr long long kUnitNoteGapNs = 1000000000; // a flapping unit is noted at most once a second

struct BusSettings {
    LineTimes times{};
    long long timeout_ns = 0;  // to a reply's first byte, and for a silence before a frame
    int retries = 0;           // attempts after the first
    long long max_wait_ns = 0; // in the waiting line
    bool answer_broadcasts = false;
};

// Who asked: an answer reaches the slot only while its generation holds.
struct Ticket {
    std::size_t slot = 0;
    unsigned generation = 0;
    int loop = 0;
};

// What the log says, once per change of state.
enum class NoteKind { unit_silent, unit_bad_crc, unit_back, line_busy, line_quiet };
struct Note {
    NoteKind kind;
    int unit; // for the unit's notes
};

struct BusCounts {
    unsigned long answered = 0;   // replies carried back
    unsigned long retries = 0;    // requests sent again
    unsigned long failed = 0;     // answered 0x0B: no sound reply
    unsigned long broadcasts = 0; // sent
    unsigned long discarded = 0;  // frames heard that answered nothing asked
    unsigned long bad_crc = 0;    // replies from the unit asked with a wrong CRC or shape
    unsigned long expired = 0;    // answered 0x0B: waited longer than the maximum
};

struct Step {
    bool open_port = false;         // try to open the port, then call port_opened or port_failed
    bool flush_input = false;       // before the write: what the port holds answers nothing asked
    bool flush_output = false;      // a frame the port did not take whole in time goes no further
    const uint8_t *write = nullptr; // bytes to write now; wrote() says how many went
    std::size_t write_size = 0;
    long long wake_at = kNever; // call advance() again by then, or on any event
};

class BusEngine {
  public:
    BusEngine() = default;
    ~BusEngine();
    BusEngine(const BusEngine &) = delete;
    BusEngine &operator=(const BusEngine &) = delete;

    // Room for `slots` clients; false when out of memory. The port starts
    // closed: the first advance() asks to open it.
    bool prepare(const BusSettings &settings, std::size_t slots);

    // A request from a client (`head`: its first kHeadSize bytes; `rtu`: the
    // frame for the bus, CRC included). False: its slot's share is taken or
    // the port is down; nothing is kept and the caller answers 0x0A.
    bool offer(const Ticket &ticket, const uint8_t *head, const uint8_t *rtu, std::size_t size,
               bool broadcast, bool writes, long long now);
    // The slot's connection is gone or new: what it asked is dropped, and
    // what it had not yet put on the line never will be.
    void forget(std::size_t slot);
    // The slot's client has shut its side: it may have given up, so its
    // writes not yet on the line get 0x0A and are never sent; its reads
    // are still answered.
    void closing(std::size_t slot);
    unsigned generation(std::size_t slot) const { return slots_[slot].generation; }
    // Answers the slot is still owed (waiting, on the bus, or ready).
    std::size_t owed(std::size_t slot) const { return slots_[slot].outstanding; }
    // Moves the slot's ready answers into `out` while they fit in `room`;
    // `*more` tells whether some are left.
    std::size_t collect(std::size_t slot, uint8_t *out, std::size_t room, bool *more);

    void port_opened(long long now);
    void port_failed(long long now);
    void heard(const uint8_t *bytes, std::size_t size, long long now);
    void wrote(std::size_t size, long long now);
    // Everything due by `now`, then what to do.
    Step advance(long long now);

    // The loops with answers ready since the last call, one bit each.
    uint64_t take_wakes();
    // The notes since the last call: up to `room` into `out`; returns how many.
    std::size_t take_notes(Note *out, std::size_t room);
    const BusCounts &counts() const { return counts_; }

  private:
    struct Request {
        Ticket ticket;
        uint8_t head[kHeadSize];
        uint8_t rtu[kMaxRtuFrame];
        std::size_t size;
        bool broadcast;
        bool writes;
        long long queued_ns;
    };
    struct Slot {
        unsigned generation;
        std::size_t outstanding;
        Request line[kClientShare]; // a ring: waiting, oldest first
        std::size_t first;
        std::size_t waiting;
        uint8_t mail[kClientShare][kMaxFrameSize];
        std::size_t mail_size[kClientShare];
        std::size_t mail_count;
        bool closing; // its client shut its side
    };
    enum class Phase { idle, ready, sending, listening };
    enum class UnitState : uint8_t { sound, silent, bad_crc };

    struct Unit {
        UnitState state = UnitState::sound;
        UnitState logged = UnitState::sound;
        long long noted_at = -kUnitNoteGapNs;
    };

    void settle(long long now);
    void choose(long long now);
    bool pick(long long now);
    void expire(long long now);
    void start_attempt(bool anyway, long long now);
    void sent();
    void take_in(const uint8_t *bytes, std::size_t size, long long now);
    bool starts_reply(std::size_t at) const;
    void scan(long long now);
    void take_reply(std::size_t at, std::size_t length, long long now);
    void burst_ended(long long now);
    void attempt_failed(long long now);
    void finish(const uint8_t *answer, std::size_t size);
    void refuse(const Request &request, int code);
    void post(const Ticket &ticket, const uint8_t *answer, std::size_t size);
    void drop_rx();
    void clear_rx();
    void note(NoteKind kind, int unit);
    void unit_is(int unit, UnitState state, long long now);
    void note_unit(Unit &unit, int id, long long now);
    void note_units(long long now);
    bool current_gone() const;
    bool withheld(const Request &request) const;
    long long quiet_at() const;
    long long busy_limit() const;
    long long listen_deadline() const;
    long long send_deadline() const;
    long long oldest_deadline() const;
    long long next_due(long long now) const;

    BusSettings settings_{};
    Slot *slots_ = nullptr; // calloc'd
    std::size_t slot_count_ = 0;
    std::size_t cursor_ = 0; // the slot served last

    bool port_up_ = false;
    long long reopen_at_ = 0;
    Phase phase_ = Phase::idle;
    Request current_{};
    int attempts_left_ = 0;
    std::size_t sent_ = 0;
    long long ready_since_ = 0; // the attempt may go once the line is quiet
    long long send_started_ = 0;
    bool flush_output_ = false;
    long long sent_end_ = 0; // the last byte sent leaves the line, or the port opened
    long long last_heard_ = 0;
    long long rest_until_ = 0; // after a broadcast
    bool line_busy_ = false;   // logged: no silence within the time-out

    uint8_t rx_[2 * kMaxRtuFrame] = {}; // heard since the request went out, in this burst
    long long rx_at_[2 * kMaxRtuFrame] = {};
    std::size_t rx_size_ = 0;
    bool rx_bad_ = false;    // a whole frame from the unit asked, unsound, is among them
    std::size_t judged_ = 0; // no reply can start before this any more
    std::size_t candidate_ =
        static_cast<std::size_t>(-1);  // a reply under way that began in time, or none
    std::size_t candidate_length_ = 0; // its whole length; 0 while not known
    std::size_t tail_ = 0;             // bytes after the reply taken, in the same read

    std::array<Unit, kMaxBusUnit + 1> units_{};
    bool units_pending_ = false; // a unit's change waits for its turn in the log
    Note notes_[16] = {};
    std::size_t note_count_ = 0;
    uint64_t wakes_ = 0;
    BusCounts counts_;
};

} // namespace modbusd

#endif
