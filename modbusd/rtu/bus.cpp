#include "rtu/bus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <modbus/modbus.h>

namespace modbusd {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kNoteRoom = 16;

} // namespace

BusEngine::~BusEngine() {
    std::free(slots_);
}

bool BusEngine::prepare(const BusSettings &settings, std::size_t slots) {
    settings_ = settings;
    slots_ = static_cast<Slot *>(std::calloc(slots, sizeof(Slot)));
    slot_count_ = slots_ != nullptr ? slots : 0;
    cursor_ = slot_count_ > 0 ? slot_count_ - 1 : 0;
    return slots_ != nullptr;
}

bool BusEngine::offer(const Ticket &ticket, const uint8_t *head, const uint8_t *rtu,
                      std::size_t size, bool broadcast, bool writes, long long now) {
    Slot &slot = slots_[ticket.slot];
    if (!port_up_ || slot.outstanding >= kClientShare) {
        return false;
    }
    Request &request = slot.line[(slot.first + slot.waiting) % kClientShare];
    request.ticket = ticket;
    std::memcpy(request.head, head, kHeadSize);
    std::memcpy(request.rtu, rtu, size);
    request.size = size;
    request.broadcast = broadcast;
    request.writes = writes;
    request.queued_ns = now;
    ++slot.waiting;
    ++slot.outstanding;
    return true;
}

void BusEngine::forget(std::size_t index) {
    Slot &slot = slots_[index];
    ++slot.generation;
    slot.outstanding = 0;
    slot.first = 0;
    slot.waiting = 0;
    slot.mail_count = 0;
    slot.closing = false;
}

void BusEngine::closing(std::size_t index) {
    Slot &slot = slots_[index];
    slot.closing = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slot.waiting; ++i) {
        const Request request = slot.line[(slot.first + i) % kClientShare];
        if (request.writes) {
            refuse(request, MODBUS_EXCEPTION_GATEWAY_PATH);
        } else {
            slot.line[(slot.first + kept++) % kClientShare] = request;
        }
    }
    slot.waiting = kept;
}

std::size_t BusEngine::collect(std::size_t index, uint8_t *out, std::size_t room, bool *more) {
    Slot &slot = slots_[index];
    std::size_t used = 0;
    std::size_t taken = 0;
    for (; taken < slot.mail_count && used + slot.mail_size[taken] <= room; ++taken) {
        std::memcpy(out + used, slot.mail[taken], slot.mail_size[taken]);
        used += slot.mail_size[taken];
    }
    for (std::size_t i = taken; i < slot.mail_count; ++i) {
        std::memcpy(slot.mail[i - taken], slot.mail[i], slot.mail_size[i]);
        slot.mail_size[i - taken] = slot.mail_size[i];
    }
    slot.mail_count -= taken;
    slot.outstanding -= taken;
    *more = slot.mail_count > 0;
    return used;
}

void BusEngine::port_opened(long long now) {
    port_up_ = true;
    sent_end_ = now; // the silence before the first frame counts from here
    last_heard_ = 0;
    line_busy_ = false;
}

// What waits, and what is on the line, gets 0x0A: there is no path to the
// devices until the port opens again.
void BusEngine::port_failed(long long now) {
    port_up_ = false;
    reopen_at_ = now + kReopenNs;
    if (phase_ != Phase::idle) {
        refuse(current_, MODBUS_EXCEPTION_GATEWAY_PATH);
        phase_ = Phase::idle;
    }
    for (std::size_t index = 0; index < slot_count_; ++index) {
        Slot &slot = slots_[index];
        for (; slot.waiting > 0; --slot.waiting, slot.first = (slot.first + 1) % kClientShare) {
            refuse(slot.line[slot.first], MODBUS_EXCEPTION_GATEWAY_PATH);
        }
    }
    clear_rx();
}

void BusEngine::heard(const uint8_t *bytes, std::size_t size, long long now) {
    if (size == 0) {
        return;
    }
    const bool new_burst = now - last_heard_ >= settings_.times.silence_ns;
    last_heard_ = now;
    if (phase_ != Phase::listening) {
        counts_.discarded += new_burst ? 1 : 0; // nothing was asked
        return;
    }
    take_in(bytes, size, now);
}

// The bytes are looked through as they fit, so a reply is found before
// noise that follows it in the same read can push it out.
void BusEngine::take_in(const uint8_t *bytes, std::size_t size, long long now) {
    std::size_t taken = 0;
    tail_ = 0;
    while (taken < size && phase_ == Phase::listening) {
        if (rx_size_ == sizeof rx_) {
            // Only the last frame's worth can still start a reply.
            constexpr std::size_t kKept = kMaxRtuFrame - 1;
            const std::size_t dropped = rx_size_ - kKept;
            std::memmove(rx_, rx_ + dropped, kKept);
            std::memmove(rx_at_, rx_at_ + dropped, kKept * sizeof rx_at_[0]);
            rx_size_ = kKept;
            judged_ = judged_ > dropped ? judged_ - dropped : 0;
        }
        const std::size_t part = std::min(size - taken, sizeof rx_ - rx_size_);
        std::memcpy(rx_ + rx_size_, bytes + taken, part);
        std::fill(rx_at_ + rx_size_, rx_at_ + rx_size_ + part, now);
        rx_size_ += part;
        taken += part;
        scan(now);
    }
    // What followed the reply answers nothing asked.
    counts_.discarded += phase_ != Phase::listening && (tail_ > 0 || taken < size) ? 1 : 0;
}

void BusEngine::wrote(std::size_t size, long long now) {
    if (phase_ != Phase::sending || size == 0) {
        return;
    }
    // Bytes queue in the port and leave it one character time each.
    sent_end_ = std::max(sent_end_, now) + settings_.times.frame_ns(size);
    sent_ += size;
    if (sent_ == current_.size) {
        sent();
    }
}

Step BusEngine::advance(long long now) {
    Step step;
    if (!port_up_) {
        step.open_port = now >= reopen_at_;
        step.wake_at = step.open_port ? kNever : reopen_at_;
        return step;
    }
    settle(now);
    step.flush_output = flush_output_;
    flush_output_ = false;
    choose(now);
    if (phase_ == Phase::ready) {
        const bool quiet = now >= quiet_at();
        if (quiet || now >= busy_limit()) {
            start_attempt(!quiet, now);
            step.flush_input = true;
        }
    }
    if (phase_ == Phase::sending) {
        step.write = current_.rtu + sent_;
        step.write_size = current_.size - sent_;
    }
    step.wake_at = next_due(now);
    return step;
}

// What fell due by `now`: requests too old, a frame the port would not
// take, a burst ended by a silence, a reply not come, a busy line fallen
// quiet, a unit's change waiting for its turn in the log.
void BusEngine::settle(long long now) {
    expire(now);
    if (phase_ == Phase::sending && now >= send_deadline()) {
        flush_output_ = true; // half a frame never goes on
        attempt_failed(now);
    }
    const bool silent = now - last_heard_ >= settings_.times.silence_ns;
    if (phase_ == Phase::listening && rx_size_ > 0 && silent && candidate_ == kNone) {
        burst_ended(now);
    }
    if (phase_ == Phase::listening && now >= listen_deadline()) {
        attempt_failed(now);
    }
    if (line_busy_ && silent) {
        note(NoteKind::line_quiet, 0);
        line_busy_ = false;
    }
    if (units_pending_) {
        note_units(now);
    }
}

// The request to go next: nothing of a client that has gone goes on the
// line, nor a write of one that shut its side.
void BusEngine::choose(long long now) {
    for (;;) {
        if (phase_ == Phase::ready && current_gone()) {
            phase_ = Phase::idle;
        } else if (phase_ == Phase::ready && withheld(current_)) {
            refuse(current_, MODBUS_EXCEPTION_GATEWAY_PATH);
            phase_ = Phase::idle;
        }
        if (phase_ != Phase::idle || !pick(now)) {
            return;
        }
    }
}

uint64_t BusEngine::take_wakes() {
    const uint64_t wakes = wakes_;
    wakes_ = 0;
    return wakes;
}

std::size_t BusEngine::take_notes(Note *out, std::size_t room) {
    const std::size_t count = std::min(room, note_count_);
    std::copy(notes_, notes_ + count, out);
    std::copy(notes_ + count, notes_ + note_count_, notes_);
    note_count_ -= count;
    return count;
}

// The next waiting request, in turn from the slot after the one served
// last. False when none waits.
bool BusEngine::pick(long long now) {
    for (std::size_t step = 1; step <= slot_count_; ++step) {
        const std::size_t index = (cursor_ + step) % slot_count_;
        Slot &slot = slots_[index];
        if (slot.waiting == 0) {
            continue;
        }
        current_ = slot.line[slot.first];
        slot.first = (slot.first + 1) % kClientShare;
        --slot.waiting;
        cursor_ = index;
        attempts_left_ = settings_.retries;
        phase_ = Phase::ready;
        ready_since_ = now;
        return true;
    }
    return false;
}

// A request that waited longer than the maximum gets 0x0B without touching the bus.
void BusEngine::expire(long long now) {
    for (std::size_t index = 0; index < slot_count_; ++index) {
        Slot &slot = slots_[index];
        while (slot.waiting > 0 && now - slot.line[slot.first].queued_ns > settings_.max_wait_ns) {
            ++counts_.expired;
            refuse(slot.line[slot.first], MODBUS_EXCEPTION_GATEWAY_TARGET);
            slot.first = (slot.first + 1) % kClientShare;
            --slot.waiting;
        }
    }
}

void BusEngine::start_attempt(bool anyway, long long now) {
    if (anyway && !line_busy_) {
        note(NoteKind::line_busy, 0);
        line_busy_ = true;
    }
    counts_.retries += attempts_left_ < settings_.retries ? 1 : 0;
    phase_ = Phase::sending;
    sent_ = 0;
    send_started_ = now;
}

// The whole frame is in the port: a broadcast is done once the devices have
// had their time to act; a request waits for its reply.
void BusEngine::sent() {
    drop_rx();
    if (!current_.broadcast) {
        phase_ = Phase::listening;
        return;
    }
    ++counts_.broadcasts;
    rest_until_ = sent_end_ + kBroadcastTurnaroundNs;
    if (settings_.answer_broadcasts) {
        uint8_t made[kMaxFrameSize];
        finish(made, broadcast_answer(current_.head, current_.rtu, current_.size, made));
        return;
    }
    finish(nullptr, 0);
}

bool BusEngine::starts_reply(std::size_t at) const {
    return rx_[at] == current_.rtu[0] && (rx_[at + 1] & 0x7FU) == current_.rtu[1];
}

// The reply, wherever it starts among the bytes heard: the CRC decides.
// Places already judged are not looked at again; the first reply still
// under way that began in time is kept, for the deadline.
void BusEngine::scan(long long now) {
    const long long in_time = sent_end_ + settings_.timeout_ns;
    bool settled = true; // every place before `at` is judged for good
    candidate_ = kNone;
    for (std::size_t at = judged_; at + 1 < rx_size_; ++at) {
        if (starts_reply(at)) {
            const Scan found = scan_reply(current_.rtu, current_.size, rx_ + at, rx_size_ - at);
            if (found.reply == Reply::matched) {
                take_reply(at, found.length, now);
                return;
            }
            rx_bad_ = rx_bad_ || found.reply == Reply::bad;
            if (found.reply == Reply::incomplete && candidate_ == kNone && rx_at_[at] <= in_time) {
                candidate_ = at;
                candidate_length_ = found.length;
            }
            settled = settled && found.reply != Reply::incomplete;
        }
        judged_ = settled ? at + 1 : judged_;
    }
    // The unit's byte alone may be a reply's start, its function still to come.
    if (candidate_ == kNone && rx_size_ == 1 && rx_[0] == current_.rtu[0] && rx_at_[0] <= in_time) {
        candidate_ = 0;
        candidate_length_ = 0;
    }
}

void BusEngine::take_reply(std::size_t at, std::size_t length, long long now) {
    counts_.discarded += at > 0 ? 1 : 0;
    counts_.answered += current_gone() ? 0U : 1U;
    unit_is(current_.rtu[0], UnitState::sound, now);
    uint8_t made[kMaxFrameSize];
    const std::size_t size = gateway_reply(current_.head, rx_ + at, length, made);
    tail_ = rx_size_ - (at + length);
    clear_rx();
    finish(made, size);
}

// A silence ended what was heard without the reply: a reply from the unit
// asked that was unsound is asked again; anything else was noise.
void BusEngine::burst_ended(long long now) {
    if (rx_bad_) {
        ++counts_.bad_crc;
        unit_is(current_.rtu[0], UnitState::bad_crc, now);
        attempt_failed(now);
        return;
    }
    drop_rx();
}

void BusEngine::attempt_failed(long long now) {
    const bool answered_badly = rx_bad_;
    drop_rx();
    if (attempts_left_ > 0) {
        --attempts_left_;
        phase_ = Phase::ready;
        ready_since_ = now;
        return;
    }
    ++counts_.failed;
    if (!answered_badly) {
        unit_is(current_.rtu[0], UnitState::silent, now);
    }
    refuse(current_, MODBUS_EXCEPTION_GATEWAY_TARGET);
    phase_ = Phase::idle;
}

void BusEngine::finish(const uint8_t *answer, std::size_t size) {
    post(current_.ticket, answer, size);
    phase_ = Phase::idle;
}

void BusEngine::refuse(const Request &request, int code) {
    uint8_t made[kMaxFrameSize];
    post(request.ticket, made, gateway_exception(request.head, code, made));
}

// An answer for a connection since gone is dropped; size 0: a broadcast
// sent, owed nothing.
void BusEngine::post(const Ticket &ticket, const uint8_t *answer, std::size_t size) {
    Slot &slot = slots_[ticket.slot];
    if (slot.generation != ticket.generation) {
        return;
    }
    // Woken either way: a client that has shut its side may be owed nothing now.
    wakes_ |= uint64_t{1} << static_cast<unsigned>(ticket.loop);
    if (size == 0) {
        --slot.outstanding;
        return;
    }
    std::memcpy(slot.mail[slot.mail_count], answer, size);
    slot.mail_size[slot.mail_count++] = size;
}

// Bytes heard that made no reply are one frame discarded.
void BusEngine::drop_rx() {
    if (rx_size_ > 0 && !rx_bad_) {
        ++counts_.discarded;
    }
    clear_rx();
}

void BusEngine::clear_rx() {
    rx_size_ = 0;
    rx_bad_ = false;
    judged_ = 0;
    candidate_ = kNone;
    candidate_length_ = 0;
}

void BusEngine::note(NoteKind kind, int unit) {
    if (note_count_ < kNoteRoom) {
        notes_[note_count_++] = {kind, unit};
    }
}

// Each change of a unit's state is noted, a flapping unit's at most once
// a second: the log then says where it ended up.
void BusEngine::unit_is(int id, UnitState state, long long now) {
    Unit &unit = units_[static_cast<std::size_t>(id)];
    unit.state = state;
    note_unit(unit, id, now);
}

void BusEngine::note_unit(Unit &unit, int id, long long now) {
    if (unit.state == unit.logged) {
        return;
    }
    if (now - unit.noted_at < kUnitNoteGapNs) {
        units_pending_ = true;
        return;
    }
    unit.logged = unit.state;
    unit.noted_at = now;
    note(unit.state == UnitState::sound    ? NoteKind::unit_back
         : unit.state == UnitState::silent ? NoteKind::unit_silent
                                           : NoteKind::unit_bad_crc,
         id);
}

void BusEngine::note_units(long long now) {
    units_pending_ = false;
    for (std::size_t id = 1; id < units_.size(); ++id) {
        note_unit(units_[id], static_cast<int>(id), now);
    }
}

// A write of a client that has shut its side waits no more to be sent.
bool BusEngine::withheld(const Request &request) const {
    return request.writes && slots_[request.ticket.slot].closing;
}

bool BusEngine::current_gone() const {
    return slots_[current_.ticket.slot].generation != current_.ticket.generation;
}

// A line that gives no silence within the time-out is not waited for longer.
long long BusEngine::busy_limit() const {
    const long long patience = std::max(settings_.timeout_ns, 2 * settings_.times.silence_ns);
    return std::max(ready_since_, rest_until_) + patience;
}

long long BusEngine::quiet_at() const {
    return std::max({sent_end_ + settings_.times.silence_ns,
                     last_heard_ + settings_.times.silence_ns, rest_until_});
}

// The time-out counts to a reply's first byte; a reply under way that
// began in time has its own line time and a margin.
long long BusEngine::listen_deadline() const {
    const long long first_byte = sent_end_ + settings_.timeout_ns;
    if (candidate_ == kNone) {
        return first_byte;
    }
    const std::size_t length = candidate_length_ > 0 ? candidate_length_ : kMaxRtuFrame;
    return std::max(first_byte,
                    rx_at_[candidate_] + settings_.times.frame_ns(length) + kReplyMarginNs);
}

// A port that does not take the whole frame in its line time and the
// time-out fails like a silent device.
long long BusEngine::send_deadline() const {
    return send_started_ + settings_.times.frame_ns(current_.size) + settings_.timeout_ns;
}

long long BusEngine::oldest_deadline() const {
    long long soonest = kNever;
    for (std::size_t index = 0; index < slot_count_; ++index) {
        const Slot &slot = slots_[index];
        if (slot.waiting > 0) {
            soonest =
                std::min(soonest, slot.line[slot.first].queued_ns + settings_.max_wait_ns + 1);
        }
    }
    return soonest;
}

long long BusEngine::next_due(long long now) const {
    long long due = oldest_deadline();
    const long long burst_end = last_heard_ + settings_.times.silence_ns;
    if (line_busy_) {
        due = std::min(due, burst_end);
    }
    if (units_pending_) {
        due = std::min(due, now + kUnitNoteGapNs);
    }
    if (phase_ == Phase::ready) {
        due = std::min({due, quiet_at(), busy_limit()});
    } else if (phase_ == Phase::sending) {
        due = std::min(due, send_deadline());
    } else if (phase_ == Phase::listening) {
        due = std::min(due, listen_deadline());
        if (rx_size_ > 0 && candidate_ == kNone) {
            due = std::min(due, burst_end);
        }
    }
    return std::max(due, now);
}

} // namespace modbusd
