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
    rx_size_ = 0;
    rx_bad_ = false;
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
    for (std::size_t i = 0; i < size; ++i) {
        if (rx_size_ == sizeof rx_) {
            // Only the last frame's worth can still start a reply.
            constexpr std::size_t kKept = kMaxRtuFrame - 1;
            std::memmove(rx_, rx_ + rx_size_ - kKept, kKept);
            std::memmove(rx_at_, rx_at_ + rx_size_ - kKept, kKept * sizeof rx_at_[0]);
            rx_size_ = kKept;
        }
        rx_[rx_size_] = bytes[i];
        rx_at_[rx_size_++] = now;
    }
    scan();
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
    choose(now);
    if (phase_ == Phase::ready) {
        const bool quiet = now >= quiet_at();
        if (quiet || now >= busy_limit()) {
            start_attempt(!quiet);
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

// What fell due by `now`: requests too old, a burst ended by a silence, a
// reply not come, a busy line fallen quiet.
void BusEngine::settle(long long now) {
    expire(now);
    const bool silent = now - last_heard_ >= settings_.times.silence_ns;
    if (phase_ == Phase::listening && rx_size_ > 0 && silent && listen_candidate() == kNone) {
        burst_ended(now);
    }
    if (phase_ == Phase::listening && now >= listen_deadline()) {
        attempt_failed(now);
    }
    if (line_busy_ && silent) {
        note(NoteKind::line_quiet, 0);
        line_busy_ = false;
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

void BusEngine::start_attempt(bool anyway) {
    if (anyway && !line_busy_) {
        note(NoteKind::line_busy, 0);
        line_busy_ = true;
    }
    phase_ = Phase::sending;
    sent_ = 0;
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

// The first place in what was heard where the unit and function asked
// start a reply not yet whole; kNone when there is none.
std::size_t BusEngine::listen_candidate() const {
    for (std::size_t at = 0; at + 1 < rx_size_; ++at) {
        if (starts_reply(at) &&
            scan_reply(current_.rtu, current_.size, rx_ + at, rx_size_ - at).reply ==
                Reply::incomplete) {
            return at;
        }
    }
    // A lone last byte may be the unit's, its function still to come.
    return rx_size_ > 0 && rx_[rx_size_ - 1] == current_.rtu[0] ? rx_size_ - 1 : kNone;
}

bool BusEngine::starts_reply(std::size_t at) const {
    return rx_[at] == current_.rtu[0] && (rx_[at + 1] & 0x7FU) == current_.rtu[1];
}

// The reply, wherever it starts among the bytes heard: the CRC decides.
void BusEngine::scan() {
    for (std::size_t at = 0; at + 1 < rx_size_; ++at) {
        if (!starts_reply(at)) {
            continue;
        }
        const Scan found = scan_reply(current_.rtu, current_.size, rx_ + at, rx_size_ - at);
        if (found.reply == Reply::bad) {
            rx_bad_ = true;
        } else if (found.reply == Reply::matched) {
            counts_.discarded += at > 0 || at + found.length < rx_size_ ? 1 : 0;
            ++counts_.answered;
            unit_is(current_.rtu[0], UnitState::sound);
            uint8_t made[kMaxFrameSize];
            const std::size_t size = gateway_reply(current_.head, rx_ + at, found.length, made);
            rx_size_ = 0;
            rx_bad_ = false;
            finish(made, size);
            return;
        }
    }
}

// A silence ended what was heard without the reply: a reply from the unit
// asked that was unsound is asked again; anything else was noise.
void BusEngine::burst_ended(long long now) {
    if (rx_bad_) {
        ++counts_.bad_crc;
        unit_is(current_.rtu[0], UnitState::bad_crc);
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
        ++counts_.retries;
        phase_ = Phase::ready;
        ready_since_ = now;
        return;
    }
    ++counts_.failed;
    if (!answered_badly) {
        unit_is(current_.rtu[0], UnitState::silent);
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
    if (size == 0) {
        --slot.outstanding;
        return;
    }
    std::memcpy(slot.mail[slot.mail_count], answer, size);
    slot.mail_size[slot.mail_count++] = size;
    wakes_ |= uint64_t{1} << static_cast<unsigned>(ticket.loop);
}

// Bytes heard that made no reply are one frame discarded.
void BusEngine::drop_rx() {
    if (rx_size_ > 0 && !rx_bad_) {
        ++counts_.discarded;
    }
    rx_size_ = 0;
    rx_bad_ = false;
}

void BusEngine::note(NoteKind kind, int unit) {
    if (note_count_ < kNoteRoom) {
        notes_[note_count_++] = {kind, unit};
    }
}

void BusEngine::unit_is(int unit, UnitState state) {
    UnitState &now = units_[static_cast<std::size_t>(unit)];
    if (now == state) {
        return;
    }
    now = state;
    note(state == UnitState::sound    ? NoteKind::unit_back
         : state == UnitState::silent ? NoteKind::unit_silent
                                      : NoteKind::unit_bad_crc,
         unit);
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
    return std::max(ready_since_, rest_until_) + settings_.timeout_ns;
}

long long BusEngine::quiet_at() const {
    return std::max({sent_end_ + settings_.times.silence_ns,
                     last_heard_ + settings_.times.silence_ns, rest_until_});
}

// The time-out counts to a reply's first byte; a reply under way has its
// own line time and a margin.
long long BusEngine::listen_deadline() const {
    long long deadline = sent_end_ + settings_.timeout_ns;
    const std::size_t at = listen_candidate();
    if (at != kNone) {
        const Scan found = scan_reply(current_.rtu, current_.size, rx_ + at, rx_size_ - at);
        const std::size_t length = found.length > 0 ? found.length : kMaxRtuFrame;
        deadline =
            std::max(deadline, rx_at_[at] + settings_.times.frame_ns(length) + kReplyMarginNs);
    }
    return deadline;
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
    if (phase_ == Phase::ready) {
        due = std::min({due, quiet_at(), busy_limit()});
    } else if (phase_ == Phase::listening) {
        due = std::min(due, listen_deadline());
        if (rx_size_ > 0 && listen_candidate() == kNone) {
            due = std::min(due, burst_end);
        }
    }
    return std::max(due, now);
}

} // namespace modbusd
