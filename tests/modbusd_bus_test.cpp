// The bus engine's rules, driven event by event with the time given: no
// port, no thread, no clock.
#include "rtu/bus.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <vector>

namespace {

using modbusd::BusEngine;
using modbusd::Note;
using modbusd::NoteKind;
using modbusd::Step;
using Bytes = std::vector<uint8_t>;

constexpr long long kMs = 1000000;
constexpr long long kStart = 1000 * kMs;
constexpr long long kOpened = 500 * kMs; // before the start: the line is quiet

// Takes the frame by value, makes room for the two CRC bytes and passes rtu_seal the length
// without them. A read request of 6 bytes thus becomes the 8 that the tests expect on the line.
Bytes sealed(Bytes frame) {
    frame.resize(frame.size() + 2);
    modbusd::rtu_seal(frame.data(), frame.size() - 2);
    return frame;
}

// One transaction id per request; the TCP answer is checked by its PDU.
Bytes head(uint8_t id, uint8_t unit, uint8_t function) {
    // The length field, 6, covers the unit id and a PDU of five bytes. That fits the two requests
    // built here, functions 3 and 6; a longer request would need another value.
    return {0, id, 0, 0, 0, 6, unit, function};
}

// Holds an engine with three slots and the clock it is driven by. A test offers requests with
// read() or write(), lets them out with send(), feeds bytes back with hear() and looks at
// answers() and notes(). Time passes only when now_ is changed, so a limit can be tested to the
// nanosecond.
class Bus : public testing::Test {
  protected:
    // 9600 baud 8N1: a character is 1.04 ms, the silence 3.65 ms.
    void SetUp() override { prepare(9600, 'N', 1000, 1, 4000); }
    // Builds a new engine and sets the clock back to kStart, so a test may call it after SetUp()
    // to begin again with other line settings. The expected times use silence_ and char_, taken
    // from the same line_times result that the engine gets.
    void prepare(int baud, char parity, int timeout_ms, int retries, int max_wait_ms,
                 bool answer_broadcasts = false) {
        modbusd::Rtu rtu;
        rtu.baud = baud;
        rtu.parity = parity;
        modbusd::BusSettings settings;
        settings.times = modbusd::line_times(rtu);
        settings.timeout_ns = timeout_ms * kMs;
        settings.retries = retries;
        settings.max_wait_ns = max_wait_ms * kMs;
        settings.answer_broadcasts = answer_broadcasts;
        silence_ = settings.times.silence_ns;
        char_ = settings.times.char_ns;
        engine_ = std::make_unique<BusEngine>();
        ASSERT_TRUE(engine_->prepare(settings, 3));
        // The first advance asks for the port, and the engine must then be told that it is open.
        // By kStart 500 ms have passed, far more than the longest silence used here, 29 ms at 1200
        // baud, so a first request can go out at once.
        now_ = kStart - kOpened;
        ASSERT_TRUE(engine_->advance(now_).open_port);
        engine_->port_opened(now_);
        now_ = kStart;
    }
    // A read of `count` holding registers from `address` by `slot`.
    bool read(std::size_t slot, uint8_t unit, uint8_t address, uint8_t count = 1, uint8_t id = 1) {
        const Bytes rtu = sealed({unit, 3, 0, address, 0, count});
        // The slot's generation is fetched at each offer rather than kept by the test. The two
        // flags say whether the request is a broadcast, which follows from unit 0, and whether it
        // is a write.
        return engine_->offer({slot, engine_->generation(slot), 0}, head(id, unit, 3).data(),
                              rtu.data(), rtu.size(), unit == 0, false, now_);
    }
    bool write(std::size_t slot, uint8_t unit, uint8_t address) {
        const Bytes rtu = sealed({unit, 6, 0, address, 0x12, 0x34});
        return engine_->offer({slot, engine_->generation(slot), 0}, head(1, unit, 6).data(),
                              rtu.data(), rtu.size(), unit == 0, true, now_);
    }
    // The reply of `unit` to a read of `count` registers, each holding 7.
    static Bytes reply(uint8_t unit, uint8_t count = 1) {
        // The byte count has to fit one byte: 125 registers, the most asked for here, give 250.
        Bytes frame{unit, 3, static_cast<uint8_t>(2 * count)};
        for (int i = 0; i < count; ++i) {
            frame.insert(frame.end(), {0, 7});
        }
        return sealed(frame);
    }
    // Moves the clock and runs the engine, but does not report any bytes as written. A test that
    // goes on after a step with something to write must call wrote() itself.
    Step at(long long when) {
        now_ = when;
        return engine_->advance(now_);
    }
    // What the engine writes now, written whole at once; empty when it writes nothing.
    Bytes send() {
        // The step only points at the bytes, so they are copied before wrote() tells the engine
        // that they are gone.
        const Step step = engine_->advance(now_);
        const Bytes bytes(step.write, step.write + step.write_size);
        // Set on each call, even when nothing is written, so it describes the latest send() only.
        flushed_ = step.flush_input;
        if (!bytes.empty()) {
            engine_->wrote(bytes.size(), now_);
        }
        return bytes;
    }
    // Does not run the engine. A sound reply is ready for answers() straight away, but a frame
    // that only silence can end needs an at() afterwards.
    void hear(const Bytes &bytes, long long when) {
        now_ = when;
        engine_->heard(bytes.data(), bytes.size(), now_);
    }
    // The PDUs of the answers ready for `slot`.
    std::vector<Bytes> answers(std::size_t slot) {
        // Room for four whole frames, as many as one slot may have waiting.
        uint8_t out[4 * modbusd::kMaxFrameSize];
        bool more = false;
        const std::size_t size = engine_->collect(slot, out, sizeof out, &more);
        std::vector<Bytes> pdus;
        for (std::size_t at = 0; at < size;) {
            // Bytes 4 and 5 hold the length of what follows them, high byte first: the unit id and
            // the PDU. An answer carrying kValue has 5 there, so the frame is 11 bytes long and
            // its PDU is bytes 7 to 10.
            const std::size_t length =
                6U + (static_cast<unsigned>(out[at + 4]) << 8U | out[at + 5]);
            pdus.emplace_back(out + at + 7, out + at + length);
            at += length;
        }
        return pdus;
    }
    // Taking the notes removes them from the engine, so a second call shows only what was noted
    // since the first.
    std::vector<NoteKind> notes() {
        Note taken[16];
        const std::size_t count = engine_->take_notes(taken, 16);
        std::vector<NoteKind> kinds;
        for (std::size_t i = 0; i < count; ++i) {
            kinds.push_back(taken[i].kind);
        }
        return kinds;
    }
    // Sends the waiting request at the first moment the line allows.
    long long send_when_allowed(Bytes *sent) {
        // If nothing may go out yet, the clock jumps once to the engine's own wake-up time. If
        // something may, the bytes are left unreported, and send() gets the same ones again. A
        // request must be waiting, with nothing but the line holding it back.
        const Step step = engine_->advance(now_);
        if (step.write_size == 0) {
            now_ = step.wake_at;
        }
        *sent = send();
        return now_;
    }

    std::unique_ptr<BusEngine> engine_;
    long long now_ = kStart;
    long long silence_ = 0;
    long long char_ = 0;
    bool flushed_ = false;
};

// The PDU of reply() for one register: function 3, two data bytes, the value 7.
const Bytes kValue{3, 2, 0, 7};

TEST_F(Bus, AfterASlowReplyTheNextFrameWaitsForTheSilence) {
    ASSERT_TRUE(read(0, 1, 0));
    ASSERT_TRUE(read(1, 1, 1));
    EXPECT_EQ(send(), sealed({1, 3, 0, 0, 0, 1}));
    EXPECT_TRUE(flushed_);
    const long long replied = kStart + 20 * kMs;
    hear(reply(1), replied);
    EXPECT_EQ(answers(0), std::vector<Bytes>{kValue});
    EXPECT_TRUE(send().empty());
    // One nanosecond short of the silence nothing may go. With the reply at 20 ms and a silence of
    // 3.65 ms, the second request leaves at 23.65 ms.
    EXPECT_EQ(at(replied + silence_ - 1).write_size, 0U);
    EXPECT_EQ(engine_->advance(now_).wake_at, replied + silence_);
    now_ = replied + silence_;
    EXPECT_EQ(send(), sealed({1, 3, 0, 1, 0, 1}));
    EXPECT_TRUE(flushed_);
}

TEST_F(Bus, TheSilenceCountsFromTheLastByteSent) {
    prepare(9600, 'N', 1000, 0, 4000, true);
    ASSERT_TRUE(write(0, 0, 5)); // a broadcast: nothing answers it
    ASSERT_TRUE(read(1, 1, 0));
    const Bytes broadcast = send();
    ASSERT_EQ(broadcast.size(), 8U);
    // Answered once sent, as if by unit 0; the devices then have 100 ms.
    EXPECT_EQ(answers(0), (std::vector<Bytes>{{6, 0, 5, 0x12, 0x34}}));
    // The port takes all 8 bytes at kStart, but they need 8.33 ms on the line. The turnaround
    // counts from their end, so the read goes out 108.33 ms after the start.
    const long long line_end = kStart + 8 * char_;
    EXPECT_EQ(engine_->advance(now_).wake_at, line_end + modbusd::kBroadcastTurnaroundNs);
    EXPECT_EQ(at(line_end + modbusd::kBroadcastTurnaroundNs).write_size, 8U);
    EXPECT_EQ(engine_->counts().broadcasts, 1U);
}

TEST_F(Bus, ALineThatNeverGoesQuietIsFlushedAndSentToAfterTheTimeOut) {
    prepare(1200, 'N', 300, 0, 4000);
    const Bytes noise{0xFF};
    long long t = kStart;
    hear(noise, t);
    ASSERT_TRUE(read(0, 1, 0));
    // A byte every character time: never 3.5 characters of silence.
    for (; t < kStart + 300 * kMs - char_; t += char_) {
        hear(noise, t);
        EXPECT_EQ(at(t).write_size, 0U) << (t - kStart) / kMs << " ms";
    }
    // A last byte just before the time-out. At 300 ms the line has been quiet for less than the 29
    // ms silence, so only the time-out can explain the send.
    hear(noise, t);
    const Step step = at(kStart + 300 * kMs);
    EXPECT_TRUE(step.flush_input);
    EXPECT_EQ(step.write_size, 8U);
    EXPECT_EQ(notes(), std::vector<NoteKind>{NoteKind::line_busy});
    engine_->wrote(8, now_);
    // The reply amid the noise is found all the same.
    Bytes mixed = noise;
    const Bytes answer = reply(1);
    mixed.insert(mixed.end(), answer.begin(), answer.end());
    mixed.push_back(0xFF);
    hear(mixed, now_ + 30 * kMs);
    EXPECT_EQ(answers(0), std::vector<Bytes>{kValue});
    // Said once more when the line falls quiet.
    EXPECT_TRUE(notes().empty());
    at(now_ + silence_);
    EXPECT_EQ(notes(), std::vector<NoteKind>{NoteKind::line_quiet});
}

TEST_F(Bus, AReplyUnderWayHasItsLineTimeBeyondTheTimeOut) {
    prepare(2400, 'E', 1000, 1, 10000);
    ASSERT_TRUE(read(0, 1, 0, 125));
    ASSERT_EQ(send().size(), 8U);
    const Bytes whole = reply(1, 125); // 255 bytes: 1.17 s on the line
    // The request takes 36.7 ms on the line and the reply starts 10 ms later. Its last byte comes
    // at about 1215 ms, well past the plain deadline of 1036.7 ms, so the reply is lost if the
    // engine looks at the time-out alone.
    const long long first = kStart + 8 * char_ + 10 * kMs;
    for (std::size_t at_byte = 0; at_byte < whole.size(); at_byte += 16) {
        const std::size_t end = std::min(whole.size(), at_byte + 16);
        hear(Bytes(whole.begin() + static_cast<long>(at_byte),
                   whole.begin() + static_cast<long>(end)),
             first + static_cast<long long>(end) * char_);
        EXPECT_EQ(at(now_).write_size, 0U);
    }
    const std::vector<Bytes> got = answers(0);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].size(), 2U + 250U);
    EXPECT_EQ(engine_->counts().retries, 0U);
    // Cut short, the same reply fails once its line time and margin are over.
    ASSERT_TRUE(read(0, 1, 0, 125));
    Bytes sent;
    const long long went = send_when_allowed(&sent);
    ASSERT_EQ(sent.size(), 8U);
    hear(Bytes(whole.begin(), whole.begin() + 100), went + 8 * char_ + 10 * kMs + 100 * char_);
    // The engine first hears of this reply when its 100 bytes arrive together. The line time of
    // all 255 characters, about 1.17 s, counts from that moment, even though part of the reply is
    // already in.
    const long long deadline =
        went + 8 * char_ + 10 * kMs + 100 * char_ + 255 * char_ + modbusd::kReplyMarginNs;
    EXPECT_EQ(engine_->advance(now_).wake_at, deadline);
    at(deadline);
    EXPECT_EQ(engine_->counts().retries, 1U);
}

TEST_F(Bus, AGlitchBeforeTheReplyIsDroppedAndTheReplyFound) {
    struct Row {
        const char *name;
        long long gap; // from the glitch to the reply
    };
    for (const Row row : {Row{"glitch, then silence, then the reply", 20 * kMs},
                          Row{"glitch right before the reply", 0}}) {
        // A fresh engine for each row, so that the counts below start at zero.
        SetUp();
        ASSERT_TRUE(read(0, 2, 0));
        ASSERT_FALSE(send().empty());
        const long long glitch = kStart + 10 * kMs;
        Bytes bytes{0x00};
        if (row.gap == 0) {
            const Bytes answer = reply(2);
            bytes.insert(bytes.end(), answer.begin(), answer.end());
        }
        hear(bytes, glitch);
        if (row.gap > 0) {
            // Running the engine after a silence ends the glitch as a frame of its own, before the
            // reply arrives.
            at(glitch + silence_);
            hear(reply(2), glitch + row.gap);
        }
        EXPECT_EQ(answers(0), std::vector<Bytes>{kValue}) << row.name;
        EXPECT_EQ(engine_->counts().discarded, 1U) << row.name;
        EXPECT_EQ(engine_->counts().retries, 0U) << row.name;
    }
}

TEST_F(Bus, ForeignFramesAndLateRepliesAreDiscardedNeverTaken) {
    prepare(9600, 'N', 100, 1, 4000);
    ASSERT_TRUE(read(0, 1, 0));
    ASSERT_FALSE(send().empty());
    // Sound in itself, but from unit 2 while unit 1 was asked. It must neither answer the request
    // nor move its deadline, which stays at 108.33 ms.
    hear(reply(2), kStart + 10 * kMs); // another unit's
    at(now_ + silence_);
    EXPECT_TRUE(answers(0).empty());
    // No reply by the time-out: sent again at once, the line being quiet, input flushed.
    const long long deadline = kStart + 8 * char_ + 100 * kMs;
    EXPECT_EQ(engine_->advance(now_).wake_at, deadline);
    now_ = deadline;
    EXPECT_EQ(send().size(), 8U);
    EXPECT_TRUE(flushed_);
    EXPECT_EQ(engine_->counts().retries, 1U);
    // A reply too late for the first attempt answers the same request asked again.
    hear(reply(1), deadline + kMs);
    EXPECT_EQ(answers(0), std::vector<Bytes>{kValue});
    EXPECT_EQ(engine_->counts().discarded, 1U);
}

TEST_F(Bus, ABadCrcIsAskedAgainThenGets0BAndEachChangeIsNotedOnce) {
    prepare(9600, 'N', 100, 1, 4000);
    Bytes garbled = reply(1);
    // Flipping bits in the last CRC byte leaves the length and the unit right, so only the
    // checksum can give the frame away.
    garbled.back() ^= 0x5AU;
    ASSERT_TRUE(read(0, 1, 0));
    // The first attempt and the one retry that the settings allow.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Bytes sent;
        send_when_allowed(&sent);
        ASSERT_EQ(sent.size(), 8U) << attempt;
        hear(garbled, now_ + 5 * kMs);
        at(now_ + silence_); // the silence ends the frame: unsound
    }
    EXPECT_EQ(answers(0), (std::vector<Bytes>{{0x83, MODBUS_EXCEPTION_GATEWAY_TARGET}}));
    EXPECT_EQ(engine_->counts().bad_crc, 2U);
    EXPECT_EQ(engine_->counts().failed, 1U);
    EXPECT_EQ(notes(), std::vector<NoteKind>{NoteKind::unit_bad_crc});
    // Silent a second later, then answering again at once: the last change
    // waits for its turn, a second after the one before.
    now_ += modbusd::kUnitNoteGapNs;
    ASSERT_TRUE(read(0, 1, 0));
    for (int attempt = 0; attempt < 2; ++attempt) {
        Bytes sent;
        send_when_allowed(&sent);
        // Nothing is heard, so the next wake-up is the attempt's time-out.
        at(engine_->advance(now_).wake_at);
    }
    EXPECT_EQ(answers(0), (std::vector<Bytes>{{0x83, MODBUS_EXCEPTION_GATEWAY_TARGET}}));
    EXPECT_EQ(notes(), std::vector<NoteKind>{NoteKind::unit_silent});
    const long long silent_noted = now_;
    ASSERT_TRUE(read(0, 1, 0));
    Bytes sent;
    send_when_allowed(&sent);
    hear(reply(1), now_ + 5 * kMs);
    EXPECT_EQ(answers(0), std::vector<Bytes>{kValue});
    EXPECT_TRUE(notes().empty());
    at(silent_noted + modbusd::kUnitNoteGapNs);
    EXPECT_EQ(notes(), std::vector<NoteKind>{NoteKind::unit_back});
}

TEST_F(Bus, EachSlotIsServedInTurn) {
    for (uint8_t address = 0; address < 4; ++address) {
        ASSERT_TRUE(read(0, 1, address));
    }
    EXPECT_FALSE(read(0, 1, 4)); // beyond its share: the caller answers 0x0A
    ASSERT_TRUE(read(1, 1, 10));
    ASSERT_TRUE(read(2, 1, 20));
    std::vector<uint8_t> order;
    for (int i = 0; i < 6; ++i) {
        Bytes sent;
        send_when_allowed(&sent);
        ASSERT_EQ(sent.size(), 8U);
        // The low byte of the register address tells which request went out.
        order.push_back(sent[3]);
        hear(reply(1), now_ + 2 * kMs);
    }
    // One request from each slot in the first round, then the rest of slot 0, since the other two
    // have nothing left.
    EXPECT_EQ(order, (std::vector<uint8_t>{0, 10, 20, 1, 2, 3}));
    EXPECT_EQ(answers(0).size(), 4U);
}

TEST_F(Bus, ARequestTooOldGets0BAndAGoneClientsWriteIsNeverSent) {
    prepare(9600, 'N', 1000, 0, 300);
    ASSERT_TRUE(read(0, 5, 0)); // a silent unit holds the bus for 1 s
    ASSERT_FALSE(send().empty());
    now_ += 10 * kMs;
    ASSERT_TRUE(read(1, 1, 0));
    ASSERT_TRUE(write(2, 1, 9));
    engine_->forget(2); // its client has gone
    // A request may wait the full 300 ms and expires only beyond that, hence the extra nanosecond.
    // Its age counts from its own offer, 10 ms after the start.
    EXPECT_EQ(engine_->advance(now_).wake_at, now_ + 300 * kMs + 1);
    at(now_ + 300 * kMs + 1);
    EXPECT_EQ(answers(1), (std::vector<Bytes>{{0x83, MODBUS_EXCEPTION_GATEWAY_TARGET}}));
    // The write was offered at the same moment as this read, so had it still been queued it would
    // have expired too and made this two.
    EXPECT_EQ(engine_->counts().expired, 1U);
    at(kStart + 8 * char_ + 1000 * kMs);
    EXPECT_EQ(answers(0), (std::vector<Bytes>{{0x83, MODBUS_EXCEPTION_GATEWAY_TARGET}}));
    // Nothing is left to send.
    const Step step = at(now_ + silence_);
    EXPECT_EQ(step.write_size, 0U);
    EXPECT_EQ(step.wake_at, modbusd::kNever);
    EXPECT_EQ(engine_->owed(2), 0U);
}

TEST_F(Bus, AClientThatShutsItsSideHasItsWritesWithheldAndItsReadsAnswered) {
    ASSERT_TRUE(read(0, 5, 0)); // on the bus meanwhile
    ASSERT_FALSE(send().empty());
    ASSERT_TRUE(write(1, 1, 9));
    ASSERT_TRUE(read(1, 1, 3));
    engine_->closing(1);
    // The write is refused at once, without waiting for the bus: 0x86 is function 6 with the
    // exception bit set.
    EXPECT_EQ(answers(1), (std::vector<Bytes>{{0x86, MODBUS_EXCEPTION_GATEWAY_PATH}}));
    hear(reply(5), now_ + 5 * kMs);
    Bytes sent;
    send_when_allowed(&sent);
    // The write was queued ahead of this read, so seeing the read next shows that the write was
    // passed over.
    EXPECT_EQ(sent, sealed({1, 3, 0, 3, 0, 1}));
}

TEST_F(Bus, AFailedPortRefusesWhatWaitsAndIsOpenedAgainAfterASecond) {
    ASSERT_TRUE(read(0, 1, 0));
    ASSERT_TRUE(read(1, 1, 1));
    ASSERT_FALSE(send().empty());
    // One request is on the bus and one still waits; the failure has to answer both.
    engine_->port_failed(now_);
    const std::vector<Bytes> refused{{0x83, MODBUS_EXCEPTION_GATEWAY_PATH}};
    EXPECT_EQ(answers(0), refused);
    EXPECT_EQ(answers(1), refused);
    EXPECT_FALSE(read(0, 1, 0));
    EXPECT_FALSE(at(now_ + modbusd::kReopenNs - 1).open_port);
    // Counted from kStart, the time of the failure, because the line above has already moved now_.
    EXPECT_TRUE(at(kStart + modbusd::kReopenNs).open_port);
}

} // namespace

TEST_F(Bus, BytesThatStartLateNeverHoldTheRequestBeyondItsTimeOut) {
    prepare(9600, 'N', 200, 0, 4000);
    ASSERT_TRUE(read(0, 1, 0));
    ASSERT_FALSE(send().empty());
    const long long deadline = kStart + 8 * char_ + 200 * kMs;
    // The unit's own byte, over and over, from before the deadline on.
    for (long long t = deadline - 10 * kMs; t < deadline + 100 * kMs; t += 2 * kMs) {
        // Could be the start of a reply from unit 1. The bytes come every 2 ms, less than the 3.65
        // ms silence, so no quiet ever ends them and only the deadline can.
        hear({1}, t);
        at(t);
    }
    EXPECT_EQ(answers(0), (std::vector<Bytes>{{0x83, MODBUS_EXCEPTION_GATEWAY_TARGET}}));
}

TEST_F(Bus, AFrameThePortWillNotTakeFailsAndIsFlushedFromIt) {
    prepare(9600, 'N', 100, 0, 4000);
    ASSERT_TRUE(read(0, 1, 0));
    const Step first = engine_->advance(now_);
    ASSERT_EQ(first.write_size, 8U);
    engine_->wrote(3, now_); // the rest never finds room
    // Counted as if all 8 bytes had gone out, though the port took only 3.
    const long long deadline = kStart + 8 * char_ + 100 * kMs;
    EXPECT_EQ(engine_->advance(now_).wake_at, deadline);
    EXPECT_TRUE(at(deadline).flush_output);
    EXPECT_EQ(answers(0), (std::vector<Bytes>{{0x83, MODBUS_EXCEPTION_GATEWAY_TARGET}}));
}

TEST_F(Bus, AShortTimeOutAtALowRateStillKeepsTheSilence) {
    prepare(1200, 'N', 10, 0, 4000); // the silence, 29 ms, is longer than the time-out
    ASSERT_TRUE(read(0, 1, 0));
    ASSERT_TRUE(read(1, 1, 1));
    ASSERT_FALSE(send().empty());
    hear(reply(1), now_ + 8 * char_ + 5 * kMs);
    const long long replied = now_;
    EXPECT_EQ(engine_->advance(now_).wake_at, replied + silence_);
    // By now the second request has waited some 100 ms, ten times the time-out. That must not
    // count as a busy line, or the request would go out before the silence is over.
    EXPECT_EQ(at(replied + silence_ - 1).write_size, 0U);
    EXPECT_EQ(at(replied + silence_).write_size, 8U);
    EXPECT_TRUE(notes().empty()); // the line was never busy
}

TEST_F(Bus, AReplyFollowedByMuchNoiseInOneReadIsTaken) {
    ASSERT_TRUE(read(0, 1, 0));
    ASSERT_FALSE(send().empty());
    Bytes bytes{0x00};
    const Bytes answer = reply(1);
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    // More noise than an RTU frame can hold, in the same read as the reply, which must still be
    // found. The whole run counts as one discarded frame.
    bytes.insert(bytes.end(), 600, 0xAA);
    hear(bytes, now_ + 5 * kMs);
    EXPECT_EQ(answers(0), std::vector<Bytes>{kValue});
    EXPECT_EQ(engine_->counts().discarded, 2U); // before and after it
}
